#pragma once
// The threads that run message handlers and query responders. Any local process can write to
// our channel, so the work it causes is bounded: a few workers and a capped queue; shutdown
// discards what has not started and waits, bounded, for what runs.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace ipc {

class HandlerPool {
 public:
  HandlerPool(size_t workers, size_t max_queued);
  ~HandlerPool();
  HandlerPool(const HandlerPool&) = delete;
  HandlerPool& operator=(const HandlerPool&) = delete;

  // False (the job is dropped) when the queue is full or the pool has shut down.
  bool Post(std::function<void()> job);
  // Takes no more jobs, drops the queued ones and waits up to `timeout` for running ones;
  // true when none still runs. Workers still busy after the wait are left to end alone.
  bool Shutdown(std::chrono::milliseconds timeout);
  // Waits up to `timeout` until nothing is queued or running.
  bool WaitIdle(std::chrono::milliseconds timeout);

  struct State;  // defined beside the workers

 private:
  std::shared_ptr<State> state_;
};

}  // namespace ipc
