/*
 * Watches the store over IPC while an install runs. A worker thread starts with a wait when the
 * store was not running at the start: up to webview_attempts queries for a loaded web view. It
 * then polls the store's state and the age of the env-check heartbeat, and reports
 * kEnvCheckTimedOut once consecutive failures pass failure_limit. The clock, the query function
 * and the limits come through the g_env_check_watch seam. EnvironmentCheckWatch owns the thread
 * and a shared stop signal; destroying it stops the thread and joins it.
 */
#include "tool/check_environment.h"

#include <stdexcept>

#include "impl/install_interface.h"
#include "ipc/ipc_querier.h"
#include "log/logger.h"
#include "tool/store_product.h"

using nlohmann::json;

namespace {

bool StoreRunning() {
  const auto where = store_product::g_locations.Get();
  if (where.store_running && where.store_running()) return true;
  LOG("process not exist");
  return false;
}

}  // namespace

StoreState ParseStoreState(const json& value) {
  if (!value.is_object()) throw std::invalid_argument("store state is not an object");
  const auto state = value.find("state");
  // "state" is required; "webview_loaded" is optional, so {"state":true} leaves it empty, and
  // IsWebviewReady then treats the web view as not loaded.
  if (state == value.end() || !state->is_boolean()) throw std::invalid_argument("store state without a boolean state");
  StoreState result;
  result.state = state->get<bool>();
  const auto loaded = value.find("webview_loaded");
  if (loaded != value.end()) result.webview_loaded = loaded->get<bool>();  // a non-boolean throws
  return result;
}

EnvCheckWatchSettings EnvCheckWatchSettings::Process() {
  EnvCheckWatchSettings s;
  // Steady-clock nanoseconds: IsEnvironmentCheckWorking compares their difference with
  // heartbeat_limit.count() directly, so that limit must be counted in nanoseconds.
  s.now_ns = [] {
    return static_cast<int64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
  };
  s.query_store_state = [](uint64_t timeout_ms) {
    // get() blocks on the query's result, which bounds each poll by timeout_ms.
    return ipc::IpcQuerier::Query(ipc::ClientType::kAppStore, ipc::QueryId::kStoreState, json(nullptr), timeout_ms, true)
        .get();
  };
  return s;
}

base::Seam<EnvCheckWatchSettings> g_env_check_watch{EnvCheckWatchSettings::Process()};

bool IsWebviewReady() {
  if (!StoreRunning()) return false;
  const auto settings = g_env_check_watch.Get();
  const std::optional<json> reply = settings.query_store_state(settings.query_timeout_ms);
  if (!reply) {
    LOG("query store state failed. not get value");
    return false;
  }
  try {
    const StoreState state = ParseStoreState(*reply);
    if (state.state && state.webview_loaded.value_or(false)) return true;
    LOG("query store state failed. value invalid");
    return false;
  } catch (const std::exception&) {
    LOG("query store json failed");
    return false;
  }
}

bool IsEnvironmentCheckWorking() {
  if (!StoreRunning()) return false;
  const auto settings = g_env_check_watch.Get();
  const std::optional<json> reply = settings.query_store_state(settings.query_timeout_ms);
  if (!reply) {
    LOG("query store state failed. not get value");
    return false;
  }
  // A "state" that is not a boolean counts as an invalid reply, as in the web-view check.
  const auto state = reply->is_object() ? reply->find("state") : reply->end();
  if (reply->is_object() && state != reply->end() && state->is_boolean() && state->get<bool>()) {
    // A true state still fails when the heartbeat is stale; for example, with a 10-second limit, a
    // heartbeat 12 seconds old returns false.
    const int64_t age = settings.now_ns() - last_env_check_heartbeat.load();
    if (age > settings.heartbeat_limit.count()) {
      LOG("query store state failed. timestamp not match");
      return false;
    }
    return true;
  }
  LOG("query store state failed. value invalid");
  return false;
}

void CheckEnvironmentWorker(bool store_was_running, IInstallNotify& notify, std::shared_ptr<base::StopSignal> stop) {
  const auto settings = g_env_check_watch.Get();
  if (!store_was_running) {
    // Ends on stop, on readiness or when the attempts run out; a web view that never loads does
    // not skip the polling loop below.
    for (int attempt = 0; attempt < settings.webview_attempts; ++attempt) {
      if (stop->requested()) break;
      if (IsWebviewReady()) {
        LOG("app store process exist");
        break;
      }
      LOG("check webview failed");
      if (stop->WaitFor(settings.attempt_pause)) break;
    }
  }
  int failures = 0;
  while (!stop->requested()) {
    if (IsEnvironmentCheckWorking()) {
      LOG("check env working success");
      failures = 0;
    } else {
      LOG("check env working failed");
      ++failures;
    }
    // Any success resets the count, so only consecutive failures count; with failure_limit 3, the
    // fourth failure in a row notifies once and ends the loop.
    if (failures > settings.failure_limit) {
      LOG("check env working failed to many times. notify time out");
      InstallStatus status;
      status.code = InstallPhase::kEnvCheckTimedOut;
      notify.OnInstallStatus(status);
      break;
    }
    if (stop->WaitFor(settings.attempt_pause)) break;
  }
  // Drops the worker's share of the stop signal before the thread returns.
  stop.reset();
}

EnvironmentCheckWatch::EnvironmentCheckWatch(bool store_was_running, IInstallNotify& notify)
    : thread_([store_was_running, &notify, stop = stop_] { CheckEnvironmentWorker(store_was_running, notify, stop); }) {}

EnvironmentCheckWatch::~EnvironmentCheckWatch() { Stop(); }

void EnvironmentCheckWatch::Stop() {
  // The request comes before the join so that a pending WaitFor returns early; a second Stop call
  // finds the thread not joinable and only repeats the request.
  stop_->Request();
  if (thread_.joinable()) thread_.join();
}
