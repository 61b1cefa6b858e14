#pragma once
// The process-wide copy of the telemetry configuration. InitSDK writes it once, before the
// first report; everything else only reads it.

#include "report/tavrix_config.h"

namespace tavrix {

// Until InitSDK: empty app key, TCP, debug off, default folder, storage on, 1000 ms.
TavrixConfig& StoredTavrixConfig();

inline constexpr char kDebugAppKey[] = "TRACEMODEID00042";

}  // namespace tavrix
