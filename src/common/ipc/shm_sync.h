#pragma once
// Named mutexes, semaphores, a cross-process condition and the waiter the channel blocks on.

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_set>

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
// While a waiter's lock is busy, a wait looks at what it waits for at least this often.
inline constexpr uint32_t kBusyLockLookMs = 50;

// The locks this process found held past the lock bound, by name. A holder that is stuck is stuck
// for every handle of the process, and a sender opens a handle per message: so the finding is kept
// here, not in a handle. While a name is listed its lock is taken only when it is free at once,
// which costs a send that meets it nothing more than a look; the first handle that takes it again
// strikes it off. One line when a lock is listed, one when it is struck off. Any thread.
class StuckLocks {
 public:
  static StuckLocks& Instance();
  bool Listed(const std::string& name) const;
  // After a wait of `waited_ms` (the full bound) for the lock `name`.
  void List(const std::string& name, unsigned long long waited_ms);
  // After the lock `name` was taken.
  void StrikeOff(const std::string& name);

 private:
  mutable std::mutex mutex_;
  std::unordered_set<std::string> names_;
  std::atomic<size_t> count_{0};  // lets the common case (nothing listed) skip the mutex
};

class ShmMutex {
 public:
  ShmMutex() = default;
  ~ShmMutex() { Close(); }
  ShmMutex(const ShmMutex&) = delete;
  ShmMutex& operator=(const ShmMutex&) = delete;

  // How one attempt to take the lock ended.
  enum class Taken { kYes, kCancelled, kBusy, kFailed };

  bool Open(const std::string& name);  // creates or opens; `name` carries its own prefix
  void Close();
  // Takes over a mutex whose owner died (after one line on standard output). Any process may
  // hold these names, so a wait can be cut short: false once `cancel` (an event) is set, and
  // false after the lock bound (with a line naming the mutex and the time waited; the lock is
  // then listed as stuck). A lock listed as stuck is only taken when it is free at once.
  bool Lock(HANDLE cancel = nullptr);
  // One wait of at most `ms` (0: only when free now) that neither lists the lock nor says so when
  // it stays busy: for a caller that waits in slices and looks at its work between them. Taking
  // the lock strikes it off the stuck list all the same.
  Taken LockWithin(HANDLE cancel, uint32_t ms);
  // For such a caller whose slices add up to the lock bound: the line Lock writes, and the listing.
  void ReportStuck(unsigned long long waited_ms);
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
  // re-lock leaves it free). Lock waits end early once `cancel` is set. `outer` is taken again
  // within kBusyLockLookMs or left free, so a holder that is stuck with it never stretches the
  // wait past `ms` by more than that.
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

  // Waits until `predicate` holds, the quit flag is set or `ms` have passed in all (kInfinite:
  // no limit). Between looks it sleeps on the condition under the waiter mutex. While that mutex
  // is busy (a process stuck with it) it is waited for in slices of kBusyLockLookMs, with a look
  // at `predicate` after each: the wait keeps to the time asked and what arrives meanwhile is
  // still seen, though no signal reaches it. Slices that add up to the lock bound say so once and
  // list the lock as stuck. `predicate` must be safe to call without the mutex.
  template <typename Predicate>
  WaitResult WaitFor(uint32_t ms, Predicate&& predicate) {
    const ULONGLONG start = ::GetTickCount64();
    const auto left = [&]() -> uint32_t {
      if (ms == kInfinite) return kInfinite;
      const ULONGLONG waited = ::GetTickCount64() - start;
      return waited >= ms ? 0 : static_cast<uint32_t>(ms - waited);
    };
    const auto ended = [&] { return quit_.load() ? WaitResult::kQuit : WaitResult::kTimeout; };
    const uint32_t bound = LockBoundMs().Get();
    ULONGLONG busy_since = 0;  // when the mutex was first found busy in this wait (0: not now)
    bool said_stuck = false;
    bool last_look = false;
    for (;;) {
      const uint32_t slice = std::min({left(), kBusyLockLookMs, bound});
      const ULONGLONG before = ::GetTickCount64();
      const ShmMutex::Taken taken = mutex_.LockWithin(cancel_, slice);
      if (taken == ShmMutex::Taken::kCancelled || taken == ShmMutex::Taken::kFailed) return ended();
      if (taken == ShmMutex::Taken::kBusy) {
        if (busy_since == 0) busy_since = before;
        const ULONGLONG busy = ::GetTickCount64() - busy_since;
        if (!said_stuck && busy >= bound) {
          mutex_.ReportStuck(busy);
          said_stuck = true;
        }
        if (quit_.load()) return WaitResult::kQuit;
        if (predicate()) return WaitResult::kDone;
        if (left() == 0) return WaitResult::kTimeout;
        continue;
      }
      busy_since = 0;
      for (;;) {
        if (quit_.load()) {
          UnlockReporting();
          return WaitResult::kQuit;
        }
        if (predicate()) {
          UnlockReporting();
          return WaitResult::kDone;
        }
        if (last_look || left() == 0) {
          UnlockReporting();
          return WaitResult::kTimeout;
        }
        bool relocked = false;
        if (cond_.Wait(mutex_, left(), cancel_, &relocked)) continue;
        if (!relocked) break;  // busy again, or cancelled: the outer loop tells which
        // Its time ran out, or the wait failed: one more look, then the end.
        last_look = true;
      }
      if (cancel_ && ::WaitForSingleObject(cancel_, 0) == WAIT_OBJECT_0) return ended();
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
