#pragma once
// The one door through which the installer hands a telemetry event on. Events reported
// before the first queued one has been delivered wait for the reporter's worker, so no early
// caller pays for the telemetry client's first (slow) delivery; later events go straight
// through on the caller's thread.

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/seam.h"
#include "base/worker_pool.h"
#include "report/tavrix_client.h"

namespace corvane_report {

using ReportParams = std::map<std::string, std::string>;

// Where events are delivered: the telemetry client's Report (event code, parameters,
// priority). Replaceable, so tests capture what the installer reports.
using ReportSink = std::function<void(const std::string& event, const ReportParams& params, int priority)>;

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
  // Waits for the worker to deliver what was queued, at most the stop bound; a worker still
  // busy then (a delivery stuck on the machine, say a desktop that does not answer) is logged
  // and left to finish its queue alone, stopped and joined on a thread of its own.
  void Stop();
  // Tests shorten it; the program keeps the default.
  void SetStopBound(std::chrono::milliseconds bound) { stop_bound_ = bound; }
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
  // One worker, stopped with kDrain: an event queued is an event delivered.
  std::shared_ptr<base::WorkerPool> pool_;
  base::Seam<ReportSink> sink_;  // empty: the telemetry client
  std::atomic<std::chrono::milliseconds> stop_bound_{std::chrono::milliseconds(10000)};
};

// The shutdown's last telemetry steps, in order: every queued report reaches the telemetry
// client, then its transport drains (up to the configured time-out) and stops.
void StopReporting();

// Within `budget`: every report made so far reaches the telemetry client, then its event queue
// on disk, so the next run sends it. For a process about to end (a crash). True when done.
bool FlushReporting(std::chrono::milliseconds budget);

}  // namespace corvane_report
