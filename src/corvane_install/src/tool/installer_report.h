#pragma once
// The installer's events live with the reporting layer; the engine's tools include them here.
// What the events read of the run comes from the configuration, which connects it for the
// whole run as the program starts (ConnectInstallerReport, called where GConfig is made).

#include "report/installer_report.h"

class GConfig;

// The 17 common keys from `config`, overwriting keys of the same name.
void FillInstallerCommonParams(GConfig& config, corvane_report::ReportParams& params);

// Hands the events the running configuration (GetGConfig() at each reading), once and for
// good: threads still reporting after WinMain read it too.
void ConnectInstallerReport();
