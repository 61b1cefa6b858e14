// The program's link from the common layers' report port to the installer's reporter and the
// telemetry device id.
#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/report_port.h"
#include "portable/webclient/request_monitor.h"
#include "report/common_port_link.h"
#include "report/reporter.h"
#include "report/utils/device_id.h"

namespace {

using corvane_report::Reporter;
using corvane_report::ReportParams;

struct Delivered {
  std::string event;
  ReportParams params;
};

// Records what the process-wide reporter delivers for the life of the test.
class ReporterRecord {
 public:
  std::vector<Delivered> delivered() {
    std::lock_guard lock(mutex_);
    return delivered_;
  }

 private:
  std::mutex mutex_;
  std::vector<Delivered> delivered_;
  // Last, so the sink is put back before what it records into goes.
  base::Seam<corvane_report::ReportSink>::ScopedOverride sink_ =
      Reporter::Instance().OverrideSink([this](const std::string& event, const ReportParams& params, int) {
        std::lock_guard lock(mutex_);
        delivered_.push_back({event, params});
      });
};

std::set<std::string> Keys(const ReportParams& params) {
  std::set<std::string> keys;
  for (const auto& [key, value] : params) keys.insert(key);
  return keys;
}

// Purpose: while linked, a common layer's event reaches the reporter with its name, keys and
// values, and the device id is the telemetry one; unlinked, neither leaks to the reporter.
TEST(CommonPortLinkTest, EventsAndDeviceIdGoToTheReporterOnlyWhileLinked) {
  ReporterRecord record;
  EXPECT_EQ(report_port::DeviceId(), "");
  {
    const corvane_report::CommonPortLink link;
    const RequestMonitor monitor = RequestMonitor::BeginPost("https://gateway.invalid/a", "{\"q\":1}");
    const HttpResult failed{.body = "reply", .headers = "HTTP/1.1 500 x\r\n", .http_code = 500, .error_code = 0};
    const std::set<std::string> expected_keys = Keys(monitor.FailureParams(failed));
    monitor.Report(failed);

    const auto delivered = record.delivered();
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].event, "cgi_monitor");
    EXPECT_EQ(Keys(delivered[0].params), expected_keys);
    EXPECT_EQ(delivered[0].params.at("cgi_request_url"), "https://gateway.invalid/a");
    EXPECT_EQ(delivered[0].params.at("cgi_request_body"), "{\"q\":1}");
    EXPECT_EQ(delivered[0].params.at("cgi_request_http_code"), "500");
    EXPECT_EQ(delivered[0].params.at("cgi_request_response_body"), "reply");

    EXPECT_EQ(report_port::DeviceId(), ComputeDeviceId());
    EXPECT_EQ(report_port::DeviceId().size(), 32u);
  }
  report_port::Report("cgi_monitor", {{"k", "v"}});
  EXPECT_EQ(record.delivered().size(), 1u);
  EXPECT_EQ(report_port::DeviceId(), "");
}

}  // namespace
