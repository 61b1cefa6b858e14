/*
 * Implements the install engine's shared state and the notifications that move it forward. The
 * phase only moves forward, and a final phase (complete, error, cancelled) is never left; setting
 * one wakes threads blocked in WaitFinalPhase. The run state (running, paused, stopped) is kept
 * under its own mutex, and a stop also sets a stop flag and cancels any HTTP request lent through
 * LendCancel. Each notification first sets the phase, then reports an app status to the SDK host
 * and sends a status record to the front end, if the front end still exists.
 */
#include "impl/install_impl.h"

#include <algorithm>
#include <filesystem>

#include "global_config.h"
#include "impl/app_status.h"
#include "log/logger.h"
#include "product/folders.h"
#include "toast/system_toast.h"
#include "tool/installer_report.h"

namespace {

// Prefix of both the title and the body of the start toast in NotifyStart.
constexpr wchar_t kStoreDisplayName[] = L"PelkrowPavoro";
// Long waits are cut into pieces the condition variable handles on every platform.
constexpr auto kMaxWaitSlice = std::chrono::hours(24 * 10);

}  // namespace

// Counts from the steady clock's own epoch, so only differences between two values mean anything.
int64_t SteadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// For example, done 3 of total 4 gives 75.0. A done count above the total is clamped to 100.
double ProgressPercent(uint64_t done, uint64_t total) {
  if (total == 0) return 100.0;
  return std::min(100.0, static_cast<double>(done) * 100.0 / static_cast<double>(total));
}

// For example, 3 of 4 gives 0.75. The division is done in double and narrowed to float only after
// the clamp.
float ProgressFraction(uint64_t done, uint64_t total) {
  if (total == 0) return 1.0f;
  return static_cast<float>(std::min(1.0, static_cast<double>(done) / static_cast<double>(total)));
}

// The future is taken from the promise once and shared, so every finish_future() call gets a copy
// of it. This depends on finish_promise_ being declared before finish_future_.
InstallImpl::InstallImpl(std::weak_ptr<IInstallNotify> notify)
    : finish_future_(finish_promise_.get_future().share()),
      notify_(std::move(notify)),
      seven_zip_path_((std::filesystem::path(TempSubDirPath(kTempInstallResources)) / L"7za.dll").wstring()) {}

InstallImpl::~InstallImpl() = default;

void InstallImpl::Finish() {
  // The window may hear from a child installer more than once; a promise fulfilled twice throws.
  std::call_once(finish_once_, [this] { finish_promise_.set_value(1); });
}

RunState InstallImpl::run_state() const {
  std::lock_guard lock(run_state_mutex_);
  return run_state_;
}

// With wake false, threads waiting on run_state_cv_ are not woken. Only the stop branch takes a
// copy of the lent cancel.
void InstallImpl::SetRunState(RunState state, bool wake) {
  std::shared_ptr<WinHttpCancel> cancel;
  {
    std::lock_guard lock(run_state_mutex_);
    run_state_ = state;
    if (state == RunState::kStopped) {
      // stopped_ is set here and nowhere else, so once set it stays set even if a later call
      // changes the run state.
      stopped_ = true;
      cancel = lent_cancel_;
    }
  }
  if (wake) run_state_cv_.notify_all();
  // Outside the lock: the close of a request under way may take its time.
  if (cancel) cancel->Cancel();
}

bool InstallImpl::LendCancel(std::shared_ptr<WinHttpCancel> cancel) {
  std::lock_guard lock(run_state_mutex_);
  // The check and the lend happen under the same mutex as SetRunState. So either the stop sees
  // this cancel and cancels it, or the lend is refused.
  if (run_state_ == RunState::kStopped) return false;
  // Replaces any cancel that is still lent.
  lent_cancel_ = std::move(cancel);
  return true;
}

void InstallImpl::ReturnCancel() {
  std::lock_guard lock(run_state_mutex_);
  lent_cancel_.reset();
}

