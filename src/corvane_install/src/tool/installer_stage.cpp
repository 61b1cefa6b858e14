/*
 * Reports one installer_stage event whose five numbers are sent as decimal strings under the keys
 * state, begin, type, duration and error_code.
 */
#include "tool/installer_stage.h"

#include <string>

#include "tool/installer_report.h"

void ReportInstallerStage(int32_t stage, int32_t begin, int32_t type, int64_t duration_ms, int32_t error_code) {
  ReportInstallerEvent("installer_stage", {{"state", std::to_string(stage)},
                                           {"begin", std::to_string(begin)},
                                           {"type", std::to_string(type)},
                                           {"duration", std::to_string(duration_ms)},
                                           {"error_code", std::to_string(error_code)}});
}
