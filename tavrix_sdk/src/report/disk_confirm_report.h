#pragma once
// The install-drive decision as one telemetry event.

#include "report/reporter.h"

// Event "installer_disk_confirm" with exactly the given keys.
void ReportDiskConfirm(const corvane_report::ReportParams& params);
