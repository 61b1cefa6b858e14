#pragma once
// The installer's 17 common event keys, read from one configuration. They live beside the
// configuration (not with the event builders) because the configuration reports an event of
// its own, the disk choice, and must fill the same keys without depending on the builders.

#include "report/reporter.h"

class GConfig;

// Sets the 17 keys, overwriting keys of the same name.
void FillInstallerCommonParams(GConfig& config, corvane_report::ReportParams& params);

// "installer_disk_confirm": the common keys of `config` first, then the choice's own keys on
// top, so that the choice's "disk_strategy" stands over the configuration's.
void ReportDiskConfirm(GConfig& config, const corvane_report::ReportParams& own);
