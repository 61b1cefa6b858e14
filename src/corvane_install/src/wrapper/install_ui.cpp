#include "wrapper/install_ui.h"

#include <fmt/format.h>
#include <fmt/xchar.h>

#include <mutex>
#include <thread>

#include "base/detached_thread.h"
#include "base/system_helpers.h"
#include "base/text_helpers.h"
#include "global_config.h"
#include "log/logger.h"
#include "wrapper/app_install_display.h"

namespace {

std::wstring DisplayNameOrDefault() {
  const auto& name = GetGConfig().config.display_name;
  if (name && !name->empty()) return Utf8ToWide(*name);
  return L"PelkrowPavoro";
}

}  // namespace

InstallUI::InstallUI() : services_(g_window_services.Get()) {
  if (services_.init_ipc) services_.init_ipc(*this);
  display_name_ = DisplayNameOrDefault();
  // The support group is fetched on a worker; it hands its result over through the link and
  // the window picks it up on message 1042.
  const int error = base::StartDetached([link = link_, fetch = services_.fetch_feedback_link,
                                         wait = services_.window_ready_wait] {
    FeedbackGroupLink fetched = fetch ? fetch() : FeedbackGroupLink{};
    std::unique_lock lock(link->mutex);
    link->fetched_link = std::move(fetched);
    link->link_fetched = true;
    if (!link->cv.wait_for(lock, wait, [&] { return link->initialised || link->closed; })) {
      LOG("window not ready in time; support group not shown");
      return;
    }
    if (link->hwnd) ::PostMessageW(link->hwnd, kMsgWindowReady, 0, 0);
  });
  if (error != 0) LOG("support group fetch not started: error {}", error);
}

InstallUI::~InstallUI() {
  StopStoreWatch();
  {
    std::lock_guard lock(link_->mutex);
    link_->hwnd = nullptr;
    link_->closed = true;
  }
  link_->cv.notify_all();
  queue_.Close();
}

bool InstallUI::WaitWindowReady() {
  std::unique_lock lock(link_->mutex);
  if (!link_->cv.wait_for(lock, services_.window_ready_wait, [&] { return link_->initialised || link_->closed; }))
    return false;
  return link_->hwnd && ::PostMessageW(link_->hwnd, kMsgWindowReady, 0, 0);
}

void InstallUI::OnAuthorizeOption() {
  if (authorize_option_) EnableInstallButton(authorize_option_->IsSelected());
}

HWND InstallUI::GetHwnd() { return GetHWND(); }

void InstallUI::OnInstallStatus(const InstallStatus& status) { link_->Deliver(queue_, status, kMsgInstallStatus); }

void InstallUI::OnAppStatus(const AppInstallCtrl& ctrl) { link_->Deliver(queue_, ctrl, kMsgAppStatus); }

void InstallUI::OnInstallParamsChange(const InstallerParams& params) {
  link_->Deliver(queue_, params, kMsgParamsChange);
}

bool InstallUI::MustWaitForBox(const WindowRecord& record) const {
  if (const auto* status = std::get_if<InstallStatus>(&record)) {
    switch (status->code) {
      case InstallPhase::kDownloading:
      case InstallPhase::kInstallStart:
      case InstallPhase::kInstalling:
      case InstallPhase::kInstallEnd:
        return false;
      default:
        return true;
    }
  }
  if (const auto* app = std::get_if<AppInstallCtrl>(&record)) return AppStateWaitsForBox(*app);
  // Parameter changes only change texts.
  return std::holds_alternative<RunEndRequest>(record);
}

void InstallUI::DrainRecords() {
  while (auto record =
             queue_.PopFirst([&](const WindowRecord& r) {
               return run_.MayHandle(MustWaitForBox(r), std::holds_alternative<RunEndRequest>(r));
             })) {
    if (auto* status = std::get_if<InstallStatus>(&*record)) {
      OnInstallCtrl(*status);
    } else if (auto* app = std::get_if<AppInstallCtrl>(&*record)) {
      OnAppInstallCtrl(*app);
    } else if (auto* params = std::get_if<InstallerParams>(&*record)) {
      OnInstallerParamsChange(*params);
    } else if (auto* end = std::get_if<RunEndRequest>(&*record)) {
      HandleRunEnd(*end);
    }
  }
}

void InstallUI::HandleRunEnd(const RunEndRequest& request) {
  switch (request.reason) {
    case RunEndRequest::kStoreGone:
      SwitchToCompleteCard();
      break;
    case RunEndRequest::kChildExit:
    case RunEndRequest::kStop:
      Exit();
      break;
  }
}

