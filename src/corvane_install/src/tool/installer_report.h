#pragma once
// The installer's events live with the reporting layer; the engine's tools include them here.
// What the events read of the run comes from the configuration, which connects it for the
// whole run as the program starts (ConnectInstallerReport, called where GConfig is made).

#include "report/installer_report.h"

class GConfig;

// The 17 common keys from `config`, overwriting keys of the same name.
void FillInstallerCommonParams(GConfig& config, corvane_report::ReportParams& params);

// "installer_disk_confirm": the common keys of `config` first, then the choice's own keys on
// top, so that the choice's "disk_strategy" stands over the configuration's.
void ReportDiskConfirm(GConfig& config, const corvane_report::ReportParams& own);

// Hands the events the running configuration (GetGConfig() at each reading), once and for
// good: threads still reporting after WinMain read it too.
void ConnectInstallerReport();
