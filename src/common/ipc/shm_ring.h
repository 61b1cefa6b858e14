#pragma once
// The queue segment of a channel: 256 slots of 64 payload bytes read by up to 32 receivers.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace ipc {

inline constexpr uint32_t kSlotCount = 256;
inline constexpr size_t kPayloadSize = 64;
inline constexpr uint32_t kMaxReceivers = 32;
inline constexpr size_t kQueueSegmentSize = 24832;

namespace queue_layout {
inline constexpr size_t kConnectionMask = 0;
inline constexpr size_t kSpinWord = 4;
inline constexpr size_t kSetupDone = 8;
inline constexpr size_t kWriteCursor = 64;
inline constexpr size_t kEpoch = 128;
inline constexpr size_t kSlots = 192;
inline constexpr size_t kSlotSize = 96;
// In the head's unused tail: per receiver bit, a 16-bit token of the handle that holds it
// (0 = none known). Only this program writes it; the other fields' layout is unchanged.
inline constexpr size_t kHolderTokens = 24768;

inline constexpr size_t kSlotSender = 0;
inline constexpr size_t kSlotMsgId = 4;
inline constexpr size_t kSlotRemain = 8;
inline constexpr size_t kSlotStored = 12;
inline constexpr size_t kSlotPayload = 16;
inline constexpr size_t kSlotReadState = 80;
inline constexpr size_t kSlotCommit = 88;
inline constexpr size_t kSlotCopySize = 80;  // header and payload, what a pop hands out

inline constexpr int kEpochShift = 56;
inline constexpr int kCounterShift = 32;
inline constexpr uint64_t kCounterMask = 0xFFFFFFull;
}  // namespace queue_layout

// "__QU_CONN__64__8__<channel>"
std::string QueueSegmentName(const std::string& channel);

// Bytes 0-79 of a slot as a pop copies them.
struct SlotCopy {
  uint32_t sender = 0;
  uint32_t msg_id = 0;
  int32_t remain = 0;
  uint8_t stored = 0;
  uint8_t padding[3] = {};
  uint8_t payload[kPayloadSize] = {};

  int32_t chunk_id() const;
};
static_assert(sizeof(SlotCopy) == queue_layout::kSlotCopySize);

// What a push writes into a slot.
struct SlotWrite {
  uint32_t sender = 0;
  uint32_t msg_id = 0;
  int32_t remain = 0;
  bool stored = false;
  const void* data = nullptr;  // copied, at most 64 bytes
  size_t length = 0;
  int32_t chunk_id = 0;
};

struct ShmRing {
  // False when the set-up lock stays taken (its holder died): the segment is unusable.
  static bool InitHead(uint8_t* segment);
  static bool Push(uint8_t* segment, const SlotWrite& write);
  static bool ForcePush(uint8_t* segment, const SlotWrite& write);
  static std::optional<SlotCopy> Pop(uint8_t* segment, uint32_t bit, uint32_t* cursor);
  // Whether a write has been claimed for the slot at `cursor` a lap (or more) later: what that
  // slot held for the cursor is gone. A receiver at it was struck off by a forced push, whoever
  // pushed (peers that write no holder token included), or, still connected, had its unread
  // slots of an older epoch overwritten after another receiver's forced push.
  static bool Overrun(uint8_t* segment, uint32_t cursor);
  // For a receiver found overrun: the cursor of the oldest slot the ring still keeps, when every
  // kept slot still waits for `bit`. Then each of those writes counted the receiver in and nobody
  // has read one under its bit: no forced push struck it off and no other receiver holds the bit,
  // so the place is still its own. Nothing otherwise.
  static std::optional<uint32_t> OldestWaitingFor(uint8_t* segment, uint32_t bit);

  // Test seam: called inside a pop between reading the slot's read state and changing the slot,
  // the moment a writer a lap ahead may claim the slot. A plain function pointer, not a
  // base::Seam: pops run on every receiving thread and must take no lock.
  using PopRaceHook = void (*)(uint8_t* segment, uint32_t cursor);
  static void SetPopRaceHook(PopRaceHook hook);
  // Test seam: called inside both pushes right after they read the write cursor, before they
  // read the slot's words; other writers may push a whole lap (and receivers read it) there.
  using PushRaceHook = void (*)(uint8_t* segment, uint32_t cursor);
  static void SetPushRaceHook(PushRaceHook hook);
  // Test seam: called inside both pushes right after a won claim, before the cursor step: the
  // slot lists the claim's receivers while the cursor still shows it to other writers.
  static void SetClaimRaceHook(PushRaceHook hook);

  static uint32_t* ConnectionMask(uint8_t* segment);
  static uint32_t* WriteCursor(uint8_t* segment);
  static uint64_t* Epoch(uint8_t* segment);
  static uint8_t* Slot(uint8_t* segment, uint32_t cursor);
  // The holder token of the receiver with connection bit `bit` (a single set bit).
  static uint16_t* HolderToken(uint8_t* segment, uint32_t bit);
};

}  // namespace ipc
