#pragma once
// A stop request that a worker's pauses wake on: the owner sets it, the worker's waits end at
// once instead of sleeping out their time.

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace base {

class StopSignal {
 public:
  void Request() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    cv_.notify_all();
  }
  bool requested() const {
    std::lock_guard lock(mutex_);
    return stop_;
  }
  // Waits out `pause` unless a stop comes first; true when stopped.
  template <typename Rep, typename Period>
  bool WaitFor(std::chrono::duration<Rep, Period> pause) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, pause, [&] { return stop_; });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool stop_ = false;
};

}  // namespace base
