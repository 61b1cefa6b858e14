#pragma once
// The installer's watch over the store's device check: it asks the store over IPC whether its
// web view is up and whether the check still sends heartbeats, and reports a time-out (status
// 11) to its front end when the store stops answering.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/seam.h"
#include "base/stop_signal.h"

class IInstallNotify;

// The store's reply to the state query.
struct StoreState {
  bool state = false;
  std::optional<bool> webview_loaded;
};

// Throws std::invalid_argument (or the JSON library's error) unless "state" is a boolean.
StoreState ParseStoreState(const nlohmann::json& value);

// The watch's timing and its view of the store; tests shorten the pauses and fake the store.
struct EnvCheckWatchSettings {
  int webview_attempts = 15;
  // The liveness phase ends once this many checks in a row have failed and one more fails.
  int failure_limit = 15;
  std::chrono::nanoseconds attempt_pause{2'000'000'000};
  std::chrono::nanoseconds heartbeat_limit{3'000'000'000};
  uint64_t query_timeout_ms = 1000;
  // Steady clock, nanoseconds: the clock the heartbeat time is taken on.
  std::function<int64_t()> now_ns;
  // Query 1 to the store (Global namespace); nothing when no reply came in time.
  std::function<std::optional<nlohmann::json>(uint64_t timeout_ms)> query_store_state;

  static EnvCheckWatchSettings Process();
};

extern base::Seam<EnvCheckWatchSettings> g_env_check_watch;

bool IsWebviewReady();
bool IsEnvironmentCheckWorking();

// The watch thread's body. Ends on a stop request (within one query time-out) or after it has
// reported the time-out to `notify`.
void CheckEnvironmentWorker(bool store_was_running, IInstallNotify& notify, std::shared_ptr<base::StopSignal> stop);

// The owner of one running watch: stops and joins it when destroyed.
class EnvironmentCheckWatch {
 public:
  EnvironmentCheckWatch(bool store_was_running, IInstallNotify& notify);
  ~EnvironmentCheckWatch();
  EnvironmentCheckWatch(const EnvironmentCheckWatch&) = delete;
  EnvironmentCheckWatch& operator=(const EnvironmentCheckWatch&) = delete;

  // Requests the stop and joins the worker; the wait is at most one store query.
  void Stop();

 private:
  std::shared_ptr<base::StopSignal> stop_ = std::make_shared<base::StopSignal>();
  std::thread thread_;
};
