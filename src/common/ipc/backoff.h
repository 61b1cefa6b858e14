#pragma once
// The back-off schedule of every busy-retry loop of the channel, and the spin lock built on it.

#include <cstdint>

namespace ipc {

// Attempts 0-3 retry at once, 4-15 pause the processor, 16-31 yield the thread,
// and from 32 on every attempt sleeps 1 ms.
class Backoff {
 public:
  void Wait();
  uint32_t attempts() const { return k_; }

 private:
  uint32_t k_ = 0;
};

// Spin lock over a 32-bit word in shared memory: 0 free, 1 held.
struct SpinLock {
  static void Lock(uint32_t* word);
  static void Unlock(uint32_t* word);
};

}  // namespace ipc
