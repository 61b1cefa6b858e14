#include "ipc/backoff.h"

#include <windows.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace ipc {

void Backoff::Wait() {
  if (k_ < 4) {
    // retry at once
  } else if (k_ < 16) {
    YieldProcessor();
  } else if (k_ < 32) {
    ::SwitchToThread();
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return;
  }
  ++k_;
}

void SpinLock::Lock(uint32_t* word) {
  std::atomic_ref<uint32_t> ref(*word);
  Backoff backoff;
  while (ref.exchange(1, std::memory_order_acquire) != 0) backoff.Wait();
}

void SpinLock::Unlock(uint32_t* word) {
  std::atomic_ref<uint32_t> ref(*word);
  ref.store(0, std::memory_order_release);
}

}  // namespace ipc
