#include "wrapper/window_services.h"

#include "base/named_mutex.h"
#include "base/process.h"
#include "impl/install_interface.h"
#include "log/logger.h"
#include "data/store_switches.h"
#include "product/installed_state.h"
#include "product/reg_mark.h"
#include "tool/cancel_install.h"
#include "tool/installer_report.h"
#include "tool/installer_state.h"
#include "tool/launch_market.h"
#include "tool/auto_continue_install.h"
#include "wrapper/simple_message_box.h"

WindowServices WindowServices::Process() {
  WindowServices s;
  s.init_ipc = [](IInstallNotify& notify) { notify.InitIpc(); };
  s.message_box = [](const MessageBoxRequest& request) { return ShowSimpleMessageBox(request); };
  s.feedback_box = [](HWND, const std::string& source_card, const FeedbackGroupLink&) {
    LOG("feedback box from {}", source_card);
  };
  s.fetch_feedback_link = [] { return FeedbackGroupLink{}; };
  s.report_click = [](const std::string& card, const std::string& element) {
    LOG("click {} {}", card, element);
  };
  s.report_card_exposure_end = [](const std::string& card) { LOG("card exposure end {}", card); };
  s.remove_continue_task = [](const std::string& source, int32_t count, int32_t extra) {
    RemoveContinueInstallTask(source, count, extra);
  };
  s.release_installer_mutex = [](uint64_t channel, int32_t action, bool elevated) {
    return ReleaseInstallerMutex(channel, action, elevated);
  };
  s.is_cvn_installed = [] { return IsCvnInstalled(); };
  s.is_cvn_fully_installed = [] { return IsCvnFullyInstalled(); };
  s.uninstall = [] { Uninstall(); };
  s.launch_market_install_app = [](bool show_env_check) { return LaunchMarketInstallAppOrLaunchApp(show_env_check); };
  s.launch_market_ex = [](const std::string& url, bool silent) { return LaunchMarketEx(url, silent); };
  s.send_installer_state = [](const std::string& state, const std::string& product, std::optional<int32_t> hwnd) {
    SendInstallerState(state, product, hwnd);
  };
  s.set_sdk_mark = [] { RegMark(L"pccvn.sdk.mark").Set(); };
  s.create_links = [] { LOG("create links: left to the integration layer"); };
  s.store_has_device_check = [] { return IsVersionAtLeast3091(); };
  s.app_store_auto_start_switch = [] { return GetAppStoreAutoStartSwitch(); };
  s.set_auto_continue_launcher = [] { return SetAutoContinueLauncher(); };
  s.save_continue_task = [](const ContinueInstallTask& task) { SaveContinueInstallTaskInfo(task); };
  s.report_error = [](int32_t code) {
    DtError error;
    error.error_code = code;
    ReportError(error);
  };
  s.launch_protocol = [] { return false; };
  s.store_running = [] { return FindProcessIdByName(L"CorvaneStore.exe") != 0; };
  return s;
}

base::Seam<WindowServices> g_window_services{WindowServices::Process()};
