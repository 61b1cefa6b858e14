#include "report/common_port_link.h"

#include "report/reporter.h"
#include "report/utils/device_id.h"

namespace corvane_report {

// The reporter is made before the link takes hold, so that at exit the link lets go of it
// before the reporter itself is destroyed.
CommonPortLink::CommonPortLink()
    : events_(report_port::EventSinkSeam().Override(
          [reporter = &Reporter::Instance()](const std::string& event, const report_port::Params& params) {
            reporter->Report(event, params);
          })),
      device_id_(report_port::DeviceIdSeam().Override([] { return ComputeDeviceId(); })) {}

}  // namespace corvane_report
