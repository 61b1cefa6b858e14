// The window's handling of the store's app states: the shared bar, the texts, the close button,
// the error boxes and the end of the run.
#include "wrapper/app_install_display.h"

#include <fmt/format.h>
#include <fmt/xchar.h>

#include <charconv>
#include <cmath>

#include "base/text_helpers.h"
#include "global_config.h"
#include "log/logger.h"
#include "wrapper/install_window.h"

std::optional<double> ParseAppPercent(std::string_view text) {
  double value = 0;
  const char* end = text.data() + text.size();
  // The whole text must be consumed: for "0.5x" ptr stops before the x and nothing is returned;
  // "nan" and "inf" parse but fail isfinite, and "1.2" fails the range.
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end || !std::isfinite(value) || value < 0.0 || value > 1.0) return std::nullopt;
  return value;
}

// Matches the branches of OnAppInstallCtrl that reach OnAppInstallError, CloseWindow or Close(1);
// the download-start state waits only with the start-failed code.
bool AppStateWaitsForBox(const AppInstallCtrl& ctrl) {
  const std::string& state = ctrl.status;
  return state == "app_download_error" || state == "app_install_error" ||
         (state == "app_download_start" && ctrl.code == kAppDownloadStartFailed) ||
         state == "app_install_complete" || state == "app_download_pause" || state == "app_download_removed" ||
         state == "corvane_store_exit";
}

void InstallWindow::OnAppInstallCtrl(const AppInstallCtrl& ctrl) {
  const GConfig& config = GetGConfig();
  // Reports for any other package are dropped; with no app id set, only an empty pkgname passes.
  if (ctrl.pkgname != config.config.app_id.value_or("")) return;
  const bool named = ctrl.engine_progress;
  const std::string& state = ctrl.status;
  auto set_text = [&](const std::wstring& text) { ShowProgressText(text); };
  auto downloading_text = [&](double value) {
    set_text(fmt::format(L"{:.2f}% 正在下载{}，请稍候...", value, named ? display_name_ : std::wstring()));
  };
  auto set_bar = [&](int value) {
    if (installing_progress_) installing_progress_->SetValue(value);
  };

  if (state == "app_downloading") {
    const std::optional<double> percent = ParseAppPercent(ctrl.percent);
    // An unreadable percent returns before the run is told the store took the app, so it changes
    // no state.
    if (!percent) {
      LOG("app download progress ignored: unreadable percent {}", ctrl.percent);
      return;
    }
    run_.Apply(RunEvent::kStoreTakesApp);
    SetInstalling(*percent > 0.9);
    // The download fills the bar above the share progress_scale_ already gave: with
    // progress_scale_ 0.2 and percent 0.5, value is 0.8*50 + 20 = 60; percent 0 gives 20, percent
    // 1 gives 100.
    const double value = (1 - progress_scale_) * *percent * 100 + progress_scale_ * 100;
    downloading_text(value);
    set_bar(static_cast<int>(value));
    LOG("app download progress: {}", value);
  } else if (state == "app_download_complete") {
    SetInstalling(true);
    if (config.config.app_type.value_or(0) == 1)
      set_text(L"正在启动虚拟化组件，请稍候...");
    else
      downloading_text(100.0);
    run_.Apply(RunEvent::kStoreTakesApp);
    // Only with install_ui 1 and the engine named ZQApp does the download's end finish the install
    // here: bar full, end_install sent, mark set, links made, each service skipped when unset.
    if (config.install_ui == 1 && ctrl.engine_name == std::optional<std::string>("ZQApp")) {
      set_bar(100);
      if (services_.send_installer_state) services_.send_installer_state("end_install", config.sdk_product, std::nullopt);
      if (services_.set_sdk_mark) services_.set_sdk_mark();
      if (services_.create_links) services_.create_links();
    }
  } else if (state == "app_download_error" || state == "app_install_error" ||
             (state == "app_download_start" && ctrl.code == kAppDownloadStartFailed)) {
    OnAppInstallError(ctrl);
  } else if (state == "app_install_start" || state == "app_installing") {
    SetInstalling(true);
    run_.Apply(RunEvent::kStoreTakesApp);
    LOG("app install state: {}, set progress max", state);
    set_text(fmt::format(L"正在{}{}，请稍候...", action_word_, named ? display_name_ : std::wstring()));
    set_bar(100);
  } else if (state == "app_install_complete") {
    SetInstalling(false);
    run_.Apply(RunEvent::kStoreDropsApp);
    LOG("app install complete");
    CloseWindow();
  } else if (state == "app_download_pause" || state == "app_download_removed" || state == "corvane_store_exit") {
    // A pause, removal or store exit before the store held the app does not end this run.
    if (!run_.store_holds_app()) {
      LOG("not start install yet. ignore app ctrl msg state {}", state);
      return;
    }
    SetInstalling(false);
    run_.Apply(RunEvent::kStoreDropsApp);
    LOG("error happended. close. {}", state);
    Close(1);
  }
}

void InstallWindow::OnAppInstallError(const AppInstallCtrl& ctrl) {
  const GConfig& config = GetGConfig();
  SetInstalling(false);
  // A missing code reads as 0, which matches none of the store error codes and falls to the
  // generic failure box.
  const int32_t code = ctrl.code.value_or(0);
  LOG("app install error. state: {} code: {}", ctrl.status, code);
  run_.Apply(RunEvent::kStoreDropsApp);

  auto box = [&](std::wstring title, std::wstring content) {
    ShowBox(Box("install_app_failed_card", std::move(title), std::move(content), L"取消安装"));
  };
  const std::wstring failed_title = fmt::format(L"{}安装失败", display_name_);
  const std::wstring failed_content = fmt::format(L"请重新安装，错误码{}", code);
  // This case comes first: without the engine and with uninstall-on-cancel set, the generic box is
  // shown and the uninstall follows, whatever the code.
  if (!services_.is_cvn_installed() && (config.flags & kFlagUninstallOnCancel)) {
    box(failed_title, failed_content);
    UninstallAfterEngineStop();
  } else if (code == kAppEnvUnsupported) {
    box(L"环境检测不支持", L"当前设备无法运行软件，期待您再次回来");
  } else if (code == kAppOffShelf) {
    box(L"软件下架", fmt::format(L"{}系统维护中，暂不支持使用，敬请谅解", display_name_));
  } else if (!(ctrl.status == "app_download_start" && code == kAppDownloadStartFailed)) {
    box(failed_title, failed_content);
  }
  Exit();
}
