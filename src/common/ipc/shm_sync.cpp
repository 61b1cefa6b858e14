#include "ipc/shm_sync.h"

#include <atomic>

#include "base/object_security.h"
#include "base/system_helpers.h"
#include "ipc/shm_diag.h"
#include "log/logger.h"

namespace ipc {

base::Seam<uint32_t>& LockBoundMs() {
  static auto* bound = new base::Seam<uint32_t>(kLockBoundMs);
  return *bound;
}

bool ShmMutex::Open(const std::string& name) {
  Close();
  base::SharedObjectSecurity security(base::SharedObjectKind::kMutex);
  handle_.reset(::CreateMutexExW(security.get(), Utf8ToWide(name).c_str(), 0,
                                 base::SharedObjectPeerAccess(base::SharedObjectKind::kMutex)));
  if (!handle_) {
    ShmDiag(DiagStream::kStderr, "fail CreateMutex[%lu]: %s\n", ::GetLastError(), name.c_str());
    return false;
  }
  name_ = name;
  return true;
}

void ShmMutex::Close() { handle_.reset(); }

StuckLocks& StuckLocks::Instance() {
  static auto* locks = new StuckLocks;  // never destroyed: handles may lock while the process ends
  return *locks;
}

bool StuckLocks::Listed(const std::string& name) const {
  if (count_.load() == 0) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  return names_.contains(name);
}

void StuckLocks::List(const std::string& name, unsigned long long waited_ms) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!names_.insert(name).second) return;
    count_.store(names_.size());
  }
  ShmDiag(DiagStream::kStderr, "fail: lock %s not taken within %llu ms: its holder is stuck, wait given up\n",
          name.c_str(), waited_ms);
  LOG("ipc: lock {} not taken within {} ms: its holder is stuck, wait given up; until it is taken again, "
      "this process takes it only when it is free at once",
      name, waited_ms);
}

void StuckLocks::StrikeOff(const std::string& name) {
  if (count_.load() == 0) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (names_.erase(name) == 0) return;
    count_.store(names_.size());
  }
  ShmDiag(DiagStream::kStdout, "lock %s taken again: its holder let it go\n", name.c_str());
  LOG("ipc: lock {} taken again: its holder let it go", name);
}

ShmMutex::Taken ShmMutex::LockWithin(HANDLE cancel, uint32_t ms) {
  // One bound for the whole attempt, the take-overs of abandoned owners included.
  const ULONGLONG start = ::GetTickCount64();
  for (;;) {
    const ULONGLONG waited = ::GetTickCount64() - start;
    const DWORD left = waited >= ms ? 0 : static_cast<DWORD>(ms - waited);
    DWORD result = 0;
    if (cancel) {
      const HANDLE both[2] = {handle_.get(), cancel};
      result = ::WaitForMultipleObjects(2, both, FALSE, left);
      if (result == WAIT_OBJECT_0 + 1) {
        // Ended by its owner (a shutdown): still say what was waited for, so that a log that shows
        // a slow start or end names the lock behind it.
        LOG("ipc: lock {} not taken: the wait was ended by its owner after {} ms", name_,
            static_cast<unsigned long long>(::GetTickCount64() - start));
        return Taken::kCancelled;  // the mutex is not ours
      }
    } else {
      result = ::WaitForSingleObject(handle_.get(), left);
    }
    if (result == WAIT_OBJECT_0) {
      StuckLocks::Instance().StrikeOff(name_);
      return Taken::kYes;
    }
    if (result == WAIT_ABANDONED) {
      ShmDiag(DiagStream::kStdout, "fail WaitForSingleObject[%lu]: WAIT_ABANDONED, try again.\n", ::GetLastError());
      if (!::ReleaseMutex(handle_.get())) {
        ShmDiag(DiagStream::kStderr, "fail ReleaseMutex[%lu]\n", ::GetLastError());
        return Taken::kFailed;
      }
      continue;
    }
    if (result == WAIT_TIMEOUT) return Taken::kBusy;
    ShmDiag(DiagStream::kStderr, "fail WaitForSingleObject[%lu]: 0x%08X\n", ::GetLastError(),
            static_cast<unsigned>(result));
    return Taken::kFailed;
  }
}

void ShmMutex::ReportStuck(unsigned long long waited_ms) { StuckLocks::Instance().List(name_, waited_ms); }

bool ShmMutex::Lock(HANDLE cancel) {
  // A lock this process already found stuck costs only a look, so that a stuck holder costs its
  // bound once, not every send (senders open a handle per message, and a send signals twice).
  if (StuckLocks::Instance().Listed(name_)) return LockWithin(cancel, 0) == Taken::kYes;
  const ULONGLONG start = ::GetTickCount64();
  const Taken taken = LockWithin(cancel, LockBoundMs().Get());
  if (taken == Taken::kBusy) ReportStuck(::GetTickCount64() - start);
  return taken == Taken::kYes;
}

