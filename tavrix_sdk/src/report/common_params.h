#pragma once
// The common parameters every event carries: fixed ones taken once per run, and getters run
// for each event. The telemetry client adds both when it builds an event.

#include <functional>
#include <map>
#include <string>

namespace corvane_report {

using ParamGetter = std::function<std::string()>;
using ParamGetters = std::map<std::string, ParamGetter>;

}  // namespace corvane_report
