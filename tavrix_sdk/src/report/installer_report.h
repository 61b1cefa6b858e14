#pragma once
// The installer's event vocabulary: one builder per event kind. Each adds the installer's
// common keys to the event's own and hands it to the reporter.

#include <cstdint>
#include <functional>
#include <string>

#include "base/seam.h"
#include "report/reporter.h"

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

// The window's record of the card it shows.
struct CardExposureState {
  std::string card;
  bool legacy = false;
};

// The custom card's three options as they stand.
struct CustomCardOptions {
  bool start_menu_link = false;
  bool desktop_link = false;
  bool auto_start_market = false;
};

// What the events read of the run. The configuration sits above this layer, so the engine's
// configuration library connects these (tool/installer_report.h) for the whole run; in a
// program that never connects them no common keys are added and every reading is zero.
struct InstallerRunSource {
  std::function<void(corvane_report::ReportParams&)> fill_common_params;  // the 17 keys
  std::function<int64_t()> install_start_time_ns;
  std::function<int32_t()> exit_code;
  std::function<int32_t()> install_ui;
  std::function<bool()> authorize_option_on;
  std::function<CustomCardOptions()> custom_card_options;
};
base::Seam<InstallerRunSource>& InstallerRunSeam();

// The installer's 17 common keys, overwriting keys of the same name.
void FillInstallerCommonParams(corvane_report::ReportParams& params);

// Any installer event: its own keys, the common keys, then the reporter.
void ReportInstallerEvent(const std::string& event, corvane_report::ReportParams params);

// "popup_sdk_install" for the SDK-mode window, else "popup_install".
std::string GetPageId();

void ReportExposure(bool begin, const std::string& card, const std::string& element,
                    corvane_report::ReportParams params = {});
void ReportExposureLegacy(bool begin, const std::string& card, const std::string& element, bool legacy,
                          corvane_report::ReportParams params = {});
void ReportClick(const std::string& card, const std::string& element, corvane_report::ReportParams params = {});
void ReportClickLegacy(const std::string& card, const std::string& element, bool legacy,
                       corvane_report::ReportParams params = {});
void ReportTitleBarExposure(bool begin, const std::string& card, bool legacy);
void ReportStartCardExposure(bool begin, bool legacy);
void ReportCustomInstallCardExposure(bool begin);
void ReportInstallingCardExposure(bool begin);
void ReportCompleteCardExposure(bool begin, bool legacy);
// End exposures of the card the window shows as it closes.
void ReportCardExposure(const CardExposureState& state);
void ReportSdkStartCardExposure(bool legacy);
void ReportSdkInstallingCardExposure();
void ReportPopupExposure(bool begin, const std::string& card, const std::string& source_card);
void ReportPopupClick(const std::string& card, const std::string& source_card, const std::string& element,
                      corvane_report::ReportParams params = {});

// "installer_disk_confirm" is ReportDiskConfirm (tool/installer_report.h): the configuration
// reports it with its common keys under the choice's own.
void ReportLaunchStore(bool result, const std::string& protocol);
void ReportInstallerStage(int32_t state, int32_t begin, int32_t type, int64_t duration_ms, int32_t error_code);
void ReportInstallToDisk(const std::string& drive_letter, bool is_ssd, bool sufficient, bool recommended,
                         const std::string& pkgname, const std::string& drive_storage);
void ReportUpdateEnd(int32_t result);
void ReportUpdateException(int32_t type);
void ReportError(const DtError& error);
void ReportDownloadComplete(int32_t error_code, int64_t duration_ms);
void ReportInstallComplete(int32_t error_code, int64_t duration_ms);

// Name of the mutex the install engine holds while it runs.
std::string GetInstallingMarkName();
