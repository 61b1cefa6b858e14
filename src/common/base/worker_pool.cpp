#include "base/worker_pool.h"

#include <algorithm>
#include <utility>

namespace base {

WorkerPool::~WorkerPool() { Stop(StopMode::kDiscard); }

void WorkerPool::Start(int workers, WorkerScope scope) {
  std::lock_guard control(control_mutex_);
  if (started_) return;
  {
    std::lock_guard lock(mutex_);
    stopping_ = false;
  }
  auto loop = [this] { WorkerLoop(); };
  try {
    for (int i = 0; i < std::max(1, workers); ++i) {
      if (scope) {
        threads_.emplace_back([loop, scope] { scope(loop); });
      } else {
        threads_.emplace_back(loop);
      }
    }
  } catch (...) {
    // The workers made so far must not outlive a pool its owner believes unstarted. They end
    // without taking a task: the queue stays for a later start.
    std::deque<Task> kept;
    {
      std::lock_guard lock(mutex_);
      kept.swap(queue_);
      stopping_ = true;
    }
    available_.notify_all();
    Join();
    {
      std::lock_guard lock(mutex_);
      queue_.swap(kept);
    }
    throw;
  }
  started_ = true;
}

bool WorkerPool::Post(Task task) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    queue_.push_back(std::move(task));
  }
  available_.notify_one();
  return true;
}

void WorkerPool::Stop(StopMode mode) {
  std::lock_guard control(control_mutex_);
  std::deque<Task> dropped;  // destroyed outside the lock: a task's captures may be heavy
  {
    // Set under the lock so a worker between its check and its wait cannot miss the wake-up.
    std::lock_guard lock(mutex_);
    stopping_ = true;
    if (mode == StopMode::kDiscard) dropped.swap(queue_);
  }
  available_.notify_all();
  idle_.notify_all();  // a discard may have left nothing to wait for
  Join();
  started_ = false;
}

bool WorkerPool::WaitIdle(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  return idle_.wait_until(lock, deadline, [this] { return queue_.empty() && running_ == 0; });
}

void WorkerPool::Join() {
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
  threads_.clear();
}

void WorkerPool::WorkerLoop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    available_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    // Stopping with an empty queue: a drain has run everything, a discard dropped the rest.
    if (queue_.empty()) return;
    Task task = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    lock.unlock();
    task();
    task = nullptr;  // its captures go before the pool counts it done
    lock.lock();
    --running_;
    if (queue_.empty() && running_ == 0) idle_.notify_all();
  }
}

}  // namespace base
