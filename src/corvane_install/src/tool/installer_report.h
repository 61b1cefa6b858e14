#pragma once
// The installer's common report keys and its error event, as the engine calls them.

#include <cstdint>
#include <string>

#include "report/reporter.h"

class GConfig;

// One "dt_error" report.
struct DtError {
  int32_t error_code = 0;
  int32_t detail_code_0 = 0;
  int32_t detail_code_1 = 0;
  int32_t detail_code_2 = 0;
  int32_t detail_code_3 = 0;
  std::string error_message;
  std::string error_message_1;
  std::string error_message_2;
};

// The installer's 17 common keys, overwriting keys of the same name.
void FillInstallerCommonParams(corvane_report::ReportParams& params);
void FillInstallerCommonParams(GConfig& config, corvane_report::ReportParams& params);

// "dt_error" with all eight keys and the common keys.
void ReportError(const DtError& error);

// Any installer event: its own keys, the common keys, then the reporter.
void ReportInstallerEvent(const std::string& event, corvane_report::ReportParams params);
