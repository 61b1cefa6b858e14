#pragma once
// The common parameters every event carries: fixed ones taken once per run, and getters run
// for each event. The telemetry client adds them when it builds an event; this stage does the
// same for the reporter's sink until that client is in the tree.

#include <functional>
#include <map>
#include <string>

#include "base/seam.h"
#include "report/reporter.h"
#include "report/tavrix_config.h"

namespace corvane_report {

using ParamGetter = std::function<std::string()>;
using ParamGetters = std::map<std::string, ParamGetter>;

// The event's parameters made valid UTF-8, the fixed parameters over them, then each
// getter's value (made valid UTF-8) over those.
ReportParams ApplyCommonParams(const ReportParams& params, const ReportParams& fixed, const ParamGetters& getters);

// Where events go once the common parameters are on them: the telemetry client's Report.
// Default: logged and dropped. Tests capture here.
base::Seam<ReportSink>& TelemetryClientSink();

// Hands the configuration and the common parameters to the telemetry client.
void StartTelemetryClient(const TavrixConfig& config, const ReportParams& fixed, const ParamGetters& getters);

}  // namespace corvane_report