// Waits in slices of at most kMaxWaitSlice. For a deadline 25 days away, the first wait ends after
// 10 days without ending the loop. Only a timeout on the slice that ends at the deadline returns
// early, after one last check. Spurious wakeups simply loop.
bool InstallImpl::WaitFinalPhase(std::unique_lock<std::mutex>& lock, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    if (IsFinalPhase(phase_.load())) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    const auto until = deadline - now > kMaxWaitSlice ? now + kMaxWaitSlice : deadline;
    if (phase_cv_.wait_until(lock, until) == std::cv_status::timeout && until == deadline) {
      return IsFinalPhase(phase_.load());
    }
  }
}

void InstallImpl::SetPhase(InstallPhase phase) {
  // A final phase is never left.
  InstallPhase current = phase_.load();
  // On failure, compare_exchange_weak reloads current. If another thread has meanwhile made the
  // phase final, the loop ends without overwriting it.
  while (!IsFinalPhase(current) && !phase_.compare_exchange_weak(current, phase)) {
  }
}

void InstallImpl::SetFinalPhase(InstallPhase phase) {
  {
    std::lock_guard lock(phase_mutex_);
    // The store is made under phase_mutex_. A waiter holding that mutex between its phase check
    // and its wait therefore cannot miss the notify that follows.
    if (!IsFinalPhase(phase_.load())) phase_.store(phase);
  }
  phase_cv_.notify_all();
}

void InstallImpl::SendStatus(const InstallStatus& status) {
  if (const std::shared_ptr<IInstallNotify> front_end = notify_.lock()) front_end->OnInstallStatus(status);
}

void InstallImpl::SendAppStatus(const std::string& state, float percent, const std::string& completed,
                                const std::string& total) {
  GConfig& config = GetGConfig();
  NotifyAppStatus(state, config.install_action == 1, config.sdk_product, config.GetAppIdentity().app_id,
                  config.rid, percent, completed, total);
}

void InstallImpl::NotifyStart() {
  LOG("NotifyStart");
  SetPhase(InstallPhase::kStart);
  GConfig& config = GetGConfig();
  config.install_start_time_ns = SteadyNowNs();
  if (config.show_install_tips) {
    g_show_toast.Get()(std::wstring(kStoreDisplayName) + L"开始下载",
                       std::wstring(kStoreDisplayName) + L"将为您在电脑上启动手机软件，请稍候");
  }
  SendStatus({InstallPhase::kStart});
}

void InstallImpl::NotifyInstallStart() {
  LOG("NotifyInstallStart");
  install_stage_start_ns_.store(SteadyNowNs());
  SetPhase(InstallPhase::kInstallStart);
  SendAppStatus("BeginInstall");
  ReportInstallerEvent("installer_install_start", {});
  SendStatus({InstallPhase::kInstallStart});
}

void InstallImpl::NotifyInstalling(size_t index, ComponentType type) {
  LOG("NotifyInstalling");
  SetPhase(InstallPhase::kInstalling);
  // Every notification here goes to the front end as a new status record.
  const size_t count = components_.size();
  // The app status reports the 0-based index as the completed count. The percent sent to the front
  // end counts the current component as done: index 0 of 4 gives 25.
  SendAppStatus("Installing", 0, std::to_string(index), std::to_string(count));
  InstallStatus status{InstallPhase::kInstalling};
  status.component = type;
  status.percent = ProgressPercent(index + 1, count);
  status.count = count;
  SendStatus(status);
}

void InstallImpl::NotifyInstallEnd() {
  LOG("NotifyInstallEnd");
  SetPhase(InstallPhase::kInstallEnd);
  SendAppStatus("Installed");
  SendStatus({InstallPhase::kInstallEnd});
}

void InstallImpl::NotifyComplete() {
  LOG("NotifyComplete");
  SetFinalPhase(InstallPhase::kComplete);
  SendStatus({InstallPhase::kComplete});
}

void InstallImpl::NotifyError() {
  LOG("NotifyError");
  // The phase is read before SetFinalPhase overwrites it. A failure before the install stage
  // reports "error", and one after reports "InstallError".
  SendAppStatus(ToInt(phase_.load()) < ToInt(InstallPhase::kInstallStart) ? "error" : "InstallError");
  SetFinalPhase(InstallPhase::kError);
  SendStatus({InstallPhase::kError});
}

void InstallImpl::NotifyCancel() {
  LOG("NotifyCancel");
  SendAppStatus("removed");
  SetFinalPhase(InstallPhase::kCancelled);
  SendStatus({InstallPhase::kCancelled});
}
