#pragma once
// The one door through which the installer hands a telemetry event on. Events reported
// before the first queued one has been delivered wait for the reporter's worker, so no early
// caller pays for the telemetry client's first (slow) delivery; later events go straight
// through on the caller's thread.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/seam.h"
#include "report/tavrix_client.h"

namespace corvane_report {

using ReportParams = std::map<std::string, std::string>;

// Where events are delivered: the telemetry client's Report (event code, parameters,
// priority). Replaceable, so tests capture what the installer reports.
using ReportSink = std::function<void(const std::string& event, const ReportParams& params, int priority)>;

class ReporterWorkerPool {
 public:
  using Task = std::function<void()>;

  ReporterWorkerPool() = default;
  ~ReporterWorkerPool();  // Stop()
  ReporterWorkerPool(const ReporterWorkerPool&) = delete;
  ReporterWorkerPool& operator=(const ReporterWorkerPool&) = delete;

  void Start();  // one worker thread; throws std::system_error when it cannot be made
  // False once the pool is stopping: the caller then delivers the task itself.
  bool Push(Task task);
  // Returns once the worker has run every queued task and ended.
  void Stop();
  // Waits until every task queued so far has run, at most until `deadline`; true when it has.
  bool WaitIdle(std::chrono::steady_clock::time_point deadline);

 private:
  void WorkerLoop();

  std::mutex mutex_;
  std::condition_variable task_available_;
  std::condition_variable idle_;
  bool running_task_ = false;  // under mutex_
  std::atomic<bool> stop_{false};
  std::deque<Task> queue_;
  std::vector<std::thread> workers_;
};

class Reporter;

// The queued form of one report, delivered by the worker.
struct ReportTask {
  std::string event;
  ReportParams params;
  Tavrix::RequestPriority priority = Tavrix::kPriorityNormal;
  Reporter* reporter = nullptr;  // for the direct flag

  void operator()();
};

class Reporter {
 public:
  static Reporter& Instance();

  // Public so that tests can run a reporter of their own beside the process-wide one.
  Reporter() = default;
  ~Reporter();
  Reporter(const Reporter&) = delete;
  Reporter& operator=(const Reporter&) = delete;

  // Starts the telemetry client (configuration, common parameters, getters), then the worker.
  void Init(const TavrixConfig& config, const TavrixClient::Params& common_params,
            const TavrixClient::Getters& getters);
  // Starts the worker; a pool held from an earlier Init is drained and joined afterwards.
  void Init();
  // Never fails toward the caller; callable before Init and after Stop.
  void Report(const std::string& event, const ReportParams& params, bool flag = false);
  void Stop();
  // Waits until the reports queued so far have reached the telemetry client, at most until
  // `deadline`; true when they have.
  bool Flush(std::chrono::steady_clock::time_point deadline);

  // Events go to the telemetry client (TavrixClient::Report, priority 0) unless a sink is put
  // in its place: tests capture what the installer reports, for the guard's lifetime.
  [[nodiscard]] base::Seam<ReportSink>::ScopedOverride OverrideSink(ReportSink sink) {
    return sink_.Override(std::move(sink));
  }
  bool direct() const { return direct_.load(); }

 private:
  friend struct ReportTask;
  void Deliver(const std::string& event, const ReportParams& params);

  std::atomic<bool> direct_{false};
  std::mutex pool_mutex_;  // guards the pool pointer only; never held while delivering
  std::shared_ptr<ReporterWorkerPool> pool_;
  base::Seam<ReportSink> sink_;  // empty: the telemetry client
};

// The shutdown's last telemetry steps, in order: every queued report reaches the telemetry
// client, then its transport drains (up to the configured time-out) and stops.
void StopReporting();

// Within `budget`: every report made so far reaches the telemetry client, then its event queue
// on disk, so the next run sends it. For a process about to end (a crash). True when done.
bool FlushReporting(std::chrono::milliseconds budget);

}  // namespace corvane_report
