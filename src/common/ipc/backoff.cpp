/*
 * Implements the back-off schedule, and a spin lock over a shared 32-bit word that gives up after
 * a patience period.
 */
#include "ipc/backoff.h"

#include <windows.h>

#include <atomic>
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
    // Returns before counting, so the count stays at 32 and sleeping() stays true.
    return;
  }
  ++k_;
}

base::Seam<std::chrono::milliseconds>& SpinLockPatience() {
  // Allocated and never freed, so it stays usable during static destruction.
  static auto* patience = new base::Seam<std::chrono::milliseconds>(std::chrono::milliseconds(2000));
  return *patience;
}

bool SpinLock::Lock(uint32_t* word) {
  std::atomic_ref<uint32_t> ref(*word);
  Backoff backoff;
  // A zero time point means no deadline yet. The deadline is set at the first sleeping attempt, so
  // patience (2000 ms by default) counts from there.
  std::chrono::steady_clock::time_point give_up{};
  while (ref.exchange(1, std::memory_order_acquire) != 0) {
    if (backoff.sleeping()) {
      const auto now = std::chrono::steady_clock::now();
      if (give_up == std::chrono::steady_clock::time_point{}) {
        give_up = now + SpinLockPatience().Get();
      } else if (now >= give_up) {
        return false;
      }
    }
    backoff.Wait();
  }
  return true;
}

void SpinLock::Unlock(uint32_t* word) {
  std::atomic_ref<uint32_t> ref(*word);
  // The release store pairs with the acquire exchange, so the next holder sees this holder's
  // writes.
  ref.store(0, std::memory_order_release);
}

}  // namespace ipc
