#pragma once
// A lock and a condition variable over the Windows slim reader/writer lock and
// CONDITION_VARIABLE, shaped like std::mutex and std::condition_variable. This toolchain's
// standard ones sit on semaphores and events: every wake-up of a waiting thread, and every
// contended lock, is a kernel object call (under Wine a round trip to its one server). The slim
// ones wait and wake inside the process. For hand-offs that happen at each unit of work.

#include <windows.h>

#include <chrono>
#include <mutex>

namespace base {

class SlimMutex {
 public:
  SlimMutex() = default;
  SlimMutex(const SlimMutex&) = delete;
  SlimMutex& operator=(const SlimMutex&) = delete;

  void lock() { ::AcquireSRWLockExclusive(&lock_); }
  bool try_lock() { return ::TryAcquireSRWLockExclusive(&lock_) != 0; }
  void unlock() { ::ReleaseSRWLockExclusive(&lock_); }
  PSRWLOCK native() { return &lock_; }

 private:
  SRWLOCK lock_ = SRWLOCK_INIT;
};

class SlimCondition {
 public:
  using Clock = std::chrono::steady_clock;

  SlimCondition() = default;
  SlimCondition(const SlimCondition&) = delete;
  SlimCondition& operator=(const SlimCondition&) = delete;

  void notify_one() { ::WakeConditionVariable(&cv_); }
  void notify_all() { ::WakeAllConditionVariable(&cv_); }

  template <typename Predicate>
  void wait(std::unique_lock<SlimMutex>& lock, Predicate done) {
    while (!done()) ::SleepConditionVariableSRW(&cv_, lock.mutex()->native(), INFINITE, 0);
  }

  // True when `done` holds on return; false when the deadline passed first.
  template <typename Duration, typename Predicate>
  bool wait_until(std::unique_lock<SlimMutex>& lock, std::chrono::time_point<Clock, Duration> deadline,
                  Predicate done) {
    while (!done()) {
      const auto left = deadline - Clock::now();
      if (left <= Clock::duration::zero()) return false;
      // Rounded up, so that a wake at the millisecond boundary does not spin; capped below
      // INFINITE, which would never return.
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      const DWORD wait = ms >= static_cast<long long>(INFINITE) ? INFINITE - 1 : static_cast<DWORD>(ms);
      ::SleepConditionVariableSRW(&cv_, lock.mutex()->native(), wait, 0);
    }
    return true;
  }

  template <typename Rep, typename Period, typename Predicate>
  bool wait_for(std::unique_lock<SlimMutex>& lock, std::chrono::duration<Rep, Period> timeout, Predicate done) {
    // A timeout too long for the clock (say, hours::max()) waits without a deadline.
    if (std::chrono::duration<double>(timeout).count() > 365.0 * 24 * 3600) {
      wait(lock, done);
      return true;
    }
    return wait_until(lock, Clock::now() + std::chrono::ceil<Clock::duration>(timeout), done);
  }

 private:
  CONDITION_VARIABLE cv_ = CONDITION_VARIABLE_INIT;
};

}  // namespace base
