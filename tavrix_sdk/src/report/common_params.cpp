#include "report/common_params.h"

#include <memory>
#include <utility>

#include "base/utf8.h"
#include "log/logger.h"

namespace corvane_report {

ReportParams ApplyCommonParams(const ReportParams& params, const ReportParams& fixed, const ParamGetters& getters) {
  ReportParams out;
  for (const auto& [key, value] : params) out[key] = ToValidUtf8(value);
  for (const auto& [key, value] : fixed) out[key] = value;
  for (const auto& [key, getter] : getters) out[key] = getter ? ToValidUtf8(getter()) : std::string();
  return out;
}

base::Seam<ReportSink>& TelemetryClientSink() {
  static base::Seam<ReportSink> seam([](const std::string& event, const ReportParams& params, int) {
    LOG("report {} ({} params), no telemetry client", event, params.size());
  });
  return seam;
}

void StartTelemetryClient(const TavrixConfig& config, const ReportParams& fixed, const ParamGetters& getters) {
  // The telemetry client's start goes here, and only here:
  //   TavrixClient::InitSDK(config);
  //   TavrixClient::set_common_params(fixed);
  //   TavrixClient::set_common_param_getters(getters);
  // with the reporter's sink calling TavrixClient::Report. Until then the same parameters are
  // applied on the way to TelemetryClientSink.
  LOG("telemetry debug {}, db {}", config.debug, config.db_dir);
  auto common = std::make_shared<const std::pair<ReportParams, ParamGetters>>(fixed, getters);
  Reporter::Instance().SetSink([common](const std::string& event, const ReportParams& params, int priority) {
    const ReportSink sink = TelemetryClientSink().Get();
    if (sink) sink(event, ApplyCommonParams(params, common->first, common->second), priority);
  });
}

}  // namespace corvane_report
