#pragma once
// The abstract install engine: its phase and run state, the hand-off promise, the component
// list, the weak link to its front end, the notifications that move the phase forward and the
// bounded wait for a final phase. The full install and the repair derive from it.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "data/client_update_info.h"
#include "impl/install_interface.h"
#include "impl/install_status.h"
#include "portable/webclient/winhttp_client.h"

enum class RunState : int32_t {
  kRunning = 0,
  kPaused = 1,
  kStopped = 2,
};

// Steady-clock nanoseconds, the unit of the engine's time marks.
int64_t SteadyNowNs();

class InstallImpl {
 public:
  explicit InstallImpl(std::weak_ptr<IInstallNotify> notify);
  virtual ~InstallImpl();
  InstallImpl(const InstallImpl&) = delete;
  InstallImpl& operator=(const InstallImpl&) = delete;

  // The whole job, run once on the install thread.
  virtual InstErrorCode Main() = 0;
  virtual void Stop() = 0;
  // Releases the self-update hand-off (value 1). Only the first call counts.
  virtual void Finish();
  virtual void Pause() = 0;
  virtual void Resume() = 0;

  // True when the phase is final no later than `deadline`. The caller holds `lock` on
  // phase_mutex().
  bool WaitFinalPhase(std::unique_lock<std::mutex>& lock, std::chrono::steady_clock::time_point deadline);
  std::mutex& phase_mutex() { return phase_mutex_; }

  // The hand-off's future; valid for every caller, ready once Finish has run.
  std::shared_future<int32_t> finish_future() const { return finish_future_; }

  InstallPhase phase() const { return phase_.load(); }
  // The front end while it exists; null once it is gone.
  std::shared_ptr<IInstallNotify> notify() const { return notify_.lock(); }
  RunState run_state() const;
  // The run's stop as a flag that long work looks at as it goes (a digest, a libcurl transfer):
  // set, and never cleared, once the run state has become stopped.
  const std::atomic<bool>& stop_flag() const { return stopped_; }
  // Lends `cancel` to the run's stop until ReturnCancel: a stop cancels it. False, with nothing
  // lent, when the run is stopped already. One request at a time.
  bool LendCancel(std::shared_ptr<WinHttpCancel> cancel);
  void ReturnCancel();
  const std::vector<data::Component>& components() const { return components_; }
  const std::wstring& seven_zip_path() const { return seven_zip_path_; }

  // Notifications; all run on the install thread.
  void NotifyStart();
  void NotifyInstallStart();
  void NotifyInstalling(size_t index, ComponentType type);
  void NotifyInstallEnd();
  void NotifyComplete();
  void NotifyError();
  void NotifyCancel();

 protected:
  // Phases 1 to 7: a plain (atomic) store.
  void SetPhase(InstallPhase phase);
  // Phases 8, 100 and 101: under the phase mutex, then every waiter is woken.
  void SetFinalPhase(InstallPhase phase);
  // Hands the record to the front end when it still exists; dropped silently otherwise.
  void SendStatus(const InstallStatus& status);
  // App status for the SDK host with the configured package, source and recommendation id.
  void SendAppStatus(const std::string& state, float percent = 0, const std::string& completed = "",
                     const std::string& total = "");
  // Written only under run_state_mutex_; Stop and Resume wake run_state_cv_, Pause does not.
  // Stopped also sets the stop flag and cancels the request lent to the stop.
  void SetRunState(RunState state, bool wake);

  std::atomic<InstallPhase> phase_{InstallPhase::kConstructed};
  RunState run_state_ = RunState::kRunning;
  mutable std::mutex run_state_mutex_;
  std::atomic<bool> stopped_{false};
  std::shared_ptr<WinHttpCancel> lent_cancel_;  // under run_state_mutex_
  std::condition_variable run_state_cv_;
  std::mutex phase_mutex_;
  std::condition_variable phase_cv_;
  std::promise<int32_t> finish_promise_;
  std::shared_future<int32_t> finish_future_;
  std::once_flag finish_once_;
  std::vector<data::Component> components_;
  std::weak_ptr<IInstallNotify> notify_;
  // Steady-clock nanoseconds; 0 until set.
  std::atomic<int64_t> install_stage_start_ns_{0};
  std::atomic<int64_t> component_install_start_ns_{0};
  std::atomic<int64_t> request_start_ns_{0};
  std::atomic<int64_t> component_download_start_ns_{0};
  std::wstring seven_zip_path_;
};

// Percent of progress for the front end, 0 to 100: a total of 0 counts as done, never NaN.
double ProgressPercent(uint64_t done, uint64_t total);
// The same as a fraction of the whole for app statuses, 0 to 1 (1 when the total is 0).
float ProgressFraction(uint64_t done, uint64_t total);
