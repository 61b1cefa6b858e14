/*
 * A thread pool for IPC handlers whose workers start on demand and share one State with the pool
 * through a shared_ptr. Post queues a job up to the queue limit. WorkerLoop runs jobs outside the
 * lock and signals idle when none are running. Shutdown stops intake, drops queued jobs and waits
 * up to its timeout for running ones. It then joins, detaches or abandons the threads.
 */
#include "ipc/handler_pool.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "base/detached_thread.h"
#include "log/logger.h"

namespace ipc {

// Shared with the workers, so a worker that outlives a bounded shutdown still has it.
struct HandlerPool::State {
  size_t workers = 0;
  size_t max_queued = 0;
  std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable idle;
  std::deque<std::function<void()>> queue;
  std::vector<std::thread> threads;
  size_t running = 0;
  bool stopped = false;
};

namespace {

void WorkerLoop(const std::shared_ptr<HandlerPool::State>& state);

}  // namespace

HandlerPool::HandlerPool(size_t workers, size_t max_queued) : state_(std::make_shared<State>()) {
  // Zero workers would never run anything, so the count is raised to one.
  state_->workers = workers == 0 ? 1 : workers;
  state_->max_queued = max_queued;
}

HandlerPool::~HandlerPool() { Shutdown(std::chrono::milliseconds(0)); }

bool HandlerPool::Post(std::function<void()> job) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  // With max_queued of 0, every post is refused.
  if (state_->stopped || state_->queue.size() >= state_->max_queued) return false;
  state_->queue.push_back(std::move(job));
  // Workers start on demand, up to the limit.
  if (state_->threads.size() < state_->workers && state_->running + state_->queue.size() > state_->threads.size()) {
    // Example: with no threads, the first post gives 0 running + 1 queued > 0 threads, so one
    // starts. A second post while that job runs gives 1 + 1 > 1 and starts another. An idle
    // waiting worker keeps the sum at the thread count, so none is added.
    auto state = state_;
    // Each worker holds its own copy of the shared_ptr, which keeps State alive after the pool is
    // gone.
    state_->threads.emplace_back([state] { WorkerLoop(state); });
  }
  state_->wake.notify_one();
  return true;
}

bool HandlerPool::Shutdown(std::chrono::milliseconds timeout) {
  std::vector<std::thread> threads;
  bool drained = false;
  {
    std::unique_lock<std::mutex> lock(state_->mutex);
    state_->stopped = true;
    // Queued jobs are dropped unrun; only jobs already running are waited for.
    state_->queue.clear();
    state_->wake.notify_all();
    // A timeout of 0, as in the destructor, only checks whether nothing is running.
    drained = state_->idle.wait_for(lock, timeout, [this] { return state_->running == 0; });
    threads.swap(state_->threads);
  }
  for (std::thread& thread : threads) {
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();  // a handler that shuts the endpoint down itself
    } else if (drained) {
      thread.join();
    } else {
      // A thread still running a job past the timeout is handed to AbandonThread rather than
      // joined.
      base::AbandonThread(std::move(thread));
    }
  }
  return drained;
}

bool HandlerPool::WaitIdle(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(state_->mutex);
  return state_->idle.wait_for(lock, timeout, [this] { return state_->running == 0 && state_->queue.empty(); });
}

namespace {

void WorkerLoop(const std::shared_ptr<HandlerPool::State>& state) {
  std::unique_lock<std::mutex> lock(state->mutex);
  for (;;) {
    state->wake.wait(lock, [&] { return state->stopped || !state->queue.empty(); });
    // Stopping wins over queued work, though Shutdown has already cleared the queue.
    if (state->stopped) return;
    std::function<void()> job = std::move(state->queue.front());
    state->queue.pop_front();
    ++state->running;
    // The job runs unlocked, so it can post further jobs without deadlocking on the pool's mutex.
    lock.unlock();
    try {
      job();
    } catch (const std::exception& e) {
      LOG("ipc handler failed: {}", e.what());
    } catch (...) {
      LOG("ipc handler failed with an unknown error");
    }
    lock.lock();
    --state->running;
    // Wakes both Shutdown and WaitIdle; WaitIdle's predicate also needs an empty queue.
    if (state->running == 0) state->idle.notify_all();
  }
}

}  // namespace

}  // namespace ipc
