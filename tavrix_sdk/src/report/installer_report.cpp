/*
 * Turns the installer's UI and engine moments into named telemetry events. Each builder sets its
 * event's own keys and ends in ReportInstallerEvent, which adds the installer's common keys
 * through InstallerRunSeam and passes the event to the Reporter singleton. Values that belong to
 * the run, such as the start time, exit code, UI mode and option states, are read through the same
 * seam, and an unconnected reading becomes a zero value. Card exposures fan out into one "dt_imp"
 * or "dt_imp_end" event per element, and clicks become "dt_clck" events, all tagged with the page,
 * card and element ids.
 */
#include "report/installer_report.h"

#include <fmt/format.h>

#include <chrono>
#include <vector>

namespace {

using corvane_report::ReportParams;

constexpr char kStartCard[] = "install_start_card";
constexpr char kCustomCard[] = "custom_install_card";
constexpr char kInstallingCard[] = "installing_card";
constexpr char kCompleteCard[] = "install_complete_card";
constexpr char kFeedbackTipCard[] = "install_feedback_tip_card";
constexpr char kQuitCard[] = "quit_install_card";

// Boolean keys go out as "1" or "0".
std::string Flag(bool value) { return value ? "1" : "0"; }
// Option states go out as "enable" or "disable" in the "setup" key.
std::string Setup(bool on) { return on ? "enable" : "disable"; }

// Reads one std::function member of the seam's current InstallerRunSource through a member pointer
// and calls it; when that member is empty the result is T{}, so 0, false or all-off options.
template <typename T, typename Reading>
T Read(Reading InstallerRunSource::*reading) {
  const auto read = InstallerRunSeam().Get().*reading;
  return read ? read() : T{};
}

bool AuthorizeOptionOn() { return Read<bool>(&InstallerRunSource::authorize_option_on); }

// Milliseconds since the install engine's start; before the engine starts that is 0, and the
// clock's own reading comes out.
int64_t MsSinceInstallStart() {
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
  // Nanoseconds are turned into milliseconds by integer division, e.g. a difference of
  // 2,500,000,000 ns gives 2500.
  return (now - Read<int64_t>(&InstallerRunSource::install_start_time_ns)) / 1000000;
}

std::string ExitCodeText() { return std::to_string(Read<int32_t>(&InstallerRunSource::exit_code)); }

// Sets "legacy" on the event; ReportExposureLegacy and ReportClickLegacy use it and otherwise
// behave like ReportExposure and ReportClick.
void Legacy(ReportParams& params, bool legacy) { params["legacy"] = Flag(legacy); }

}  // namespace

base::Seam<InstallerRunSource>& InstallerRunSeam() {
  // Starts with a default InstallerRunSource whose functions are all empty until the configuration
  // connects them.
  static base::Seam<InstallerRunSource> seam;
  return seam;
}

void FillInstallerCommonParams(ReportParams& params) {
  // Does nothing when fill_common_params is empty, leaving the event with only its own keys.
  if (const auto fill = InstallerRunSeam().Get().fill_common_params) fill(params);
}

// Params are taken by value so the common keys are added to a copy; since they are filled after
// the event's own, a common key replaces an own key of the same name.
void ReportInstallerEvent(const std::string& event, ReportParams params) {
  FillInstallerCommonParams(params);
  corvane_report::Reporter::Instance().Report(event, params);
}

std::string GetPageId() {
  return Read<int32_t>(&InstallerRunSource::install_ui) == 1 ? "popup_sdk_install" : "popup_install";
}

// Every exposure carries page, card and element ids; only the end of the installing card also
// carries the exit code and the milliseconds since install start.
void ReportExposure(bool begin, const std::string& card, const std::string& element, ReportParams params) {
  params["page_id"] = GetPageId();
  params["card_id"] = card;
  params["element_id"] = element;
  if (!begin && card == kInstallingCard) {
    params["error_code"] = ExitCodeText();
    params["duration_time"] = std::to_string(MsSinceInstallStart());
  }
  ReportInstallerEvent(begin ? "dt_imp" : "dt_imp_end", std::move(params));
}

