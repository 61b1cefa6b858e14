#pragma once
// The back-off schedule of every busy-retry loop of the channel, and the spin lock built on it.

#include <chrono>
#include <cstdint>

#include "base/seam.h"

namespace ipc {

// Attempts 0-3 retry at once, 4-15 pause the processor, 16-31 yield the thread,
// and from 32 on every attempt sleeps 1 ms.
class Backoff {
 public:
  void Wait();
  uint32_t attempts() const { return k_; }
  bool sleeping() const { return k_ >= 32; }

 private:
  uint32_t k_ = 0;
};

// How long a spin lock keeps sleeping for a word that stays taken, and a forced push for a slot
// an earlier lap's writer claimed and has not written. Both are held for a few instructions;
// held that long, they belong to a process that died holding them.
base::Seam<std::chrono::milliseconds>& SpinLockPatience();

// Spin lock over a 32-bit word in shared memory: 0 free, 1 held.
struct SpinLock {
  // False when the word stayed taken past the patience: the storage it guards is unusable.
  [[nodiscard]] static bool Lock(uint32_t* word);
  static void Unlock(uint32_t* word);
};

}  // namespace ipc