int InstallUI::ShowBox(const MessageBoxRequest& request) {
  if (!run_.OpenBox()) {
    LOG("box {} not shown: the run is over", request.card_id);
    return 0;
  }
  const int result = services_.message_box ? services_.message_box(request) : 0;
  BoxClosed();
  return result;
}

MessageBoxRequest InstallUI::Box(std::string card_id, std::wstring title, std::wstring content, std::wstring confirm,
                                 std::wstring cancel) const {
  MessageBoxRequest request = MessageBoxRequest::Make(std::move(card_id), std::move(title), std::move(content),
                                                      std::move(confirm), std::move(cancel));
  request.parent = GetHWND();
  request.source_card = current_card_;
  request.link = feedback_link_;
  return request;
}

void InstallUI::ShowFeedbackBox(const std::string& source_card) {
  if (!run_.OpenBox()) return;
  if (services_.feedback_box) services_.feedback_box(GetHWND(), source_card, feedback_link_);
  BoxClosed();
}

void InstallUI::BoxClosed() {
  // What waited for the box is handled now (on the next turn of the loop).
  if (run_.CloseBox() && queue_.size() && GetHWND()) ::PostMessageW(GetHWND(), kMsgInstallStatus, 0, 0);
}

void InstallUI::MarkWindowReady() {
  {
    std::lock_guard lock(link_->mutex);
    link_->hwnd = GetHWND();
    link_->initialised = true;
  }
  link_->cv.notify_all();
}

LRESULT InstallUI::HandleCustomMessage(UINT msg, WPARAM wparam, LPARAM lparam, BOOL& handled) {
  if (msg == WM_DESTROY) {
    {
      std::lock_guard lock(link_->mutex);
      link_->hwnd = nullptr;
      link_->closed = true;
    }
    link_->cv.notify_all();
    run_.Apply(RunEvent::kDestroyed);
  }
  if (msg == WM_TIMER && wparam == kChildExitTimer) {
    ::KillTimer(GetHWND(), kChildExitTimer);
    handled = TRUE;
    // The delay is over; an open box still holds the exit back until it closes.
    if (queue_.Push(RunEndRequest{RunEndRequest::kChildExit})) DrainRecords();
    return 0;
  }
  handled = OnCustomMessage(msg, wparam, lparam) ? TRUE : FALSE;
  return 0;
}

void InstallUI::OnChildInstallerNotifyWindowClose() {
  // Only a window whose engine may have started a self-update child listens; anyone else
  // could otherwise end this installer with one posted message.
  if (!engine_ || GetGConfig().disable_self_update || !run_.Apply(RunEvent::kChildTookOver)) {
    LOG("ignore child installer msg");
    return;
  }
  LOG("recieve child installer msg. delay exit");
  engine_->Finish();
  ::SetTimer(GetHWND(), kChildExitTimer, kChildExitDelayMs, nullptr);
}

void InstallUI::Notify(DuiLib::TNotifyUI& msg) {
  OnNotify(msg);
  if (msg.sType == L"timer" && msg.pSender == close_btn_ && msg.wParam == kCloseTimerId && close_btn_) {
    // The button comes back even if the install still runs; once the run is over it stays as it is.
    if (run_.Apply(RunEvent::kNotBusy)) ShowCloseButton(true);
    m_pm.KillTimer(close_btn_, kCloseTimerId);
  }
}

void InstallUI::ShowCloseButton(bool visible) {
  if (!close_btn_) return;
  close_btn_->SetVisible(visible);
  close_btn_->SetEnabled(visible);
}

void InstallUI::SetInstalling(bool installing) {
  if (!run_.Apply(installing ? RunEvent::kBusy : RunEvent::kNotBusy)) return;
  ShowCloseButton(!installing);
  if (installing && !close_timer_armed_ && close_btn_) {
    // 20 s per component; an engine with no components gives the button back on the next tick.
    const size_t components = engine_ ? engine_->components().size() : 1;
    const UINT period = kCloseTimerPerComponentMs * static_cast<UINT>(components);
    m_pm.SetTimer(close_btn_, kCloseTimerId, period);
    close_timer_armed_ = true;
  }
}

