// What each install status does to the window.
#include <fmt/format.h>
#include <fmt/xchar.h>

#include "base/system_helpers.h"
#include "base/text_helpers.h"
#include "global_config.h"
#include "log/logger.h"
#include "wrapper/component_names.h"
#include "wrapper/install_window.h"

namespace {

// The progress label's colour once a failure text replaces the progress.
constexpr uint32_t kErrorTextColor = 0xFFFF0055;

// No component gives nullopt, which ComponentDisplayName receives as it stands.
std::optional<int32_t> TypeOf(const InstallStatus& status) {
  if (!status.component) return std::nullopt;
  return ToInt(*status.component);
}

}  // namespace

void InstallWindow::OnInstallCtrl(const InstallStatus& status) {
  GConfig& config = GetGConfig();
  auto set_text = [&](const std::wstring& text) { ShowProgressText(text); };
  auto set_bar = [&](double value) {
    if (installing_progress_) installing_progress_->SetValue(static_cast<int>(value));
  };
  auto close_back = [&] { SetInstalling(false); };

  switch (status.code) {
    case InstallPhase::kDownloading: {
      // The percent is scaled by progress_scale_: 50 at scale 1.0 reads "50.00%", and the bar gets
      // 50; the cast truncates, so 49.99 sets the bar to 49.
      const double value = status.percent.value_or(0.0) * progress_scale_;
      set_text(fmt::format(L"{:.2f}% 正在下载{}，请稍候...", value, ComponentDisplayName(TypeOf(status))));
      set_bar(value);
      break;
    }
    case InstallPhase::kInstallStart:
      SetInstalling(true);
      break;
    case InstallPhase::kInstalling:
      if (!status.component) {
        set_text(L"正在准备所需环境");
      } else {
        set_text(fmt::format(L"正在{}{}，请稍候...", action_word_, ComponentDisplayName(TypeOf(status))));
      }
      // Installing holds the bar at its scaled full value, 100 at scale 1.0.
      set_bar(progress_scale_ * 100);
      break;
    case InstallPhase::kInstallEnd:
      close_back();
      break;
    case InstallPhase::kComplete:
      close_back();
      InstallComplete();
      break;
    case InstallPhase::kEnvCheckPassed:
      // True means the result is dropped, and nothing else happens for it.
      if (HandleCheckEnvironmentResult(ToInt(status.code))) break;
      run_.Apply(RunEvent::kStoreTakesApp);
      if (services_.launch_market_install_app) services_.launch_market_install_app(false);
      StartStoreWatch();
      break;
    case InstallPhase::kEnvCheckCancelled:
      if (HandleCheckEnvironmentResult(ToInt(status.code))) break;
      // A fresh install removes what was written when the flag asks for it; an existing install
      // only tells the person.
      if (!services_.is_cvn_installed()) {
        if (config.flags & kFlagUninstallOnCancel) UninstallAfterEngineStop();
      } else {
        ShowBox(Box("check_env_cancel_card", L"已为你取消安装", L"期待您再次回来", L"完成"));
      }
      Exit();
      break;
    case InstallPhase::kEnvCheckTimedOut:
    case InstallPhase::kEnvCheckFailed:
      OnCheckEnvironmentFailed(status);
      break;
    case InstallPhase::kInstallerRunning:
      ShowBox(ExistingInstallBox(config.sdk_product));
      Exit();
      break;
    case InstallPhase::kHandedOver:
      Exit();
      break;
    case InstallPhase::kError:
    case InstallPhase::kCancelled: {
      close_back();
      const int32_t exit_code = config.exit_code;
      std::wstring text;
      // With install_ui 1, every code gets the retry-download text. Otherwise codes 1, 2 and 6
      // read as network failures: exit code 2 shows the network text ending in "[2]".
      if (config.install_ui == 1) {
        text = fmt::format(L"安装失败，请重新尝试下载[{}]", exit_code);
      } else if (exit_code == 1 || exit_code == 2 || exit_code == 6) {
        text = fmt::format(L"网络下载失败，请检查网络后重新安装[{}]", exit_code);
      } else {
        text = fmt::format(L"安装失败，请重试[{}]", exit_code);
      }
      set_text(text);
      if (installing_precent_label_) installing_precent_label_->SetTextColor(kErrorTextColor);
      // Only a fresh install with the uninstall flag ends the run here; otherwise the window
      // stays, showing the failure text.
      if (!services_.is_cvn_installed() && (config.flags & kFlagUninstallOnCancel)) {
        ShowBox(Box("install_failed_card", fmt::format(L"{}安装失败", display_name_), L"请重新安装", L"取消安装"));
        UninstallAfterEngineStop();
        Exit();
      }
      break;
    }
    default:
      break;
  }
}

// Acts on one environment result at most, and only when the check is required. The first such
// result removes the continue task, marks the result handled and stops the worker, then returns
// false so the caller goes on. Every later result, or any result when the check is not required,
// returns true and is discarded: a timeout followed by a failure acts only on the timeout.
bool InstallWindow::HandleCheckEnvironmentResult(int32_t code) {
  GConfig& config = GetGConfig();
  const bool required = (config.flags & kFlagCheckEnvironment) != 0;
  LOG("[check env] result {} is_already_handled {} is_required_check_env {}", code, env_result_handled_, required);
  if (required && !env_result_handled_) {
    if (services_.remove_continue_task)
      services_.remove_continue_task(config.install_source, static_cast<int32_t>(config.continue_install_count), 0);
    env_result_handled_ = true;
    if (StopEnvironmentWorker()) LOG("check environment thread stoped");
    return false;
  }
  LOG("discard check environment result");
  return true;
}

void InstallWindow::OnCheckEnvironmentFailed(const InstallStatus& status) {
  if (HandleCheckEnvironmentResult(ToInt(status.code))) return;
  LOG("OnCheckEnviromentFailed: code:{}", ToInt(status.code));
  // The status's own message is the title when present, else the default text.
  ShowBox(Box("check_env_failed_card", status.message ? Utf8ToWide(*status.message) : std::wstring(L"环境检测不支持"),
              L"当前设备无法运行软件，期待您再次回来", L"取消安装"));
  if (!services_.is_cvn_installed() && (GetGConfig().flags & kFlagUninstallOnCancel)) {
    LOG("this time is new install. check env user canceled. do uninstall");
    UninstallAfterEngineStop();
  }
  Exit();
}
