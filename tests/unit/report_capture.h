#pragma once
// Captures what the process-wide reporter delivers, for tests of code that reports events.
// The common layers' events take the program's own path to the reporter (the port link), so
// they are captured here too, with the keys the telemetry client would receive.

#include "event_capture.h"
#include "report/common_port_link.h"
#include "report/reporter.h"

namespace test {

class ReportCapture : public CapturedEventLog {
 public:
  ReportCapture()
      : sink_(corvane_report::Reporter::Instance().OverrideSink(
            [this](const std::string& name, const corvane_report::ReportParams& params, int) { Add(name, params); })) {}

 private:
  corvane_report::CommonPortLink common_port_link_;
  base::Seam<corvane_report::ReportSink>::ScopedOverride sink_;
};

}  // namespace test