LRESULT InstallUI::OnClose(UINT, WPARAM, LPARAM, BOOL& handled) {
  switch (run_.OnCloseRequest()) {
    case CloseAnswer::kLetThrough:
      handled = FALSE;
      return 0;
    case CloseAnswer::kRefuse:
      handled = TRUE;
      return 0;
    case CloseAnswer::kAskUser:
      break;
  }
  if (services_.report_click) services_.report_click(current_card_, "close_btn", {});
  if (!ShowQuitCard(current_card_)) {
    handled = TRUE;
    return 0;
  }
  if (!services_.is_cvn_installed() && (GetGConfig().flags & kFlagUninstallOnCancel)) {
    LOG("on close. try do uninstall");
    UninstallAfterEngineStop();
  }
  if (run_.store_holds_app()) {
    LOG("OnClose install!!");
    if (services_.launch_market_install_app) services_.launch_market_install_app(false);
    run_.Apply(RunEvent::kStoreDropsApp);
  }
  Exit();
  handled = FALSE;
  return 0;
}

bool InstallUI::ShowQuitCard(const std::string& source_card) {
  const GConfig& config = GetGConfig();
  const std::wstring name = (config.flags & kFlagShowAppInstall) ? Utf8ToWide(config.config.display_name.value_or(""))
                                                                   : std::wstring(L"PelkrowPavoro");
  MessageBoxRequest request =
      Box("quit_install_card", L"退出安装", fmt::format(L"确定要退出安装{}程序吗？", name), L"退出", L"取消");
  request.source_card = source_card;
  return ShowBox(request) == kBoxConfirm;
}

void InstallUI::Exit() {
  if (::GetCurrentThreadId() != owner_thread_) {
    // Controls and the run belong to the window's thread: the exit waits there like any record
    // that ends the run. Without a window there is no run to end yet, or it has ended.
    if (!link_->Deliver(queue_, RunEndRequest{RunEndRequest::kStop}, kMsgInstallStatus))
      LOG("exit request from another thread dropped: no window");
    return;
  }
  if (!run_.Apply(RunEvent::kExit)) return;
  GConfig& config = GetGConfig();
  if (GetHWND()) ::ShowWindow(GetHWND(), SW_HIDE);
  // Nothing queued is handled any more, and nothing new is taken.
  queue_.Close();
  if (services_.remove_continue_task)
    services_.remove_continue_task(config.install_source, static_cast<int32_t>(config.continue_install_count), 1);
  const bool stopped = StopEngineOnce();
  StopStoreWatch();
  exiting = true;
  // The single-instance mutex goes only once the engine has stopped: a second installer must
  // not start while this one still writes. A detached engine keeps it until the process ends.
  if (stopped && services_.release_installer_mutex) {
    services_.release_installer_mutex(config.config.channel_id.value_or(0), config.install_action,
                                      IsProcessElevated());
  }
  // The close goes through OnClose, which lets it pass whatever else the run says.
  Close(1);
  // The end carries the flag the card's begin exposure carried.
  if (services_.report_card_exposure_end) services_.report_card_exposure_end(current_card_, current_card_flag_);
}

bool InstallUI::StopEngineOnce() {
  bool stopped_now = false;
  std::call_once(exit_once_, [&] { stopped_now = ExitInstallTask(services_.engine_stop_wait); });
  if (stopped_now) engine_stopped_ = true;
  return engine_stopped_ || !engine_;
}

bool InstallUI::UninstallAfterEngineStop() {
  if (!StopEngineOnce()) {
    LOG("install engine still running; uninstaller not started");
    return false;
  }
  if (services_.uninstall) services_.uninstall();
  return true;
}

void InstallUI::PullUpStoreUnlessSent() {
  const GConfig& config = GetGConfig();
  // A caller's own protocol already went to the store: the store is not pulled up twice.
  if (config.config.pullup_type.value_or(0) != 0 && !config.protocol_sent && services_.launch_protocol)
    services_.launch_protocol();
}

void InstallUI::CloseWindow() {
  PullUpStoreUnlessSent();
  Exit();
}

void InstallUI::StartStoreWatch() {
  if (store_watch_.joinable()) {
    LOG("store watch already running");
    return;
  }
  store_watch_stop_ = std::make_shared<base::StopSignal>();
  // The watch never touches controls: it posts, and the window switches cards on its own
  // thread. It pauses between snapshots and wakes at once on a stop.
  store_watch_ = std::thread([link = link_, stop = store_watch_stop_, running = services_.store_running,
                              pause = services_.store_watch_pause] {
    while (running && running()) {
      if (stop->WaitFor(pause)) return;
    }
    if (!stop->requested()) link->Post(kMsgStoreGone);
  });
}

void InstallUI::StopStoreWatch() {
  if (store_watch_stop_) store_watch_stop_->Request();
  if (store_watch_.joinable()) store_watch_.join();
}

void InstallUI::SwitchToCompleteCard() {
  LOG("switch to install_complete_card");
  current_card_ = "install_complete_card";
  if (services_.create_links) services_.create_links();
  CloseWindow();
}
