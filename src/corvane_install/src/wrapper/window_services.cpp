#include "wrapper/window_services.h"

#include "base/named_mutex.h"
#include "base/process.h"
#include "impl/install_interface.h"
#include "log/logger.h"
#include "product/installed_state.h"
#include "product/reg_mark.h"
#include "tool/auto_continue_install.h"
#include "data/feedback_config_fetcher.h"
#include "wrapper/feedback_tip_box.h"
#include "wrapper/installer_state_message.h"
#include "wrapper/tiny_message_box.h"

WindowServices WindowServices::Process() {
  WindowServices s;
  s.init_ipc = [](IInstallNotify& notify) { notify.InitIpc(); };
  s.message_box = [](const MessageBoxRequest& request) {
    return static_cast<int>(TinyMessageBox::Show(request.parent, request.card_id, request.source_card, request.title,
                                                 request.content, request.link, request.confirm, request.cancel));
  };
  s.feedback_box = [](HWND parent, const std::string& source_card, const FeedbackGroupLink& link) {
    FeedbackTipBox::Show(parent, source_card, link);
  };
  s.fetch_feedback_link = [] {
    data::FeedbackGroupCfg cfg = data::FetchWubboGroupCfg("");
    return FeedbackGroupLink{std::move(cfg.number), std::move(cfg.link)};
  };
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
  s.uninstall = [] { LOG("uninstall requested"); };
  s.launch_market_install_app = [](bool) { return false; };
  s.launch_protocol = [] { return false; };
  s.send_installer_state = [](const std::string& state, const std::string& product, std::optional<int32_t>) {
    SendInstallerStateMessage(state, product);
  };
  s.set_sdk_mark = [] { RegMark(L"pccvn.sdk.mark").Set(); };
  s.create_links = [] { LOG("create links: left to the integration layer"); };
  s.store_running = [] { return FindProcessIdByName(L"CorvaneStore.exe") != 0; };
  return s;
}

base::Seam<WindowServices> g_window_services{WindowServices::Process()};
