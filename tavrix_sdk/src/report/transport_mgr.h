#pragma once
// Moves telemetry requests from the reporting threads to the collector. One transport thread
// alone touches the event queue on disk; a pool of workers runs the uploads, at most N at a
// time. A failed upload is retried at once up to three attempts, then put back into storage
// where the back-off rule decides when it is due again; due rows are reloaded every 5 s; a
// stop drains what it can within the configured time-out.

#include <windows.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/scoped_handle.h"
#include "report/request/tavrix_request.h"
#include "report/storage.h"
#include "report/tavrix_config.h"

namespace tavrix {

// The upload workers: N threads, each with Windows Sockets started for its lifetime.
class TaskPool {
 public:
  using Task = std::function<void()>;
  TaskPool() = default;
  ~TaskPool();  // Stop()
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  void Start(int workers);
  // Queued tasks not yet taken are not run; a task under way finishes first.
  void Stop();
  void Post(Task task);
  bool started() const;

 private:
  void WorkerLoop();

  mutable std::mutex state_mutex_;  // started flag and thread list
  bool started_ = false;
  std::vector<std::thread> threads_;
  std::mutex queue_mutex_;  // queue and stop flag
  std::condition_variable available_;
  bool stop_ = false;
  std::deque<Task> queue_;
};

class TransportMgr final : public RequestCompletion {
 public:
  // The process-wide transport, which TavrixClient feeds.
  static TransportMgr& Instance();

  // Public so tests can run transports of their own beside the process-wide one.
  TransportMgr();
  ~TransportMgr() override;  // Stop() when it has not run
  TransportMgr(const TransportMgr&) = delete;
  TransportMgr& operator=(const TransportMgr&) = delete;

  // Starts the thread and the workers with a copy of `config`; returns once storage is settled.
  // `factory` rebuilds requests loaded from storage. A second call does nothing.
  void Start(const TavrixConfig& config, RequestFactory factory, int workers);
  // Drains for up to the configured stop time-out, then ends the thread and the workers.
  void Stop();

  // Any thread: queues a new request.
  void Append(std::shared_ptr<TavrixRequest> request);
  bool running() const { return running_.load(); }
  bool stopped() const { return stopped_.load(); }
  bool has_storage() const { return storage_ != nullptr; }

  // Worker threads: the outcome of one upload.
  void PostSucceeded(std::shared_ptr<TavrixRequest> request) override;
  void PostFailed(std::shared_ptr<TavrixRequest> request) override;

 private:
  void Run();
  void InitDB();
  void PersistPending();
  void LoadFromStorage();
  void Dispatch(const std::shared_ptr<TavrixRequest>& request);
  void OnRequestSucceeded(const std::shared_ptr<TavrixRequest>& request);
  void OnRequestFailed(const std::shared_ptr<TavrixRequest>& request);
  void RemoveInFlight(const std::shared_ptr<TavrixRequest>& request);
  void PostCompletion(std::function<void()> completion);
  // Writes the ini counters back: every 250 ms at most, or now.
  void FlushCounters(bool now);

  TavrixConfig config_;
  RequestFactory factory_;
  int workers_ = 2;
  std::atomic<bool> initialised_{false};
  std::atomic<bool> stopped_{false};
  std::atomic<bool> running_{false};
  std::atomic<bool> stop_{false};
  std::atomic<bool> started_{false};
  base::ScopedHandle drain_event_;
  base::ScopedHandle wake_event_;  // cuts the cycle pause short when a stop begins
  std::thread thread_;
  std::mutex start_mutex_;

  std::mutex completion_mutex_;
  std::list<std::function<void()>> completions_;
  std::mutex pending_mutex_;
  RequestList pending_;

  // Transport thread only.
  RequestList dispatch_;
  RequestList in_flight_;
  std::unique_ptr<RequestStorage> storage_;
  bool load_clock_set_ = false;
  int64_t last_load_ns_ = 0;
  int64_t last_ini_flush_ns_ = 0;

  TaskPool pool_;
};

}  // namespace tavrix
