#include "ipc/shm_ring.h"

#include <atomic>
#include <bit>
#include <chrono>
#include <cstring>

#include "ipc/backoff.h"
#include "ipc/chunk_storage.h"
#include "ipc/message_limits.h"
#include "ipc/shm_diag.h"

namespace ipc {
namespace {

using namespace queue_layout;

std::atomic_ref<uint64_t> ReadState(uint8_t* slot) {
  return std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(slot + kSlotReadState));
}
std::atomic_ref<uint64_t> Commit(uint8_t* slot) {
  return std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(slot + kSlotCommit));
}
uint32_t Readers(uint64_t state) { return static_cast<uint32_t>(state); }
uint64_t EpochByte(uint64_t value) { return value >> kEpochShift; }
uint64_t NextState(uint64_t old_state, uint32_t readers, uint64_t epoch_word) {
  const uint64_t counter = ((old_state >> kCounterShift) + 1) & kCounterMask;
  return readers | (counter << kCounterShift) | (epoch_word & (uint64_t{0xFF} << kEpochShift));
}
// The value a write for cursor c leaves behind: readable for cursor c.
uint64_t Written(uint32_t c) { return ~static_cast<uint64_t>(c); }
// Released for the write one lap later. Computed in 32 bits so that it still matches the
// writer's 32-bit cursor after the cursor wraps.
uint64_t Released(uint32_t c) { return static_cast<uint32_t>(c + kSlotCount); }

// Whether a commit word frees the slot for the write with cursor c: released by the write one
// lap earlier, as this program computes it or as a peer that does not wrap it at 2^32 does
// (2^32 + c for the cursors just after the wrap).
bool ReleasedForLap(uint64_t commit, uint32_t c) {
  return commit == Released(c - kSlotCount) ||
         commit == static_cast<uint64_t>(static_cast<uint32_t>(c - kSlotCount + 1)) + (kSlotCount - 1);
}
// Whether a commit word is one the slot can hold while the write cursor is at c: never written,
// released for c, or the message of cursor c - 256 still unread (which a push takes over only
// when its listed receivers are gone, struck off or of an older epoch, and frees first: see
// ReleaseUnread). Anything else belongs to another lap: a later one when the cursor read is
// stale (a lap was pushed since), an earlier one while its writer has moved the cursor on and
// not written the slot yet.
bool AtLap(uint64_t commit, uint32_t c) {
  return commit == 0 || ReleasedForLap(commit, c) || commit == Written(c - kSlotCount);
}

// Gives up a claim that will not be written (the epoch changed under it, or another writer moved
// the cursor first): the slot's read state as before it, unless somebody changed it since. Left
// in place, the claim lists every connected receiver while the slot waits for another write, and
// a forced push that reads it then strikes them all off as laggards.
void UndoClaim(uint8_t* slot, uint64_t claimed, uint64_t before) {
  ReadState(slot).compare_exchange_strong(claimed, NextState(claimed, Readers(before), before));
}

// Marks the write for cursor c read by all, only while the slot still holds that write.
bool ReleaseCommit(uint8_t* slot, uint32_t c) {
  uint64_t expected = Written(c);
  return Commit(slot).compare_exchange_strong(expected, Released(c));
}

// Frees a slot whose previous lap's message (cursor c - 256) is still unread, before a claim
// over it: the commit word goes from that write's value to the one its last reader would have
// left. Only the receivers the claimant has found gone (departed, struck off, or of an older
// epoch) were listed for it. False when the commit word moved first (a reader released it, or
// another writer freed it to claim the slot): the claimant reads the slot again. Done first, a
// slot listing connected receivers over the previous lap's message unread always means laggards:
// every claim over such a message has changed the commit word before it lists anyone, so a
// forced push that reads the slot in the middle of another writer's claim sees it in progress
// and waits for it, instead of striking off the receivers that claim lists.
bool ReleaseUnread(uint8_t* slot, uint64_t commit, uint32_t c) {
  if (commit != Written(c - kSlotCount)) return true;
  return Commit(slot).compare_exchange_strong(commit, Released(c - kSlotCount));
}