void ReportExposureLegacy(bool begin, const std::string& card, const std::string& element, bool legacy,
                          ReportParams params) {
  Legacy(params, legacy);
  ReportExposure(begin, card, element, std::move(params));
}

void ReportClick(const std::string& card, const std::string& element, ReportParams params) {
  params["page_id"] = GetPageId();
  params["card_id"] = card;
  params["element_id"] = element;
  ReportInstallerEvent("dt_clck", std::move(params));
}

void ReportClickLegacy(const std::string& card, const std::string& element, bool legacy, ReportParams params) {
  Legacy(params, legacy);
  ReportClick(card, element, std::move(params));
}

// Two events per call, close_btn then mini_btn, sharing begin, card and legacy.
void ReportTitleBarExposure(bool begin, const std::string& card, bool legacy) {
  ReportExposureLegacy(begin, card, "close_btn", legacy);
  ReportExposureLegacy(begin, card, "mini_btn", legacy);
}

// Six events in order: the two title-bar buttons, then install, authorize option with its current
// setup, terms and expand.
void ReportStartCardExposure(bool begin, bool legacy) {
  ReportTitleBarExposure(begin, kStartCard, legacy);
  ReportExposureLegacy(begin, kStartCard, "install_btn", legacy);
  ReportExposureLegacy(begin, kStartCard, "authorize_option", legacy,
                       {{"setup", Setup(AuthorizeOptionOn())}});
  ReportExposureLegacy(begin, kStartCard, "terms_label", legacy);
  ReportExposureLegacy(begin, kStartCard, "expand_btn", legacy);
}

void ReportCustomInstallCardExposure(bool begin) {
  // The options are read once, so all three option events describe the same moment.
  const CustomCardOptions options = Read<CustomCardOptions>(&InstallerRunSource::custom_card_options);
  ReportExposure(begin, kCustomCard, "browse_btn");
  ReportExposure(begin, kCustomCard, "start_menu_option", {{"setup", Setup(options.start_menu_link)}});
  ReportExposure(begin, kCustomCard, "desktop_link_option", {{"setup", Setup(options.desktop_link)}});
  ReportExposure(begin, kCustomCard, "auto_start_option", {{"setup", Setup(options.auto_start_market)}});
}

void ReportInstallingCardExposure(bool begin) {
  ReportTitleBarExposure(begin, kInstallingCard, false);
  ReportExposure(begin, kInstallingCard, "feedback_icon");
  ReportExposure(begin, kInstallingCard, "feedback_label");
}

void ReportCompleteCardExposure(bool begin, bool legacy) {
  ReportTitleBarExposure(begin, kCompleteCard, legacy);
  ReportExposureLegacy(begin, kCompleteCard, "complete_btn", legacy);
}

// Only end exposures, and a different element set from the normal start card: cancel_btn appears,
// mini_btn and expand_btn do not.
void ReportSdkStartCardExposure(bool legacy) {
  ReportExposureLegacy(false, kStartCard, "install_btn", legacy);
  ReportExposureLegacy(false, kStartCard, "cancel_btn", legacy);
  ReportExposureLegacy(false, kStartCard, "authorize_option", legacy,
                       {{"setup", Setup(AuthorizeOptionOn())}});
  ReportExposureLegacy(false, kStartCard, "terms_label", legacy);
  ReportExposureLegacy(false, kStartCard, "close_btn", legacy);
}

void ReportSdkInstallingCardExposure() {
  ReportExposure(false, kInstallingCard, "none_element");
  ReportExposure(false, kInstallingCard, "close_btn");
}

// Runs at window close, so all exposures here are ends. On the SDK page only the start and
// installing cards report; on the normal page the start, custom, installing and complete cards do;
// any other card name reports nothing.
void ReportCardExposure(const CardExposureState& state) {
  if (GetPageId() == "popup_sdk_install") {
    if (state.card == kStartCard) {
      ReportSdkStartCardExposure(state.legacy);
    } else if (state.card == kInstallingCard) {
      ReportSdkInstallingCardExposure();
    }
    return;
  }
  if (state.card == kStartCard) {
    ReportStartCardExposure(false, state.legacy);
  } else if (state.card == kCustomCard) {
    ReportCustomInstallCardExposure(false);
  } else if (state.card == kInstallingCard) {
    ReportInstallingCardExposure(false);
  } else if (state.card == kCompleteCard) {
    ReportCompleteCardExposure(false, state.legacy);
  }
}

