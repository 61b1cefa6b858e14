#pragma once
// The "installer_stage" event: stage 0 is the run itself, 1 a component's download, 3 a
// component's unpack and set-up.

#include <cstdint>

void ReportInstallerStage(int32_t stage, int32_t begin, int32_t type, int64_t duration_ms, int32_t error_code);
