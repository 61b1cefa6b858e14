#pragma once
// A named broadcast channel over shared memory: open, connect as receiver or sender,
// send whole messages of any length and receive them.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include "base/scoped_handle.h"
#include "ipc/shm_memory.h"
#include "ipc/shm_message.h"
#include "ipc/shm_ring.h"
#include "ipc/shm_sync.h"

namespace ipc {

// Bytes a receiving thread keeps in partial (fragmented) messages per channel; beyond it the
// oldest partial messages are dropped (counted as PeerFault::kReassemblyOverflow).
inline constexpr uint64_t kMaxReassemblyBytes = 16ull * 1024 * 1024;

// The diagnostic line of a send that finds no receiver connected.
inline constexpr char kNoReceiverDiag[] = "fail: send, there is no receiver on this connection.\n";

class ShmChannel {
 public:
  ShmChannel();
  ShmChannel(const std::string& name, bool global) : ShmChannel() { Open(name, global); }
  ~ShmChannel() { Close(); }
  ShmChannel(const ShmChannel&) = delete;
  ShmChannel& operator=(const ShmChannel&) = delete;

  // True when the queue segment is mapped; the other parts are checked where they are needed.
  bool Open(const std::string& name, bool global);
  // Whether the channel's queue segment exists. A receiver holds it for as long as it is
  // connected, so a sender that finds none knows, without making the channel, that nobody listens.
  static bool QueueExists(const std::string& name, bool global);
  void Close();
  bool Connect(bool receiver);
  void Disconnect();

  // Time-out 0 never waits: a full queue is overwritten and lagging receivers are dropped.
  bool Send(uint32_t timeout_ms, const void* data, size_t size);
  // Empty when nothing arrived within the time-out (for the whole receive) or on failure. A
  // process stuck with the receive waiter's lock neither shortens nor stretches it: the ring is
  // looked at every kBusyLockLookMs until then.
  ShmMessage Recv(uint32_t timeout_ms);
  // From any thread: ends a receive or a send in progress at once and makes every later one
  // return empty or false; waits on named locks that another process holds are cut short.
  // For good: the handle is only closed afterwards.
  void Interrupt();
  bool interrupted() const { return interrupted_.load(); }
  // Whether a receive can block on the RD waiter (else it would return at once every time).
  bool can_wait() const { return rd_.valid(); }

  const std::string& name() const { return name_; }
  bool global() const { return global_; }
  uint32_t connection_id() const { return connection_id_; }
  uint32_t receiver_bit() const { return bit_; }
  uint32_t read_cursor() const { return cursor_; }
  bool sender() const { return sender_; }
  uint8_t* queue() const { return static_cast<uint8_t*>(queue_.address()); }
  // The mask of connected receivers (0 without a queue segment).
  uint32_t connected() const;

 private:
  struct PushContext {
    uint32_t timeout_ms;
    uint32_t msg_id;
  };
  bool PushSlot(const PushContext& context, int32_t remain, const void* data, size_t length, bool stored,
                int32_t chunk_id);
  std::optional<SlotCopy> PopOrRejoin();
  bool Rejoin();
  bool TakeBit();
  // True while the connection bit is still this handle's: in the mask and carrying its token,
  // and either no write has been claimed a lap past its read cursor, or every slot the ring
  // still keeps waits for the bit (writers in a newer epoch overwrote what it had not read, but
  // nobody struck it off). In that second case `resume` gets the oldest kept slot's cursor.
  // A write a lap past the cursor with a kept slot that does not wait for the bit is the sign
  // of a forced push by any peer, one that writes no token included.
  bool OwnsBit(uint32_t* resume = nullptr) const;
  // Clears this handle's token from its bit's place unless another handle has written its own.
  void DropToken();
  bool IsOwnSend(const SlotCopy& slot);
  std::string ReassemblyKey() const;

  bool open_ = false;
  std::string name_;
  bool global_ = false;
  uint32_t connection_id_ = 0;
  ShmWaiter cc_, wt_, rd_;
  ShmHandle acc_;
  ShmHandle queue_;
  uint32_t bit_ = 0;
  // Struck off by a forced push and no free place found yet: later receives keep trying to join,
  // and wait while every place is taken, until the handle disconnects.
  bool rejoin_ = false;
  uint16_t token_ = 0;
  uint32_t cursor_ = 0;
  bool sender_ = false;
  // Message ids this handle sent and may still meet in the queue. The connection id alone
  // does not tell: processes that took theirs from counters of different namespaces collide.
  std::deque<uint32_t> own_sends_;
  std::atomic<bool> interrupted_{false};
  base::ScopedHandle cancel_;  // set by Interrupt
  // Interrupt comes from another thread: it must not meet the waiters while Open or Close
  // replaces their handles.
  std::recursive_mutex handles_mutex_;
};

}  // namespace ipc
