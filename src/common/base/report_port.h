#pragma once
// What the common layers need of telemetry, without knowing the telemetry client: somewhere to
// hand an event, and the device id. The program connects both at start-up; until it does, and
// in programs that never do, events are dropped and the device id is empty.
//
// Tests replace either through a scoped override:
//
//   auto restore = report_port::DeviceIdSeam().Override([] { return std::string("0123..."); });

#include <functional>
#include <map>
#include <string>

#include "base/seam.h"

namespace report_port {

using Params = std::map<std::string, std::string>;
using EventSink = std::function<void(const std::string& event, const Params& params)>;
using DeviceIdProvider = std::function<std::string()>;

base::Seam<EventSink>& EventSinkSeam();
base::Seam<DeviceIdProvider>& DeviceIdSeam();

// Never throws: a failing sink is logged and the caller goes on.
void Report(const std::string& event, const Params& params);
// The telemetry device id (32 lower-case hex digits once connected).
std::string DeviceId();

}  // namespace report_port