std::atomic<ShmRing::PopRaceHook> g_pop_race_hook{nullptr};
std::atomic<ShmRing::PushRaceHook> g_push_race_hook{nullptr};
std::atomic<ShmRing::PushRaceHook> g_claim_race_hook{nullptr};

void ClaimRace(uint8_t* segment, uint32_t c) {
  if (ShmRing::PushRaceHook hook = g_claim_race_hook.load(std::memory_order_relaxed)) hook(segment, c);
}

// Reads the cursor a push claims at, and calls the test seam right after.
uint32_t LoadCursor(uint8_t* segment, std::atomic_ref<uint32_t>& cursor) {
  const uint32_t c = cursor.load();
  if (ShmRing::PushRaceHook hook = g_push_race_hook.load(std::memory_order_relaxed)) hook(segment, c);
  return c;
}

// A won claim still needs the cursor: another writer may hold the same slot (it claimed it
// before this one read the read state and had not moved the cursor on yet). Whoever moves the
// cursor from c to c + 1 writes the slot; the other claims again. A compare-and-swap, so the
// cursor never moves back, and a peer that stores it plainly still reads one value.
bool AdvanceCursor(std::atomic_ref<uint32_t>& cursor, uint32_t c) {
  uint32_t expected = c;
  return cursor.compare_exchange_strong(expected, c + 1);
}

// Returns the chunk of the message this slot held before a forced push overwrites it.
// Receivers listed in `laggards` never read it and are gone from the channel.
void ClearMessage(uint8_t* slot, uint32_t laggards) {
  if (slot[kSlotStored] == 0) return;
  int32_t remain = 0;
  std::memcpy(&remain, slot + kSlotRemain, sizeof(remain));
  const int64_t n = static_cast<int64_t>(remain) + static_cast<int64_t>(kPayloadSize);
  if (n <= 0) {
    ShmDiag(DiagStream::kStderr, "[clear_message] invalid msg size: %d\n", static_cast<int>(n));
    return;
  }
  if (static_cast<uint64_t>(n) > kMaxMessageSize) return;  // never a chunk of ours
  int32_t id = 0;
  std::memcpy(&id, slot + kSlotPayload, sizeof(id));
  clear_stored_message(id, static_cast<uint64_t>(n), laggards);
}

void WriteSlot(uint8_t* slot, const SlotWrite& write) {
  std::memcpy(slot + kSlotSender, &write.sender, 4);
  std::memcpy(slot + kSlotMsgId, &write.msg_id, 4);
  std::memcpy(slot + kSlotRemain, &write.remain, 4);
  slot[kSlotStored] = write.stored ? 1 : 0;
  std::memset(slot + kSlotPayload, 0, kPayloadSize);
  if (write.stored) {
    std::memcpy(slot + kSlotPayload, &write.chunk_id, 4);
  } else if (write.data && write.length) {
    std::memcpy(slot + kSlotPayload, write.data, write.length < kPayloadSize ? write.length : kPayloadSize);
  }
}

