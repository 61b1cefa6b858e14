#include "ipc/shm_sync.h"

#include <atomic>

#include "base/system_helpers.h"
#include "ipc/shm_diag.h"

namespace ipc {

bool ShmMutex::Open(const std::string& name) {
  Close();
  handle_ = ::CreateMutexW(GetNullDaclSecurityAttributes(), FALSE, Utf8ToWide(name).c_str());
  if (!handle_) {
    ShmDiag(DiagStream::kStderr, "fail CreateMutex[%lu]: %s\n", ::GetLastError(), name.c_str());
    return false;
  }
  return true;
}

void ShmMutex::Close() {
  if (handle_) ::CloseHandle(handle_);
  handle_ = nullptr;
}

bool ShmMutex::Lock() {
  for (;;) {
    const DWORD result = ::WaitForSingleObject(handle_, INFINITE);
    if (result == WAIT_OBJECT_0) return true;
    if (result == WAIT_ABANDONED) {
      ShmDiag(DiagStream::kStdout, "fail WaitForSingleObject[%lu]: WAIT_ABANDONED, try again.\n", ::GetLastError());
      if (!::ReleaseMutex(handle_)) {
        ShmDiag(DiagStream::kStderr, "fail ReleaseMutex[%lu]\n", ::GetLastError());
        return false;
      }
      continue;
    }
    if (result == WAIT_TIMEOUT) return false;
    ShmDiag(DiagStream::kStderr, "fail WaitForSingleObject[%lu]: 0x%08X\n", ::GetLastError(),
            static_cast<unsigned>(result));
    return false;
  }
}

bool ShmMutex::Unlock() {
  if (!::ReleaseMutex(handle_)) {
    ShmDiag(DiagStream::kStderr, "fail ReleaseMutex[%lu]\n", ::GetLastError());
    return false;
  }
  return true;
}

bool ShmSemaphore::Open(const std::string& name) {
  Close();
  handle_ = ::CreateSemaphoreW(GetNullDaclSecurityAttributes(), 0, 2147483647, Utf8ToWide(name).c_str());
  if (!handle_) {
    ShmDiag(DiagStream::kStderr, "fail CreateSemaphore[%lu]: %s\n", ::GetLastError(), name.c_str());
    return false;
  }
  return true;
}

void ShmSemaphore::Close() {
  if (handle_) ::CloseHandle(handle_);
  handle_ = nullptr;
}

bool ShmSemaphore::Post(uint32_t count) {
  if (!::ReleaseSemaphore(handle_, static_cast<LONG>(count), nullptr)) {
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

bool ShmCondition::Wait(ShmMutex& outer, uint32_t ms) {
  if (!valid()) return false;
  std::atomic_ref<int32_t> count(*count_word());
  if (lock_.Lock()) {
    const int32_t now = count.load();
    count.store(now < 0 ? 1 : now + 1);
    lock_.Unlock();
  }
  const DWORD result = ::SignalObjectAndWait(outer.handle(), sem_.handle(), ms, FALSE);
  const bool relocked = outer.Lock();
  if (result != WAIT_OBJECT_0) {
    if (lock_.Lock()) {
      count.fetch_sub(1);
      lock_.Unlock();
    }
  }
  return result == WAIT_OBJECT_0 && relocked;
}

bool ShmCondition::Broadcast() {
  if (!valid() || !lock_.Lock()) return false;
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
  if (mutex_.valid() && mutex_.Lock()) UnlockReporting();
  return cond_.Broadcast();
}

void ShmWaiter::UnlockReporting() { mutex_.Unlock(); }

}  // namespace ipc
