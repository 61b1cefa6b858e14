/*
 * Routes reports and the device id through replaceable seams, each a function-local static; with
 * no sink set a report is dropped, with no provider the id is empty, and a sink's std::exception
 * is logged rather than passed on.
 */
#include "base/report_port.h"

#include <exception>

#include "log/logger.h"

namespace report_port {

base::Seam<EventSink>& EventSinkSeam() {
  static base::Seam<EventSink> seam;
  return seam;
}

base::Seam<DeviceIdProvider>& DeviceIdSeam() {
  static base::Seam<DeviceIdProvider> seam;
  return seam;
}

void Report(const std::string& event, const Params& params) {
  const EventSink sink = EventSinkSeam().Get();
  if (!sink) return;
  try {
    sink(event, params);
  } catch (const std::exception& e) {
    LOG("report {} failed: {}", event, e.what());
  }
}

std::string DeviceId() {
  const DeviceIdProvider provider = DeviceIdSeam().Get();
  return provider ? provider() : std::string();
}

}  // namespace report_port
