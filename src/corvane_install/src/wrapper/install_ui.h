#pragma once
// The installer window's skin-independent half: the engine's notification target, the record
// queue to the window thread, the close request, the close-button timer and the exit.

#include <windows.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/stop_signal.h"
#include "window_impl.h"
#include "wrapper/feedback_group_link.h"
#include "wrapper/install_wrapper.h"
#include "wrapper/notify_queue.h"
#include "wrapper/window_run_state.h"
#include "wrapper/window_services.h"

// The window's private messages. None carries data: records travel through the queue.
enum InstallWindowMessage : UINT {
  kMsgInstallStatus = WM_USER + 16,  // 1040
  kMsgAppStatus = WM_USER + 17,      // 1041
  kMsgWindowReady = WM_USER + 18,    // 1042
  kMsgParamsChange = WM_USER + 19,   // 1043
  kMsgChildInstaller = WM_USER + 20,  // 1044, from a self-update child
  kMsgStoreGone = WM_APP + 1,        // the store watch saw the store's process end
};

// What the window's worker threads share with it. It outlives the window: workers hold it,
// and the window clears the handle when it goes.
struct WindowLink {
  std::mutex mutex;
  std::condition_variable cv;
  HWND hwnd = nullptr;
  bool initialised = false;
  bool closed = false;
  FeedbackGroupLink fetched_link;
  bool link_fetched = false;

  // Posts to the window while it exists.
  bool Post(UINT msg) {
    std::lock_guard lock(mutex);
    return hwnd && ::PostMessageW(hwnd, msg, 0, 0);
  }
  // Queues the record and announces it; a record that cannot be announced (no window yet or
  // any more) is not kept.
  bool Deliver(NotifyQueue& queue, WindowRecord record, UINT msg) {
    std::lock_guard lock(mutex);
    if (!hwnd || !queue.Push(std::move(record))) return false;
    if (::PostMessageW(hwnd, msg, 0, 0)) return true;
    queue.DropNewest();
    return false;
  }
};

class InstallUI : public DuiLib::WindowImplBase, public InstallWrapper {
 public:
  static constexpr UINT kCloseTimerId = 101010;
  static constexpr UINT kCloseTimerPerComponentMs = 20000;
  // Below the kit's own timer numbers, which start at 0x1000.
  static constexpr UINT_PTR kChildExitTimer = 0x0F01;
  static constexpr UINT kChildExitDelayMs = 1000;

  InstallUI();
  ~InstallUI() override;

  // --- window kit side -------------------------------------------------------------------
  void InitWindow() override {}
  LRESULT OnClose(UINT msg, WPARAM wparam, LPARAM lparam, BOOL& handled) override;
  LRESULT HandleCustomMessage(UINT msg, WPARAM wparam, LPARAM lparam, BOOL& handled) override;
  void Notify(DuiLib::TNotifyUI& msg) override;

  // Bounded: false when the controls were not bound in time or the window went away.
  virtual bool WaitWindowReady();
  virtual void RefreshMainButton(bool) {}
  virtual void EnableInstallButton(bool) {}
  virtual bool OnCustomMessage(UINT msg, WPARAM wparam, LPARAM lparam) = 0;
  virtual void OnNotify(DuiLib::TNotifyUI& msg) = 0;
  virtual void OnAuthorizeOption();

  // --- engine side (any thread) ----------------------------------------------------------
  void OnInstallStatus(const InstallStatus& status) override;
  void OnAppStatus(const AppInstallCtrl& ctrl) override;
  void OnInstallParamsChange(const InstallerParams& params) override;
  HWND GetHwnd() override;
  void OnInstallerParamsChange(const InstallerParams&) override {}
  // Ends the run once; a second call does nothing. From another thread (a stop from the store)
  // it becomes a request that the window's thread handles as a record.
  void Exit() override;