// The claim loop shared by a plain push and the retry inside a forced push.
//
// A claim is the compare-and-swap on the slot's read state, and it must cover what was checked:
// that the slot is the one of cursor c. The cursor may be stale by the time the slot is read
// (other writers pushed a lap, receivers read it: the read state lists nobody again), so the
// slot's words are read after the cursor, the read state before the commit word, and the
// cursor is read again after both: still c, the read state was read while the slot was at lap
// c (any later claim changes the read state, and the swap then fails), and the commit word
// must show a write of that lap's past.
//
// A forced push retrying here (its own claim fell to another forced push's new epoch) passes the
// receivers it struck off at cursor `struck_at`: a claim of that cursor clears the old message
// for them, since they will never read it and release their part of its chunk.
bool PushLoop(uint8_t* segment, const SlotWrite& write, uint64_t epoch, bool clear_first, uint32_t struck = 0,
              uint32_t struck_at = 0) {
  std::atomic_ref<uint32_t> mask(*ShmRing::ConnectionMask(segment));
  std::atomic_ref<uint32_t> cursor(*ShmRing::WriteCursor(segment));
  std::atomic_ref<uint64_t> epoch_word(*ShmRing::Epoch(segment));
  uint64_t e = epoch;
  Backoff backoff;
  for (;;) {
    const uint32_t cc = mask.load();
    if (cc == 0) return false;
    const uint32_t c = LoadCursor(segment, cursor);
    uint8_t* slot = ShmRing::Slot(segment, c);
    uint64_t rs = ReadState(slot).load();
    const uint64_t commit = Commit(slot).load();
    if (cursor.load() == c) {
      if ((cc & Readers(rs)) != 0 && EpochByte(rs) == EpochByte(e)) return false;
      // Not free for this lap: nobody listed but the last write not released, or a write of
      // an earlier lap not finished.
      if (Readers(rs) == 0 ? commit != 0 && !ReleasedForLap(commit, c) : !AtLap(commit, c)) return false;
      // Over an unread message, the commit word is freed first; the swap on the read state read
      // before it still covers every check (a claim or read since changes it).
      const uint64_t claimed = NextState(rs, cc, e);
      if (ReleaseUnread(slot, commit, c) && ReadState(slot).compare_exchange_strong(rs, claimed)) {
        ClaimRace(segment, c);
        const uint64_t now = epoch_word.load();
        if (now == e && AdvanceCursor(cursor, c)) {
          if (clear_first) ClearMessage(slot, c == struck_at ? struck : 0);
          WriteSlot(slot, write);
          Commit(slot).store(Written(c));
          return true;
        }
        UndoClaim(slot, claimed, rs);
        e = now;
      }
    }
    backoff.Wait();
  }
}

}  // namespace

std::string QueueSegmentName(const std::string& channel) { return "__QU_CONN__64__8__" + channel; }

int32_t SlotCopy::chunk_id() const {
  int32_t id = 0;
  std::memcpy(&id, payload, sizeof(id));
  return id;
}

uint32_t* ShmRing::ConnectionMask(uint8_t* segment) {
  return reinterpret_cast<uint32_t*>(segment + kConnectionMask);
}
uint32_t* ShmRing::WriteCursor(uint8_t* segment) { return reinterpret_cast<uint32_t*>(segment + kWriteCursor); }
uint64_t* ShmRing::Epoch(uint8_t* segment) { return reinterpret_cast<uint64_t*>(segment + kEpoch); }
uint16_t* ShmRing::HolderToken(uint8_t* segment, uint32_t bit) {
  return reinterpret_cast<uint16_t*>(segment + kHolderTokens) + std::countr_zero(bit);
}

uint8_t* ShmRing::Slot(uint8_t* segment, uint32_t cursor) {
  return segment + kSlots + static_cast<size_t>(cursor % kSlotCount) * kSlotSize;
}

bool ShmRing::InitHead(uint8_t* segment) {
  std::atomic_ref<uint8_t> done(segment[kSetupDone]);
  if (done.load() != 0) return true;
  uint32_t* spin = reinterpret_cast<uint32_t*>(segment + kSpinWord);
  if (!SpinLock::Lock(spin)) {
    ShmDiag(DiagStream::kStderr, "fail: init queue head, its spin word stays taken\n");
    return false;
  }
  if (done.load() == 0) {
    std::atomic_ref<uint32_t>(*ConnectionMask(segment)).store(0);
    done.store(1);
  }
  SpinLock::Unlock(spin);  // the spin word itself is the second half of the 8 zeroed bytes
  return true;
}

bool ShmRing::Push(uint8_t* segment, const SlotWrite& write) {
  return PushLoop(segment, write, std::atomic_ref<uint64_t>(*Epoch(segment)).load(), false);
}

