#pragma once
// Named mutexes, semaphores, a cross-process condition and the waiter the channel blocks on.

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "base/scoped_handle.h"
#include "base/seam.h"
#include "ipc/shm_memory.h"

namespace ipc {

// Waits without limit when passed as a time-out.
inline constexpr uint32_t kInfinite = 0xFFFFFFFFu;

// How long a lock of the channel's mutexes is waited for. They are held for a few instructions
// at a time, so one held this long belongs to a process that is stuck (or suspended) with it:
// the wait is given up, said so, and the caller goes on as after a failed lock.
inline constexpr uint32_t kLockBoundMs = 10000;
// Tests shorten the bound; the program keeps the default.
base::Seam<uint32_t>& LockBoundMs();

class ShmMutex {
 public:
  ShmMutex() = default;
  ~ShmMutex() { Close(); }
  ShmMutex(const ShmMutex&) = delete;
  ShmMutex& operator=(const ShmMutex&) = delete;

  bool Open(const std::string& name);  // creates or opens; `name` carries its own prefix
  void Close();
  // Takes over a mutex whose owner died (after one line on standard output). Any process may
  // hold these names, so a wait can be cut short: false once `cancel` (an event) is set, and
  // false after the lock bound (with a line naming the mutex and the time waited).
  bool Lock(HANDLE cancel = nullptr);
  bool Unlock();
  bool valid() const { return handle_.valid(); }
  HANDLE handle() const { return handle_.get(); }
  const std::string& name() const { return name_; }

 private:
  base::ScopedHandle handle_;
  std::string name_;
};

class ShmSemaphore {
 public:
  ShmSemaphore() = default;
  ~ShmSemaphore() { Close(); }
  ShmSemaphore(const ShmSemaphore&) = delete;
  ShmSemaphore& operator=(const ShmSemaphore&) = delete;

  bool Open(const std::string& name);
  void Close();
  bool Post(uint32_t count);
  bool valid() const { return handle_.valid(); }
  HANDLE handle() const { return handle_.get(); }

 private:
  base::ScopedHandle handle_;
};

// Condition shared by processes: semaphore "_cond_sem_N", lock "_cond_lock_N" and
// a 4-byte waiter count in segment "_cond_shm_N".
class ShmCondition {
 public:
  ShmCondition() = default;
  ~ShmCondition() { Close(); }
  ShmCondition(const ShmCondition&) = delete;
  ShmCondition& operator=(const ShmCondition&) = delete;

  bool Open(const std::string& name, bool global);
  void Close();
  bool valid() const { return sem_.valid() && lock_.valid() && count_.valid(); }
  // The caller holds `outer`; it is released and the semaphore awaited in one step.
  // `relocked` tells whether the caller holds `outer` again afterwards (a cancelled or failed
  // re-lock leaves it free). Lock waits end early once `cancel` is set.
  bool Wait(ShmMutex& outer, uint32_t ms, HANDLE cancel = nullptr, bool* relocked = nullptr);
  bool Broadcast(HANDLE cancel = nullptr);

  int32_t* count_word() const { return static_cast<int32_t*>(count_.address()); }

 private:
  ShmSemaphore sem_;
  ShmMutex lock_;
  ShmHandle count_;
};

enum class WaitResult { kDone, kTimeout, kQuit };

class ShmWaiter {
 public:
  ShmWaiter() = default;
  ~ShmWaiter() { Close(); }
  ShmWaiter(const ShmWaiter&) = delete;
  ShmWaiter& operator=(const ShmWaiter&) = delete;

  bool Open(const std::string& base, bool global);
  void Close();
  bool valid() const { return cond_.valid() && mutex_.valid(); }
  bool Broadcast();
  void SetQuit() { quit_.store(true); }
  void ResetQuit() { quit_.store(false); }
  bool quit() const { return quit_.load(); }
  // An event that, once set, ends every lock wait of this waiter at once (not owned).
  void SetCancel(HANDLE cancel) { cancel_ = cancel; }

  // Locks the waiter mutex and waits (each wait up to `ms`) until `predicate` holds,
  // the quit flag is set or a wait times out.
  template <typename Predicate>
  WaitResult WaitFor(uint32_t ms, Predicate&& predicate) {
    if (!mutex_.Lock(cancel_)) return quit_.load() ? WaitResult::kQuit : WaitResult::kTimeout;
    for (;;) {
      if (quit_.load()) {
        UnlockReporting();
        return WaitResult::kQuit;
      }
      if (predicate()) {
        UnlockReporting();
        return WaitResult::kDone;
      }
      bool relocked = false;
      if (!cond_.Wait(mutex_, ms, cancel_, &relocked)) {
        if (relocked) UnlockReporting();
        return quit_.load() ? WaitResult::kQuit : WaitResult::kTimeout;
      }
    }
  }

  ShmCondition& condition() { return cond_; }
  ShmMutex& mutex() { return mutex_; }

 private:
  void UnlockReporting();

  ShmCondition cond_;
  ShmMutex mutex_;
  std::atomic<bool> quit_{false};
  HANDLE cancel_ = nullptr;
};

}  // namespace ipc