  // --- window thread ---------------------------------------------------------------------
  void CloseWindow();
  void SetInstalling(bool installing);
  // Shows a box; records that would open another box or end the run wait while it is open.
  int ShowBox(const MessageBoxRequest& request);
  // A box over this window, asked from the card showing, with the window's support group.
  MessageBoxRequest Box(std::string card_id, std::wstring title, std::wstring content, std::wstring confirm,
                        std::wstring cancel = {}) const;
  // The feedback box, under the same rule.
  void ShowFeedbackBox(const std::string& source_card);
  // Handles queued records in order; while a box is open, those that must wait for it keep
  // their places and the others pass them.
  void DrainRecords();
  // The store watch: its own thread until no store process runs, then it posts "store gone"
  // and the window switches to the completion card. One at most; a second start while one
  // runs does nothing.
  void StartStoreWatch();
  // Stops the watch and joins it; its pause wakes on the stop.
  void StopStoreWatch();
  bool store_watch_running() const { return store_watch_.joinable(); }
  virtual void SwitchToCompleteCard();
  // The uninstaller removes what the engine writes into: it starts only once the engine has
  // stopped, and not at all while a stuck engine may still be writing.
  bool UninstallAfterEngineStop();

  RunPhase run_phase() const { return run_.phase(); }
  bool installing() const { return run_.installing(); }
  bool install_started() const { return run_.store_holds_app(); }
  const std::wstring& display_name() const { return display_name_; }
  double progress_scale() const { return progress_scale_; }
  const std::string& current_card() const { return current_card_; }
  size_t queued_records() const { return queue_.size(); }
  const FeedbackGroupLink& feedback_link() const { return feedback_link_; }

 protected:
  bool ShowQuitCard(const std::string& source_card);
  void BoxClosed();
  // True for records that open a box or end the run.
  virtual bool MustWaitForBox(const WindowRecord& record) const;
  void HandleRunEnd(const RunEndRequest& request);
  // The close button follows the run: hidden while close requests are refused.
  void ShowCloseButton(bool visible);
  // The store's pull-up protocol, unless the caller's own protocol already reached the store.
  void PullUpStoreUnlessSent();
  void OnChildInstallerNotifyWindowClose();
  // Stops the engine once per process (ExitInstallTask); true when it has stopped.
  bool StopEngineOnce();
  // Hands the window handle to the workers and wakes those waiting for the controls.
  void MarkWindowReady();

  WindowServices services_;
  std::shared_ptr<WindowLink> link_ = std::make_shared<WindowLink>();
  NotifyQueue queue_;

  DuiLib::CContainerUI* main_card_ = nullptr;
  DuiLib::CButtonUI* close_btn_ = nullptr;
  DuiLib::CContainerUI* install_start_card_ = nullptr;
  DuiLib::CButtonUI* install_btn_ = nullptr;
  DuiLib::COptionUI* authorize_option_ = nullptr;
  DuiLib::CButtonUI* agreement_label_ = nullptr;
  DuiLib::CButtonUI* policy_label_ = nullptr;
  DuiLib::CContainerUI* installing_card_ = nullptr;
  DuiLib::CLabelUI* installing_precent_label_ = nullptr;
  DuiLib::CProgressUI* installing_progress_ = nullptr;

  HWND hwnd_ = nullptr;
  std::string current_card_;
  bool current_card_flag_ = false;
  FeedbackGroupLink feedback_link_;
  std::wstring display_name_;
  double progress_scale_ = 1.0;
  bool auto_install_ = false;
  std::wstring action_word_ = L"安装";
  WindowRunState run_;
  bool close_timer_armed_ = false;
  int64_t start_page_time_ns_ = 0;
  bool engine_stopped_ = false;
  // The thread that built the window and runs its loop.
  DWORD owner_thread_ = ::GetCurrentThreadId();
  std::thread store_watch_;
  std::shared_ptr<base::StopSignal> store_watch_stop_;
};