bool ShmRing::ForcePush(uint8_t* segment, const SlotWrite& write) {
  std::atomic_ref<uint32_t> mask(*ConnectionMask(segment));
  std::atomic_ref<uint32_t> cursor(*WriteCursor(segment));
  std::atomic_ref<uint64_t> epoch_word(*Epoch(segment));
  constexpr uint64_t kEpochStep = uint64_t{1} << kEpochShift;
  uint64_t e = epoch_word.fetch_add(kEpochStep) + kEpochStep;
  Backoff backoff;
  // Two states of the slot at the cursor are waited for while their owner may still be running,
  // one deadline per cursor value: a write of an earlier lap claimed and not written yet, and a
  // slot whose read state lists connected receivers with no unread message there for them
  // (another writer's claim before its cursor step, or the last reader between its release and
  // the removal of its bit). Past the deadline the owner is taken for dead: an unfinished write
  // is overwritten (whoever waits for it is struck off below), and a claim is taken over with
  // nobody struck off, since nobody has anything unread in the slot.
  uint32_t waiting_at = 0;
  std::chrono::steady_clock::time_point give_up{};
  // The receivers struck off at one cursor value: the slot's stored message is cleared for them
  // by whichever later pass claims it (after the commit word is freed, a failed claim reads the
  // slot again, and they are no longer listed as connected then).
  uint32_t struck = 0;
  uint32_t struck_at = 0;
  auto wait_for = [&](uint32_t c) {
    const auto now = std::chrono::steady_clock::now();
    if (waiting_at != c || give_up == std::chrono::steady_clock::time_point{}) {
      waiting_at = c;
      give_up = now + SpinLockPatience().Get();
    }
    if (now >= give_up) return false;
    backoff.Wait();
    return true;
  };
  for (uint32_t k = 0;; ++k) {
    uint32_t cc = mask.load();
    if (cc == 0) return false;
    // The same proof as a plain push's (see PushLoop): the slot's words read between two reads
    // of the cursor that both show c, the commit word one of lap c.
    const uint32_t c = LoadCursor(segment, cursor);
    uint8_t* slot = Slot(segment, c);
    uint64_t rs = ReadState(slot).load();
    const uint64_t commit = Commit(slot).load();
    if (cursor.load() != c) {
      backoff.Wait();
      continue;
    }
    uint32_t lagging = cc & Readers(rs);
    if (!AtLap(commit, c)) {
      if (wait_for(c)) continue;
      ShmDiag(DiagStream::kStderr, "force_push: slot of cursor %u still unwritten by an earlier lap's writer, taken\n",
              c);
    } else if (lagging != 0 && commit != Written(c - kSlotCount)) {
      // A receiver lags on this slot only while it holds the previous lap's message unread. With
      // the slot never written or released for this lap, the receivers its read state lists are
      // a claim's in progress (they read the last lap and wait for this one), not laggards; a
      // claim over a message its departed receivers left unread has freed the commit word first.
      if (wait_for(c)) continue;
      ShmDiag(DiagStream::kStderr, "force_push: slot of cursor %u still claimed and not written, taken\n", c);
      lagging = 0;
    }
    if (lagging != 0) {
      ShmDiag(DiagStream::kStdout, "force_push: k = %u, cc = %u, rem_cc = %u\n", k, cc, Readers(rs));
      // The dropped receivers' tokens go too, but only those read before their bits left the
      // mask: a receiver that takes such a bit at once has written a token of its own.
      uint16_t tokens[kMaxReceivers] = {};
      for (uint32_t bits = lagging; bits != 0; bits &= bits - 1) {
        tokens[std::countr_zero(bits)] = std::atomic_ref<uint16_t>(*HolderToken(segment, bits & (~bits + 1))).load();
      }
      uint32_t seen = mask.load();
      while (!mask.compare_exchange_weak(seen, seen & ~lagging)) {
      }
      for (uint32_t bits = lagging; bits != 0; bits &= bits - 1) {
        uint16_t expected = tokens[std::countr_zero(bits)];
        if (expected != 0) {
          std::atomic_ref<uint16_t>(*HolderToken(segment, bits & (~bits + 1))).compare_exchange_strong(expected, 0);
        }
      }
      if (struck_at != c) struck = 0;
      struck_at = c;
      struck |= lagging;
      cc = seen & ~lagging;
      if (cc == 0) return false;
    }
    // As in a plain push: an unread message's commit word is freed before the claim.
    const uint64_t claimed = NextState(rs, cc, e);
    if (ReleaseUnread(slot, commit, c) && ReadState(slot).compare_exchange_strong(rs, claimed)) {
      ClaimRace(segment, c);
      if (epoch_word.load() == e) {
        if (AdvanceCursor(cursor, c)) {
          ClearMessage(slot, struck_at == c ? struck : 0);
          WriteSlot(slot, write);
          Commit(slot).store(Written(c));
          return true;
        }
        UndoClaim(slot, claimed, rs);
      } else {
        UndoClaim(slot, claimed, rs);
        if (PushLoop(segment, write, epoch_word.load(), true, struck, struck_at)) return true;
        e = epoch_word.fetch_add(kEpochStep) + kEpochStep;
      }
    }
    backoff.Wait();
  }
}

