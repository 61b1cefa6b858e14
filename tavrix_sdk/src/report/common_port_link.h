#pragma once
// Connects the common layers' report port (base/report_port.h) to the installer's reporter and
// to the telemetry device id, for as long as the link lives. The program makes one before
// anything else runs; tests that want events of the common layers to take the program's path
// make their own.

#include "base/report_port.h"
#include "base/seam.h"

namespace corvane_report {

class [[nodiscard]] CommonPortLink {
 public:
  CommonPortLink();
  CommonPortLink(const CommonPortLink&) = delete;
  CommonPortLink& operator=(const CommonPortLink&) = delete;

 private:
  base::Seam<report_port::EventSink>::ScopedOverride events_;
  base::Seam<report_port::DeviceIdProvider>::ScopedOverride device_id_;
};

}  // namespace corvane_report
