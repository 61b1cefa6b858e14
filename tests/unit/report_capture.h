#pragma once
// Captures what the process-wide reporter delivers, for tests of code that reports events.
// The common layers' events take the program's own path to the reporter (the port link), so
// they are captured here too, with the keys the telemetry client would receive.

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "event_capture.h"
#include "report/common_port_link.h"
#include "report/reporter.h"

namespace test {

class ReportCapture {
 public:
  ReportCapture()
      : sink_(corvane_report::Reporter::Instance().OverrideSink(
            [this](const std::string& name, const corvane_report::ReportParams& params, int) {
              std::lock_guard lock(mutex_);
              events_.push_back({name, params});
            })) {}

  std::vector<CapturedEvent> events(const std::string& name = "cgi_monitor") const {
    std::lock_guard lock(mutex_);
    std::vector<CapturedEvent> out;
    for (const auto& event : events_) {
      if (event.name == name) out.push_back(event);
    }
    return out;
  }
  void Clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<CapturedEvent> events_;
  corvane_report::CommonPortLink common_port_link_;
  // Last, so the sink is put back before the events it writes to go.
  base::Seam<corvane_report::ReportSink>::ScopedOverride sink_;
};

}  // namespace test