void ReportPopupExposure(bool begin, const std::string& card, const std::string& source_card) {
  // Built once on first use; the feedback tip card gets three elements and any other card name
  // gets the five box elements.
  static const std::vector<std::string> kTipElements = {"close_btn", "joinwubbo_btn", "forum_btn"};
  static const std::vector<std::string> kBoxElements = {"close_btn", "confirm_btn", "cancel_btn", "feedback_label",
                                                        "feedback_icon"};
  for (const std::string& element : card == kFeedbackTipCard ? kTipElements : kBoxElements) {
    // ExitCodeText is read again for each element, so every event carries the exit code current at
    // the moment of sending.
    ReportExposure(begin, card, element, {{"source_card_id", source_card}, {"error_code", ExitCodeText()}});
  }
}

void ReportPopupClick(const std::string& card, const std::string& source_card, const std::string& element,
                      ReportParams params) {
  params["source_card_id"] = source_card;
  params["error_code"] = ExitCodeText();
  // Only confirming the quit card also records how long the install had been running.
  if (card == kQuitCard && element == "confirm_btn") params["duration_time"] = std::to_string(MsSinceInstallStart());
  ReportClick(card, element, std::move(params));
}

void ReportLaunchStore(bool result, const std::string& protocol) {
  ReportInstallerEvent("installer_launch_store", {{"result", Flag(result)}, {"protocol", protocol}});
}

void ReportInstallerStage(int32_t state, int32_t begin, int32_t type, int64_t duration_ms, int32_t error_code) {
  // Any nonzero begin is sent as "1".
  ReportInstallerEvent("installer_stage", {{"state", std::to_string(state)},
                                           {"begin", Flag(begin != 0)},
                                           {"type", std::to_string(type)},
                                           {"duration", std::to_string(duration_ms)},
                                           {"error_code", std::to_string(error_code)}});
}

void ReportInstallToDisk(const std::string& drive_letter, bool is_ssd, bool sufficient, bool recommended,
                         const std::string& pkgname, const std::string& drive_storage) {
  ReportInstallerEvent("install_to_disk_event", {{"drive_letter", drive_letter},
                                                 {"is_ssd", Flag(is_ssd)},
                                                 {"is_current_disk_content_sufficient", Flag(sufficient)},
                                                 {"is_recommended_drive_letter", Flag(recommended)},
                                                 {"pkgname", pkgname},
                                                 {"drive_current_storage", drive_storage}});
}

void ReportUpdateEnd(int32_t result) { ReportInstallerEvent("installer_update_end", {{"result", std::to_string(result)}}); }

void ReportUpdateException(int32_t type) {
  ReportInstallerEvent("installer_update_exception", {{"type", std::to_string(type)}});
}

void ReportError(const DtError& error) {
  ReportInstallerEvent("dt_error", {{"error_code", std::to_string(error.error_code)},
                                    {"detail_code_0", std::to_string(error.detail_code_0)},
                                    {"detail_code_1", std::to_string(error.detail_code_1)},
                                    {"detail_code_2", std::to_string(error.detail_code_2)},
                                    {"detail_code_3", std::to_string(error.detail_code_3)},
                                    {"error_message", error.error_message},
                                    {"error_message_1", error.error_message_1},
                                    {"error_message_2", error.error_message_2}});
}

void ReportDownloadComplete(int32_t error_code, int64_t duration_ms) {
  ReportInstallerEvent("installer_download_complete",
                       {{"error_code", std::to_string(error_code)}, {"duration_time", std::to_string(duration_ms)}});
}

void ReportInstallComplete(int32_t error_code, int64_t duration_ms) {
  ReportInstallerEvent("installer_install_complete",
                       {{"error_code", std::to_string(error_code)}, {"duration_time", std::to_string(duration_ms)}});
}

// Joins the two literals with an underscore through fmt::format.
std::string GetInstallingMarkName() { return fmt::format("{}_{}", "CorvaneInstaller.exe", "is_installing"); }
