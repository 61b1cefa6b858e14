#pragma once
// Worker threads that run posted tasks in order of posting. How queued tasks fare when the pool
// stops is the caller's choice at the stop: a reporter must not lose the events it queued, an
// uploader that hands its unsent work back to storage must not wait for it.

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "base/slim_sync.h"

namespace base {

// Frozen: callers name it at every stop.
enum class StopMode : int {
  kDrain = 0,    // every task queued before the stop still runs
  kDiscard = 1,  // tasks not yet taken by a worker are dropped
};

class WorkerPool {
 public:
  using Task = std::function<void()>;
  // Runs a worker's whole loop, so that a thread can hold something for its lifetime (Windows
  // Sockets, COM) around it. Must call `loop` exactly once.
  using WorkerScope = std::function<void(const std::function<void()>& loop)>;

  WorkerPool() = default;
  // Stops with kDiscard: a caller that needs its queue run stops with kDrain first.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Starts `workers` threads (at least one); tasks posted before it run once it has. Nothing
  // when already started; after a Stop it starts afresh. Throws std::system_error when a thread
  // cannot be made, after ending the ones already made (their tasks stay queued).
  void Start(int workers = 1, WorkerScope scope = {});
  // False once the pool is stopping or stopped: the task was not queued and will not run.
  bool Post(Task task);
  // Takes no more tasks, settles the queue by `mode` and returns once every worker has ended:
  // no task of this pool runs after it returns. A task under way always finishes first.
  void Stop(StopMode mode);
  // Waits until nothing is queued or running, at most until `deadline`; true when so.
  bool WaitIdle(std::chrono::steady_clock::time_point deadline);

 private:
  void WorkerLoop();
  void Join();

  std::mutex control_mutex_;  // Start and Stop, and the thread list
  std::vector<std::thread> threads_;
  bool started_ = false;  // under control_mutex_

  // The queue and what follows. Slim: a task is handed to a waiting worker at every Post.
  SlimMutex mutex_;
  SlimCondition available_;
  SlimCondition idle_;
  std::deque<Task> queue_;
  bool stopping_ = false;
  size_t running_ = 0;  // tasks under way
};

}  // namespace base
