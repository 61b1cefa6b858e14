#pragma once
// Moves telemetry requests from the reporting threads to the collector. One transport thread
// alone touches the event queue on disk; a pool of workers runs the uploads, at most N at a
// time. A failed upload is retried at once up to three attempts, then put back into storage
// where the back-off rule decides when it is due again; due rows are reloaded every 5 s; a
// stop drains what it can within the configured time-out.

#include <windows.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/scoped_handle.h"
#include "base/seam.h"
#include "base/slim_sync.h"
#include "base/worker_pool.h"
#include "report/request/tavrix_request.h"
#include "report/storage.h"
#include "report/tavrix_config.h"

namespace tavrix {

// How long Start waits for the event queue's set-up, and Stop for the loop's end. The set-up
// has a limit of its own; these only keep start-up and shutdown from waiting on one stuck
// beyond it. Tests shorten them.
struct TransportWaits {
  std::chrono::milliseconds start{20000};
  std::chrono::milliseconds loop_end{10000};
};
base::Seam<TransportWaits>& TransportWaitsSeam();

class TransportMgr final : public RequestCompletion {
 public:
  // The process-wide transport, which TavrixClient feeds. Never destroyed: threads still
  // reporting during static destruction find it stopped and store their events directly.
  static TransportMgr& Instance();

  // Public so tests can run transports of their own beside the process-wide one.
  TransportMgr();
  ~TransportMgr() override;  // Stop() when it has not run
  TransportMgr(const TransportMgr&) = delete;
  TransportMgr& operator=(const TransportMgr&) = delete;

  // Starts the thread and the workers with a copy of `config`; returns once storage is settled,
  // or after the start wait (logged: events then wait in memory until the set-up ends).
  // `factory` rebuilds requests loaded from storage. A second call does nothing.
  void Start(const TavrixConfig& config, RequestFactory factory, int workers);
  // Drains for up to the configured stop time-out, then ends the uploads still under way (their
  // sockets are shut down), the thread and the workers.
  void Stop();

  // Any thread: queues a new request. Once stopped, the request is stored (waiting) at once.
  void Append(std::shared_ptr<TavrixRequest> request);
  // Any thread: waits until every request appended before the call is in storage, at most
  // `timeout`; false when that did not happen (or there is no storage). A crashing process
  // calls it so that its last events are sent by the next run. The pass it wakes also settles
  // the outcomes that have arrived, so the rows of events delivered so far are deleted too.
  bool Flush(std::chrono::milliseconds timeout);
  bool running() const { return running_.load(); }
  bool stopped() const { return stopped_.load(); }
  bool has_storage() const { return storage_ != nullptr; }
  // Storage writes refused by a busy database and waiting for the next pass (as of the last pass).
  size_t storage_backlog() const { return backlog_.load(); }

  // Worker threads: the outcome of one upload.
  void PostSucceeded(std::shared_ptr<TavrixRequest> request) override;
  void PostFailed(std::shared_ptr<TavrixRequest> request) override;
  std::shared_ptr<UploadGate> upload_gate() const override { return gate_; }

 private:
  // A request that is not (or no longer) in storage although it should be.
  struct Unstored {
    std::shared_ptr<TavrixRequest> request;
    int running = 1;
  };

  void Run();
  void InitDB();
  void PersistPending();
  // Whether this pass reads storage: at most every 5 s (the first time 5 s after the first
  // pass), and only when the dispatch queue has room below the workers left free.
  bool LoadDue();
  // Appends the due rows (marked running) to the dispatch queue.
  void LoadFromStorage();
  // Hands requests of the dispatch queue to the workers while fewer than N are in flight.
  void DispatchWaiting();
  void Dispatch(const std::shared_ptr<TavrixRequest>& request);
  void OnRequestSucceeded(const std::shared_ptr<TavrixRequest>& request);
  void OnRequestFailed(const std::shared_ptr<TavrixRequest>& request);
  void RemoveInFlight(const std::shared_ptr<TavrixRequest>& request);
  void PostCompletion(std::function<void()> completion);
  // Any thread: cuts the loop's current (or next) pause short.
  void Nudge();
  // Transport thread, while draining: the wait for the next outcome (or a nudge).
  void Pause(DWORD ms);
  // Storage writes of the transport thread. A write that meets a busy database (another
  // process holds it) is tried again on the next pass; each pass notes what it wrote, so that
  // a failed COMMIT can be undone in memory too.
  void Record(const std::shared_ptr<TavrixRequest>& request, int running);
  void Delete(const std::shared_ptr<TavrixRequest>& request);
  void Release(const std::shared_ptr<TavrixRequest>& request);
  void RetryStorage();
  void BeginPass();
  void EndPass(RequestStorage::Batch& batch);
  // After the stop: writes a request straight to storage as waiting.
  void StoreLate(const std::shared_ptr<TavrixRequest>& request);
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
  base::ScopedHandle initialised_event_;  // set once storage is settled
  base::ScopedHandle loop_ended_event_;  // set as the loop's thread ends
  base::ScopedHandle drain_event_;
  base::ScopedHandle wake_event_;  // ends an alertable pause early (Nudge)
  std::thread thread_;
  std::mutex start_mutex_;

  // Outcomes arrive at every upload: a slim lock and condition, so that handing one to a
  // draining loop wakes it without a kernel object.
  base::SlimMutex completion_mutex_;
  base::SlimCondition completed_;
  std::list<std::function<void()>> completions_;
  bool nudged_ = false;  // under completion_mutex_
  std::mutex pending_mutex_;
  RequestList pending_;
  bool store_directly_ = false;  // under pending_mutex_: set once the stop has ended the loop
  uint64_t appended_ = 0;        // under pending_mutex_: requests appended so far
  std::mutex flush_mutex_;
  std::condition_variable flush_cv_;
  uint64_t stored_ = 0;          // under flush_mutex_: requests appended up to here are stored
  std::mutex storage_mutex_;      // storage after the stop, when reporters write it themselves
  std::shared_ptr<UploadGate> gate_ = std::make_shared<UploadGate>();

  // Transport thread only.
  RequestList dispatch_;
  RequestList in_flight_;
  std::unique_ptr<RequestStorage> storage_;
  std::list<Unstored> unstored_;
  std::list<int64_t> undeleted_;
  RequestList unreleased_;
  // What the current pass wrote.
  std::vector<Unstored> pass_inserted_;
  std::vector<int64_t> pass_deleted_;
  RequestList pass_released_;
  std::atomic<size_t> backlog_{0};
  uint64_t taken_ = 0;  // requests appended up to here have been taken from the pending list
  bool load_clock_set_ = false;
  int64_t last_load_ns_ = 0;
  int64_t last_ini_flush_ns_ = 0;

  // The upload workers, each with Windows Sockets started for its lifetime. Stopped with
  // kDiscard: what never got a worker is still in storage (or returned to it by Stop).
  base::WorkerPool pool_;
};

}  // namespace tavrix