bool ShmRing::Overrun(uint8_t* segment, uint32_t cursor) {
  // A writer sets the cursor past a slot before it writes the slot (and before its commit word
  // changes), so this tells as soon as the slot is claimed. Wrapping arithmetic: the write
  // cursor is never behind a reader's cursor.
  return std::atomic_ref<uint32_t>(*WriteCursor(segment)).load() - cursor > kSlotCount;
}

std::optional<uint32_t> ShmRing::OldestWaitingFor(uint8_t* segment, uint32_t bit) {
  const uint32_t end = std::atomic_ref<uint32_t>(*WriteCursor(segment)).load();
  const uint32_t oldest = end - kSlotCount;
  for (uint32_t c = oldest; c != end; ++c) {
    if ((Readers(ReadState(Slot(segment, c)).load()) & bit) == 0) return std::nullopt;
  }
  return oldest;
}

void ShmRing::SetPopRaceHook(PopRaceHook hook) { g_pop_race_hook.store(hook); }
void ShmRing::SetPushRaceHook(PushRaceHook hook) { g_push_race_hook.store(hook); }
void ShmRing::SetClaimRaceHook(PushRaceHook hook) { g_claim_race_hook.store(hook); }

std::optional<SlotCopy> ShmRing::Pop(uint8_t* segment, uint32_t bit, uint32_t* cursor) {
  uint8_t* slot = Slot(segment, *cursor);
  if (Commit(slot).load() != Written(*cursor)) return std::nullopt;
  const uint32_t taken = *cursor;
  SlotCopy copy;
  std::memcpy(&copy, slot, sizeof(copy));
  // A forced push may have claimed the slot a lap later while it was copied: the copy may be
  // torn, and the read state is the new write's, not this receiver's to change.
  std::atomic_thread_fence(std::memory_order_acquire);
  if (Overrun(segment, taken)) return std::nullopt;
  *cursor = taken + 1;
  // The copy is whole, but from here on a writer a lap ahead may claim the slot at any moment
  // (a forced push, or a plain push in a newer epoch) and write the next lap's message. So the
  // slot is changed only through what this pop saw: the commit word by a compare-and-swap from
  // this write's value, the read state by one on the state read, and neither once the slot
  // shows a later claim; a plain store could mark the next lap's message read before anyone
  // read it. A claim of a slot that still lists a connected receiver starts a new epoch (a
  // plain push takes such a slot only from an older one), so a read state of another epoch
  // byte is a later claim's even before its writer has moved the cursor.
  uint64_t rs = ReadState(slot).load();
  const uint64_t epoch = EpochByte(rs);
  bool released = false;
  Backoff backoff;
  for (;;) {
    if (PopRaceHook hook = g_pop_race_hook.load(std::memory_order_relaxed)) hook(segment, taken);
    if (Overrun(segment, taken) || EpochByte(rs) != epoch) return copy;
    if ((Readers(rs) & bit) == 0) {
      // Not listed (it joined while this write was being claimed): nothing of the state is its.
      if (Readers(rs) == 0 && !released) ReleaseCommit(slot, taken);
      return copy;
    }
    const uint32_t readers = Readers(rs) & ~bit;
    if (readers == 0 && !released) {
      // The last reader frees the slot before it leaves the read state, as every peer does.
      if (!ReleaseCommit(slot, taken)) return copy;  // already written for a later lap
      released = true;
    }
    if (ReadState(slot).compare_exchange_strong(rs, NextState(rs, readers, rs))) return copy;
    backoff.Wait();
    rs = ReadState(slot).load();
  }
}

}  // namespace ipc