bool ShmMutex::Unlock() {
  if (!::ReleaseMutex(handle_.get())) {
    ShmDiag(DiagStream::kStderr, "fail ReleaseMutex[%lu]\n", ::GetLastError());
    return false;
  }
  return true;
}

bool ShmSemaphore::Open(const std::string& name) {
  Close();
  base::SharedObjectSecurity security(base::SharedObjectKind::kSemaphore);
  handle_.reset(::CreateSemaphoreExW(security.get(), 0, 2147483647, Utf8ToWide(name).c_str(), 0,
                                     base::SharedObjectPeerAccess(base::SharedObjectKind::kSemaphore)));
  if (!handle_) {
    ShmDiag(DiagStream::kStderr, "fail CreateSemaphore[%lu]: %s\n", ::GetLastError(), name.c_str());
    return false;
  }
  return true;
}

void ShmSemaphore::Close() { handle_.reset(); }

bool ShmSemaphore::Post(uint32_t count) {
  if (!::ReleaseSemaphore(handle_.get(), static_cast<LONG>(count), nullptr)) {
    ShmDiag(DiagStream::kStderr, "fail ReleaseSemaphore[%lu]\n", ::GetLastError());
    return false;
  }
  return true;
}

bool ShmCondition::Open(const std::string& name, bool global) {
  Close();
  const std::string prefix = NamespacePrefix(global);
  if (sem_.Open(prefix + "_cond_sem_" + name) && lock_.Open(prefix + "_cond_lock_" + name) &&
      count_.Acquire("_cond_shm_" + name, sizeof(int32_t), global)) {
    return true;
  }
  sem_.Close();
  lock_.Close();
  count_.Release();
  return false;
}

void ShmCondition::Close() {
  if (!valid()) return;
  sem_.Close();
  lock_.Close();
  count_.Release();
}

bool ShmCondition::Wait(ShmMutex& outer, uint32_t ms, HANDLE cancel, bool* relocked_out) {
  if (relocked_out) *relocked_out = true;  // not released at all on the early return
  if (!valid()) return false;
  std::atomic_ref<int32_t> count(*count_word());
  if (lock_.Lock(cancel)) {
    const int32_t now = count.load();
    count.store(now < 0 ? 1 : now + 1);
    lock_.Unlock();
  }
  const DWORD result = ::SignalObjectAndWait(outer.handle(), sem_.handle(), ms, FALSE);
  // Taken again within one look only: a process that took it while this one slept may be stuck
  // with it, and a wait of the lock's bound here would outlast the time its caller asked for.
  // Not relocked, the caller waits for it in slices and looks at its work between them.
  const bool relocked = outer.LockWithin(cancel, kBusyLockLookMs) == ShmMutex::Taken::kYes;
  if (relocked_out) *relocked_out = relocked;
  if (result != WAIT_OBJECT_0) {
    // A cancelled lock leaves the count one high: a later broadcast posts once too often,
    // which costs one waiter a spurious wake-up and nothing else.
    if (lock_.Lock(cancel)) {
      count.fetch_sub(1);
      lock_.Unlock();
    }
  }
  return result == WAIT_OBJECT_0 && relocked;
}

bool ShmCondition::Broadcast(HANDLE cancel) {
  if (!valid() || !lock_.Lock(cancel)) return false;
  std::atomic_ref<int32_t> count(*count_word());
  bool posted = true;
  const int32_t waiting = count.load();
  if (waiting >= 1) {
    posted = sem_.Post(static_cast<uint32_t>(waiting));
    count.store(0);
  }
  return lock_.Unlock() && posted;
}

bool ShmWaiter::Open(const std::string& base, bool global) {
  quit_.store(false);
  if (!cond_.Open("_waiter_cond_" + base, global)) return false;
  if (!mutex_.Open("_waiter_lock_" + base)) {
    cond_.Close();
    return false;
  }
  return true;
}

void ShmWaiter::Close() {
  cond_.Close();
  mutex_.Close();
}

bool ShmWaiter::Broadcast() {
  if (mutex_.valid()) {
    if (mutex_.Lock(cancel_)) {
      UnlockReporting();
    } else if (!cancel_ || ::WaitForSingleObject(cancel_, 0) != WAIT_OBJECT_0) {
      // Its holder is stuck (the lock said so once and listed it; later broadcasts only look):
      // a broadcast only wakes waiters, so it is skipped rather than waited for a second time on
      // the condition's lock. Receivers waiting meanwhile look at the ring on their own.
      return false;
    }
  }
  return cond_.Broadcast(cancel_);
}

void ShmWaiter::UnlockReporting() { mutex_.Unlock(); }

}  // namespace ipc
