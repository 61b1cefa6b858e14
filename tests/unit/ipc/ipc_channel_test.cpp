// Sending and receiving on one channel inside one process, including slots forged the way a
// broken or hostile peer could write them.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "base/system_helpers.h"
#include "ipc/backoff.h"
#include "ipc/chunk_storage.h"
#include "ipc/message_limits.h"
#include "ipc/sent_chunks.h"
#include "ipc/shm_channel.h"
#include "ipc_test_support.h"
#include "peer_pattern.h"

namespace {

using ipc::ShmChannel;
using ipc::ShmMessage;
using ipc::ShmRing;
using ipc::SlotWrite;

int32_t RemainAt(ShmChannel& channel, uint32_t cursor) {
  int32_t remain;
  std::memcpy(&remain, ShmRing::Slot(channel.queue(), cursor) + ipc::queue_layout::kSlotRemain, 4);
  return remain;
}
uint32_t WriteCursor(ShmChannel& channel) { return *ShmRing::WriteCursor(channel.queue()); }

// Forges one slot as another process would write it.
bool Forge(ShmChannel& channel, uint32_t sender, uint32_t msg_id, int32_t remain, const void* data, size_t length,
           bool stored = false, int32_t chunk = 0) {
  SlotWrite write;
  write.sender = sender;
  write.msg_id = msg_id;
  write.remain = remain;
  write.data = data;
  write.length = length;
  write.stored = stored;
  write.chunk_id = chunk;
  return ShmRing::Push(channel.queue(), write);
}

// Holds every free chunk of the class of n until released, so large messages go as fragments.
class ExhaustedClass {
 public:
  explicit ExhaustedClass(uint64_t n) : n_(n) {
    for (;;) {
      ipc::ChunkRef chunk = ipc::acquire_storage(n, 1);
      if (!chunk.data) break;
      ids_.push_back(chunk.id);
    }
  }
  ~ExhaustedClass() {
    for (int32_t id : ids_) ipc::release_storage(id, n_);
  }

 private:
  uint64_t n_;
  std::vector<int32_t> ids_;
};

class Channel : public ::testing::Test {
 protected:
  void SetUp() override {
    name_ = ipc_test::UniqueName("ch");
    ASSERT_TRUE(receiver_.Open(name_, false));
    ASSERT_TRUE(receiver_.Connect(true));
    ASSERT_TRUE(sender_.Open(name_, false));
    ASSERT_TRUE(sender_.Connect(false));
  }
  std::string name_;
  ShmChannel receiver_, sender_;
};

TEST_F(Channel, MessagesOfEverySizeArriveIntact) {
  struct Case {
    size_t size;
    bool stored;
  };
  for (const Case& c : {Case{1, false}, Case{63, false}, Case{64, false}, Case{65, true}, Case{1016, true},
                        Case{1017, true}, Case{64 * 1024, true}, Case{1024 * 1024, true}}) {
    const std::vector<uint8_t> bytes = ipc_peer::Pattern(c.size, static_cast<uint32_t>(c.size));
    ASSERT_TRUE(sender_.Send(0, bytes.data(), bytes.size())) << c.size;
    ShmMessage message = receiver_.Recv(0);
    EXPECT_EQ(message.stored(), c.stored) << c.size;
    EXPECT_EQ(message.CopyBytes(), bytes) << c.size;
  }
  // One slot each: remain 0 for 64 bytes, -63 for one byte.
  const uint32_t at = WriteCursor(sender_);
  ASSERT_TRUE(sender_.Send(0, "abc", 1));
  ASSERT_TRUE(sender_.Send(0, ipc_peer::Pattern(64, 0).data(), 64));
  EXPECT_EQ(RemainAt(sender_, at), -63);
  EXPECT_EQ(RemainAt(sender_, at + 1), 0);
  EXPECT_EQ(WriteCursor(sender_), at + 2);
}

TEST_F(Channel, LongMessagesGoAsFragmentsWhenNoChunkIsFree) {
  ExhaustedClass full(65);
  struct Case {
    size_t size;
    std::vector<int32_t> remains;
  };
  for (const Case& c : {Case{65, {1, -63}}, Case{128, {64, 0}}, Case{1000, {}}}) {
    const std::vector<uint8_t> bytes = ipc_peer::Pattern(c.size, 7);
    const uint32_t at = WriteCursor(sender_);
    ASSERT_TRUE(sender_.Send(0, bytes.data(), bytes.size()));
    for (size_t i = 0; i < c.remains.size(); ++i) EXPECT_EQ(RemainAt(sender_, at + i), c.remains[i]) << c.size;
    ShmMessage message = receiver_.Recv(0);
    EXPECT_FALSE(message.stored());
    EXPECT_EQ(message.CopyBytes(), bytes) << c.size;
  }
}

TEST_F(Channel, OwnMessagesAreSkippedButNotAPeersThatSharesTheConnectionId) {
  ASSERT_TRUE(receiver_.Send(0, "mine", 4));
  EXPECT_TRUE(receiver_.Recv(0).empty());
  // A process that counted its connection ids in the other namespace can hold ours;
  // its message must still arrive.
  ASSERT_TRUE(Forge(receiver_, receiver_.connection_id(), 0x7FFFFFF0u, -60, "peer", 4));
  ShmMessage message = receiver_.Recv(0);
  EXPECT_EQ(message.CopyText(), "peer");
}

TEST_F(Channel, ReceiverThatJoinsLateSeesOnlyNewMessages) {
  ASSERT_TRUE(sender_.Send(0, "old", 3));
  ShmChannel late(name_, false);
  ASSERT_TRUE(late.Connect(true));
  EXPECT_TRUE(late.Recv(0).empty());
  ASSERT_TRUE(sender_.Send(0, "new", 3));
  EXPECT_EQ(late.Recv(0).CopyText(), "new");
  EXPECT_EQ(receiver_.Recv(0).CopyText(), "old");
}

TEST_F(Channel, FullQueueRefusesPlainPushAndForcingDropsEveryLaggard) {
  ipc_test::DiagCapture diag;
  for (uint32_t i = 0; i < ipc::kSlotCount; ++i) ASSERT_TRUE(Forge(sender_, 1, i, -63, "x", 1)) << i;
  EXPECT_FALSE(Forge(sender_, 1, 999, -63, "x", 1));
  SlotWrite write;
  write.remain = -63;
  write.data = "y";
  write.length = 1;
  EXPECT_FALSE(ShmRing::ForcePush(sender_.queue(), write));  // the only receiver lags
  EXPECT_EQ(sender_.connected(), 0u);
  EXPECT_EQ(diag.Count("force_push: k = 0, cc = 1, rem_cc = 1\n"), 1u);
  EXPECT_EQ(diag.Lines(ipc::DiagStream::kStdout).size(), 1u);
  EXPECT_FALSE(sender_.Send(0, "z", 1));
  EXPECT_EQ(diag.Count("fail: send, there is no receiver on this connection.\n"), 1u);
}

TEST_F(Channel, FloodDropsOnlyTheLaggardWhichRejoinsOnItsNextEmptyReceive) {
  ShmChannel lagging(name_, false);
  ASSERT_TRUE(lagging.Connect(true));
  ipc_test::DiagCapture diag;
  for (uint32_t i = 0; i < 300; ++i) {
    const std::vector<uint8_t> bytes = ipc_peer::Pattern(10, i);
    ASSERT_TRUE(sender_.Send(0, bytes.data(), bytes.size()));
    ASSERT_EQ(receiver_.Recv(0).CopyBytes(), bytes) << i;
  }
  EXPECT_EQ(sender_.connected(), receiver_.receiver_bit());
  EXPECT_EQ(diag.Count("force_push: k = 0, cc = 3, rem_cc = 2\n"), 1u);

  EXPECT_TRUE(lagging.Recv(0).empty());  // finds itself dropped and connects again
  EXPECT_NE(lagging.receiver_bit(), 0u);
  EXPECT_NE(sender_.connected() & lagging.receiver_bit(), 0u);
  ASSERT_TRUE(sender_.Send(0, "again", 5));
  EXPECT_EQ(lagging.Recv(0).CopyText(), "again");
  EXPECT_EQ(receiver_.Recv(0).CopyText(), "again");
}

// A laggard struck off while every other place is taken: its receives wait their time-out
// instead of returning at once, and the receive under way when a place frees joins on it and
// reads what comes next.
TEST_F(Channel, DroppedReceiverWithNoFreePlaceWaitsAndJoinsOnceOneFrees) {
  ShmChannel lagging(name_, false);
  ASSERT_TRUE(lagging.Connect(true));
  for (uint32_t i = 0; i < 300; ++i) {
    ASSERT_TRUE(sender_.Send(0, "f", 1));
    ASSERT_EQ(receiver_.Recv(0).size(), 1u) << i;
  }
  ASSERT_EQ(sender_.connected(), receiver_.receiver_bit());
  std::vector<std::unique_ptr<ShmChannel>> others;
  for (int i = 0; i < 31; ++i) {
    others.push_back(std::make_unique<ShmChannel>(name_, false));
    ASSERT_TRUE(others.back()->Connect(true)) << i;
  }
  ASSERT_EQ(sender_.connected(), 0xFFFFFFFFu);

  ipc_test::DiagCapture diag;
  constexpr uint32_t kWaitMs = 200;
  for (int i = 0; i < 3; ++i) {
    const ULONGLONG start = ::GetTickCount64();
    EXPECT_TRUE(lagging.Recv(kWaitMs).empty());
    EXPECT_GE(::GetTickCount64() - start, kWaitMs - 20) << "receive " << i << " returned before its time-out";
    EXPECT_EQ(lagging.receiver_bit(), 0u);
  }
  EXPECT_EQ(diag.Count("recv: no receiver place is free on "), 1u);

  const uint32_t freed = others[7]->receiver_bit();
  auto heard = std::async(std::launch::async, [&] { return lagging.Recv(10000).CopyText(); });
  ::Sleep(50);
  others[7]->Disconnect();
  // What is sent before the waiting receive has joined is not for it: send until it has heard
  // one (fewer than a queue's worth, so nobody is forced off).
  for (int i = 0; i < 200 && heard.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready; ++i) {
    ASSERT_TRUE(sender_.Send(0, "again", 5));
  }
  EXPECT_EQ(heard.get(), "again");
  EXPECT_EQ(lagging.receiver_bit(), freed);
}

TEST_F(Channel, DroppedReceiversWhoseBitsWereRetakenRejoinAndLeaveTheNewHoldersBits) {
  ShmChannel first(name_, false), second(name_, false);
  ASSERT_TRUE(first.Connect(true));
  ASSERT_TRUE(second.Connect(true));
  for (uint32_t i = 0; i < 300; ++i) {
    ASSERT_TRUE(sender_.Send(0, "f", 1));
    ASSERT_EQ(receiver_.Recv(0).size(), 1u) << i;
  }
  ASSERT_EQ(sender_.connected(), receiver_.receiver_bit());  // both laggards dropped
  // Newcomers take the freed bits before the dropped handles notice.
  ShmChannel newcomer1(name_, false), newcomer2(name_, false);
  ASSERT_TRUE(newcomer1.Connect(true));
  ASSERT_TRUE(newcomer2.Connect(true));
  ASSERT_EQ(newcomer1.receiver_bit(), first.receiver_bit());
  ASSERT_EQ(newcomer2.receiver_bit(), second.receiver_bit());

  first.Disconnect();  // its bit is newcomer1's now
  EXPECT_NE(sender_.connected() & newcomer1.receiver_bit(), 0u);
  EXPECT_TRUE(second.Recv(0).empty());  // finds its bit taken: joins afresh on another
  EXPECT_NE(second.receiver_bit(), 0u);
  EXPECT_NE(second.receiver_bit(), newcomer2.receiver_bit());
  EXPECT_NE(sender_.connected() & newcomer2.receiver_bit(), 0u);
  ASSERT_TRUE(sender_.Send(0, "again", 5));
  for (ShmChannel* channel : {&second, &newcomer1, &newcomer2, &receiver_}) {
    EXPECT_EQ(channel->Recv(0).CopyText(), "again");
  }
}

// A peer that writes no holder tokens strikes a laggard off and its own receiver takes the
// freed bit: the laggard's token is still in the head, so only the ring shows it lost the bit.
TEST_F(Channel, ReceiverStruckOffByATokenlessPeerRejoinsAndLeavesTheBitsNewHolderAlone) {
  for (const bool receives_first : {true, false}) {
    SCOPED_TRACE(receives_first ? "receives, then leaves" : "leaves at once");
    ShmChannel lagging(name_, false);
    ASSERT_TRUE(lagging.Connect(true));
    const uint32_t bit = lagging.receiver_bit();
    uint16_t* token = ShmRing::HolderToken(lagging.queue(), bit);
    const uint16_t own_token = *token;
    ASSERT_NE(own_token, 0u);
    for (uint32_t i = 0; i < 300; ++i) {
      ASSERT_TRUE(sender_.Send(0, "f", 1));
      ASSERT_EQ(receiver_.Recv(0).size(), 1u) << i;
    }
    ASSERT_EQ(sender_.connected(), receiver_.receiver_bit());
    // The head as the peer leaves it: the token untouched, the bit the peer's receiver's.
    *token = own_token;
    std::atomic_ref<uint32_t>(*ShmRing::ConnectionMask(sender_.queue())).fetch_or(bit);

    if (receives_first) {
      ipc_test::DiagCapture diag;
      EXPECT_TRUE(lagging.Recv(0).empty());
      EXPECT_EQ(diag.Count("recv: receiver " + std::to_string(bit) + " was dropped from "), 1u);
      EXPECT_NE(lagging.receiver_bit(), 0u);
      EXPECT_NE(lagging.receiver_bit(), bit);
      EXPECT_EQ(*token, 0u);  // its stale token is gone, the peer's bit stays
      EXPECT_NE(sender_.connected() & bit, 0u);
      ASSERT_TRUE(sender_.Send(0, "again", 5));
      EXPECT_EQ(lagging.Recv(0).CopyText(), "again");
      EXPECT_EQ(receiver_.Recv(0).CopyText(), "again");
    }
    lagging.Disconnect();
    EXPECT_EQ(sender_.connected(), receiver_.receiver_bit() | bit) << "the peer's receiver was struck off";
    std::atomic_ref<uint32_t>(*ShmRing::ConnectionMask(sender_.queue())).fetch_and(~bit);  // the peer leaves
  }
}

// Another receiver's forced push starts a new epoch, and the plain pushes after it overwrite
// what a slow receiver, still connected, had not read of the old one. Its place is still its
// own while its bit and token are in the head and every kept slot waits for it: it reads on
// from the oldest kept slot, saying how many it lost, and its leaving frees the place. A bit
// gone from the mask, or held under another token, is another receiver's: it joins afresh and
// leaves that bit alone.
TEST(ChannelLaps, ReceiverOverwrittenAfterAnothersForcedPushKeepsItsPlaceOnlyWhileItIsItsOwn) {
  enum class Head { kAsLeft, kAsLeftLeavesAtOnce, kOtherToken, kBitGone };
  for (const Head head : {Head::kAsLeft, Head::kAsLeftLeavesAtOnce, Head::kOtherToken, Head::kBitGone}) {
    SCOPED_TRACE(static_cast<int>(head));
    // A channel of its own each time: the slots keep the bits of earlier cases' receivers.
    const std::string name = ipc_test::UniqueName("lap");
    ShmChannel receiver(name, false), sender(name, false), struck(name, false), slow(name, false);
    ASSERT_TRUE(receiver.Connect(true));
    ASSERT_TRUE(sender.Connect(false));
    ASSERT_TRUE(struck.Connect(true));
    ASSERT_TRUE(sender.Send(0, "s", 1));  // the slot the forced push will find unread
    ASSERT_EQ(receiver.Recv(0).CopyText(), "s");
    ASSERT_TRUE(slow.Connect(true));
    const uint32_t bit = slow.receiver_bit();
    const uint32_t start = slow.read_cursor();
    constexpr uint32_t kSent = ipc::kSlotCount + 10;
    ipc_test::DiagCapture diag;
    for (uint32_t i = 0; i < kSent; ++i) {
      const std::vector<uint8_t> bytes = ipc_peer::Pattern(10, i);
      ASSERT_TRUE(sender.Send(0, bytes.data(), bytes.size()));
      ASSERT_EQ(receiver.Recv(0).CopyBytes(), bytes) << i;
    }
    const uint32_t everyone = receiver.receiver_bit() | struck.receiver_bit() | bit;
    ASSERT_EQ(diag.Count("force_push: k = 0, cc = " + std::to_string(everyone) +
                         ", rem_cc = " + std::to_string(struck.receiver_bit()) + "\n"),
              1u);
    ASSERT_EQ(sender.connected(), receiver.receiver_bit() | bit);
    ASSERT_TRUE(ShmRing::Overrun(slow.queue(), start));
    uint16_t* token = ShmRing::HolderToken(slow.queue(), bit);
    if (head == Head::kOtherToken) *token ^= 0x5A5A;
    if (head == Head::kBitGone) std::atomic_ref<uint32_t>(*ShmRing::ConnectionMask(slow.queue())).fetch_and(~bit);

    if (head == Head::kAsLeft) {
      // The oldest kept slot is the one after the ten overwritten.
      for (uint32_t i = 10; i < kSent; ++i) ASSERT_EQ(slow.Recv(0).CopyBytes(), ipc_peer::Pattern(10, i)) << i;
      EXPECT_TRUE(slow.Recv(0).empty());
      EXPECT_EQ(diag.Count("recv: receiver " + std::to_string(bit) + " fell a lap behind on " + name +
                           ", 10 slots lost, reading on\n"),
                1u);
      EXPECT_EQ(diag.Count("recv: receiver " + std::to_string(bit) + " was dropped"), 0u);
      EXPECT_EQ(slow.receiver_bit(), bit);
      ASSERT_TRUE(sender.Send(0, "again", 5));
      EXPECT_EQ(slow.Recv(0).CopyText(), "again");
      EXPECT_EQ(receiver.Recv(0).CopyText(), "again");
    }
    if (head == Head::kOtherToken || head == Head::kBitGone) {
      const uint16_t held = *token;
      EXPECT_TRUE(slow.Recv(0).empty());
      EXPECT_EQ(diag.Count("recv: receiver " + std::to_string(bit) + " was dropped from "), 1u);
      EXPECT_NE(slow.receiver_bit(), 0u);
      EXPECT_NE(slow.receiver_bit(), bit);
      EXPECT_EQ(*token, head == Head::kOtherToken ? held : 0u);  // another holder's token stays
      EXPECT_EQ(sender.connected() & bit, head == Head::kOtherToken ? bit : 0u);
    }
    slow.Disconnect();
    EXPECT_EQ(sender.connected() & ~receiver.receiver_bit(), head == Head::kOtherToken ? bit : 0u)
        << "a place left taken, or another holder's place freed";
  }
}

// A forced push claimed the slot at the receiver's cursor a lap later and has not written it
// yet: what the slot holds is no longer this receiver's to read or to mark read.
TEST_F(Channel, SlotClaimedALapPastTheCursorIsNeitherReadNorMarked) {
  const uint32_t cursor = receiver_.read_cursor();
  ASSERT_TRUE(sender_.Send(0, "old", 3));
  uint8_t* slot = ShmRing::Slot(receiver_.queue(), cursor);
  const uint64_t state = *reinterpret_cast<uint64_t*>(slot + ipc::queue_layout::kSlotReadState);
  *ShmRing::WriteCursor(receiver_.queue()) = cursor + ipc::kSlotCount + 1;
  EXPECT_TRUE(receiver_.Recv(0).empty());
  EXPECT_EQ(*reinterpret_cast<uint64_t*>(slot + ipc::queue_layout::kSlotReadState), state);
}

// What the pop-race seam does once: a writer a lap ahead forces the next lap's message into the
// slot being popped, at the moment the pop has read the slot's read state.
struct LapRace {
  static inline bool fired = false;
  static inline bool pushed = false;
  static void ForceNextLap(uint8_t* segment, uint32_t) {
    if (std::exchange(fired, true)) return;
    SlotWrite write;
    write.remain = -60;
    write.data = "next";
    write.length = 4;
    pushed = ShmRing::ForcePush(segment, write);
  }
};

// A slow receiver still popping the slot a forced push takes for the next lap: the receiver
// that kept up reads that next message and stays connected. Whether the slot listed the slow
// one (it is struck off) or not (it joined while that write was claimed), the pop marks
// nothing of the next lap read.
TEST_F(Channel, ForcedPushDuringASlowPopLeavesTheNextLapReadable) {
  for (const bool listed : {true, false}) {
    SCOPED_TRACE(listed ? "the slow receiver is the slot's last reader" : "the slot does not list it");
    ShmChannel slow(name_, false);
    ASSERT_TRUE(slow.Connect(true));
    const uint32_t first = WriteCursor(sender_);
    ASSERT_EQ(slow.read_cursor(), first);
    for (uint32_t i = 0; i < ipc::kSlotCount; ++i) {
      ASSERT_TRUE(sender_.Send(0, "f", 1));
      ASSERT_EQ(receiver_.Recv(0).size(), 1u) << i;
    }
    if (!listed) {
      auto* state = reinterpret_cast<uint64_t*>(ShmRing::Slot(sender_.queue(), first) + ipc::queue_layout::kSlotReadState);
      std::atomic_ref<uint64_t>(*state).fetch_and(~static_cast<uint64_t>(slow.receiver_bit()));
    }
    LapRace::fired = LapRace::pushed = false;
    ShmRing::SetPopRaceHook(&LapRace::ForceNextLap);
    ShmMessage popped = slow.Recv(0);
    ShmRing::SetPopRaceHook(nullptr);
    ASSERT_TRUE(LapRace::fired);
    ASSERT_TRUE(LapRace::pushed);
    EXPECT_EQ(popped.CopyText(), "f");  // the copy taken before the slot was claimed

    EXPECT_EQ(receiver_.Recv(0).CopyText(), "next");
    EXPECT_EQ(sender_.connected() & slow.receiver_bit(), listed ? 0u : slow.receiver_bit());
    if (!listed) {
      // Not struck off either: it reads on, the next lap's message included.
      for (uint32_t i = 1; i < ipc::kSlotCount; ++i) ASSERT_EQ(slow.Recv(0).CopyText(), "f") << i;
      EXPECT_EQ(slow.Recv(0).CopyText(), "next");
    }
    // A further lap goes without forcing anyone off.
    for (uint32_t i = 0; i < 300; ++i) {
      const std::vector<uint8_t> bytes = ipc_peer::Pattern(10, i);
      ASSERT_TRUE(sender_.Send(0, bytes.data(), bytes.size()));
      ASSERT_EQ(receiver_.Recv(0).CopyBytes(), bytes) << i;
      if (!listed) {
        ASSERT_EQ(slow.Recv(0).CopyBytes(), bytes) << i;
      }
    }
    EXPECT_NE(sender_.connected() & receiver_.receiver_bit(), 0u);
    EXPECT_EQ(sender_.connected() & slow.receiver_bit(), listed ? 0u : slow.receiver_bit());
  }
}

// What the push-race seam does once: between a push's read of the write cursor and its read of
// the slot, another writer pushes a whole lap and the receiver that keeps up reads all of it.
// For the plain push, a receiver the push's mask did not have joins first and reads nothing: the
// slot then lists only it, in the pusher's epoch.
struct LapUnderPush {
  static inline bool fired = false;
  static inline ShmChannel* reader = nullptr;
  static inline ShmChannel* joiner = nullptr;
  static inline bool all_read = true;
  static void PushLap(uint8_t* segment, uint32_t) {
    if (std::exchange(fired, true)) return;  // the lap's own pushes pass through here too
    if (joiner) joiner->Connect(true);
    for (uint32_t i = 0; i < ipc::kSlotCount; ++i) {
      const std::vector<uint8_t> bytes = ipc_peer::Pattern(10, i);
      SlotWrite write;
      write.remain = 10 - 64;
      write.data = bytes.data();
      write.length = bytes.size();
      all_read = ShmRing::Push(segment, write) && reader->Recv(0).CopyBytes() == bytes && all_read;
    }
  }
};

// A push whose cursor went stale by a lap before it read the slot: the forced push takes the
// next free slot, the plain one finds the joiner's unread lap in its way; neither moves the
// cursor back, and the receivers read every message in order.
TEST_F(Channel, PushWhoseCursorALapPassedTakesTheNextFreeSlotAndNeverMovesTheCursorBack) {
  for (const bool forced : {true, false}) {
    SCOPED_TRACE(forced ? "forced push" : "plain push");
    ShmChannel joiner(name_, false);
    const uint32_t start = WriteCursor(sender_);
    LapUnderPush::fired = false;
    LapUnderPush::all_read = true;
    LapUnderPush::reader = &receiver_;
    LapUnderPush::joiner = forced ? nullptr : &joiner;
    SlotWrite write;
    write.remain = 6 - 64;
    write.data = "pushed";
    write.length = 6;
    ShmRing::SetPushRaceHook(&LapUnderPush::PushLap);
    const bool pushed = forced ? ShmRing::ForcePush(sender_.queue(), write) : ShmRing::Push(sender_.queue(), write);
    ShmRing::SetPushRaceHook(nullptr);
    ASSERT_TRUE(LapUnderPush::fired);
    ASSERT_TRUE(LapUnderPush::all_read);
    if (forced) {
      EXPECT_TRUE(pushed);
      EXPECT_EQ(WriteCursor(sender_), start + ipc::kSlotCount + 1);
      EXPECT_EQ(receiver_.Recv(0).CopyText(), "pushed");
    } else {
      EXPECT_FALSE(pushed) << "the joiner has a lap unread: the queue is full";
      EXPECT_EQ(WriteCursor(sender_), start + ipc::kSlotCount);
      for (uint32_t i = 0; i < ipc::kSlotCount; ++i) {
        ASSERT_EQ(joiner.Recv(0).CopyBytes(), ipc_peer::Pattern(10, i)) << i;
      }
    }
    EXPECT_NE(sender_.connected() & receiver_.receiver_bit(), 0u);
    // A further lap and more: nothing lost, nobody struck off.
    for (uint32_t i = 0; i < 300; ++i) {
      const std::vector<uint8_t> bytes = ipc_peer::Pattern(12, i);
      ASSERT_TRUE(sender_.Send(0, bytes.data(), bytes.size())) << i;
      ASSERT_EQ(receiver_.Recv(0).CopyBytes(), bytes) << i;
      if (!forced) {
        ASSERT_EQ(joiner.Recv(0).CopyBytes(), bytes) << i;
      }
    }
    EXPECT_NE(sender_.connected() & receiver_.receiver_bit(), 0u);
  }
}

// What the push-race seam does for a writer that claimed the slot of cursor 256 and moved the
// cursor on, but has not written it yet: on the seam's third call it finishes, and the receiver
// reads its message and what followed it.
struct LateWriter {
  static inline int calls = 0;
  static inline uint8_t* slot = nullptr;
  static inline ShmChannel* reader = nullptr;
  static inline bool read_all = false;
  static void Finish(uint8_t*, uint32_t) {
    if (++calls != 3) return;
    std::memcpy(slot + ipc::queue_layout::kSlotPayload, "late", 4);
    const int32_t remain = 4 - 64;
    std::memcpy(slot + ipc::queue_layout::kSlotRemain, &remain, 4);
    std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(slot + ipc::queue_layout::kSlotCommit))
        .store(~uint64_t{ipc::kSlotCount});
    read_all = reader->Recv(0).CopyText() == "late";
    for (uint32_t i = 1; i < ipc::kSlotCount; ++i) read_all = reader->Recv(0).CopyText() == "after" && read_all;
  }
};

// The slot a forced push comes to is still an earlier lap's, claimed by a writer that has not
// written it: its receivers wait for that message and are no laggards. The forced push waits
// for the writer; one that never finishes (it died there) gives its slot up after the patience.
TEST(ChannelLaps, ForcedPushWaitsForAnEarlierLapsUnfinishedWriteWithinItsPatience) {
  for (const bool finishes : {true, false}) {
    SCOPED_TRACE(finishes ? "the writer finishes" : "the writer never finishes");
    const std::string name = ipc_test::UniqueName("late");
    ShmChannel waiting(name, false), sender(name, false), joined(name, false);
    ASSERT_TRUE(waiting.Connect(true));
    ASSERT_TRUE(sender.Connect(false));
    for (uint32_t i = 0; i < ipc::kSlotCount; ++i) {
      ASSERT_TRUE(sender.Send(0, "lap", 3));
      ASSERT_EQ(waiting.Recv(0).CopyText(), "lap");
    }
    // The writer of cursor 256 claims slot 0 and moves the cursor, as a push does before it
    // writes.
    uint8_t* segment = sender.queue();
    ASSERT_EQ(*ShmRing::WriteCursor(segment), ipc::kSlotCount);
    uint8_t* slot = ShmRing::Slot(segment, 0);
    auto* state = reinterpret_cast<uint64_t*>(slot + ipc::queue_layout::kSlotReadState);
    *state = (*state & ~uint64_t{0xFFFFFFFF}) + (uint64_t{1} << ipc::queue_layout::kCounterShift) + waiting.receiver_bit();
    *ShmRing::WriteCursor(segment) = ipc::kSlotCount + 1;
    ASSERT_TRUE(joined.Connect(true));  // listed by none of the late writer's claim
    for (uint32_t i = 1; i < ipc::kSlotCount; ++i) {
      ASSERT_TRUE(sender.Send(0, "after", 5));
      ASSERT_EQ(joined.Recv(0).CopyText(), "after");
    }
    ASSERT_TRUE(waiting.Recv(0).empty());  // the slot of cursor 256 holds nothing for it yet

    LateWriter::calls = 0;
    LateWriter::slot = slot;
    LateWriter::reader = &waiting;
    LateWriter::read_all = false;
    auto patience = ipc::SpinLockPatience().Override(finishes ? std::chrono::milliseconds(60000)
                                                              : std::chrono::milliseconds(50));
    ipc_test::DiagCapture diag;
    if (finishes) ShmRing::SetPushRaceHook(&LateWriter::Finish);
    SlotWrite write;
    write.remain = 6 - 64;
    write.data = "forced";
    write.length = 6;
    EXPECT_TRUE(ShmRing::ForcePush(segment, write));
    ShmRing::SetPushRaceHook(nullptr);
    EXPECT_EQ(*ShmRing::WriteCursor(segment), 2 * ipc::kSlotCount + 1);
    EXPECT_EQ(joined.Recv(0).CopyText(), "forced");
    if (finishes) {
      EXPECT_TRUE(LateWriter::read_all);
      EXPECT_EQ(waiting.Recv(0).CopyText(), "forced");
      EXPECT_EQ(diag.Count("force_push: "), 0u) << "nobody struck off, nothing taken";
      EXPECT_EQ(sender.connected(), waiting.receiver_bit() | joined.receiver_bit());
    } else {
      EXPECT_EQ(diag.Count("force_push: slot of cursor 512 still unwritten by an earlier lap's writer, taken\n"), 1u);
      EXPECT_EQ(sender.connected(), joined.receiver_bit()) << "the one waiting for the lost write is struck off";
    }
  }
}

// What the push-race seam does for another writer that claims the slot at the cursor on the
// seam's first call (its read state lists every connected receiver, the commit word still the
// last lap's) and takes its cursor step and writes the slot only on the third, when it finishes.
struct ClaimingWriter {
  static inline int calls = 0;
  static inline bool finishes = false;
  static inline uint32_t claimed_at = 0;
  static void Claim(uint8_t* segment, uint32_t c) {
    ++calls;
    uint8_t* slot = ShmRing::Slot(segment, claimed_at);
    if (calls == 1) {
      claimed_at = c;
      slot = ShmRing::Slot(segment, c);
      std::atomic_ref<uint64_t> state(*reinterpret_cast<uint64_t*>(slot + ipc::queue_layout::kSlotReadState));
      const uint64_t epoch = std::atomic_ref<uint64_t>(*ShmRing::Epoch(segment)).load();
      const uint64_t counter = ((state.load() >> ipc::queue_layout::kCounterShift) + 1) & ipc::queue_layout::kCounterMask;
      state.store(std::atomic_ref<uint32_t>(*ShmRing::ConnectionMask(segment)).load() |
                  (counter << ipc::queue_layout::kCounterShift) | epoch);
    } else if (calls == 3 && finishes) {
      *ShmRing::WriteCursor(segment) = claimed_at + 1;
      std::memset(slot, 0, ipc::queue_layout::kSlotPayload + ipc::kPayloadSize);
      std::memcpy(slot + ipc::queue_layout::kSlotPayload, "other", 5);
      const int32_t remain = 5 - 64;
      std::memcpy(slot + ipc::queue_layout::kSlotRemain, &remain, 4);
      std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(slot + ipc::queue_layout::kSlotCommit))
          .store(~uint64_t{claimed_at});
    }
  }
};

// A forced push that reads the slot at the cursor between another writer's claim and that
// writer's cursor step finds the receivers listed with nothing unread there: they wait for the
// claim's message and are no laggards. It waits for the claim instead of striking them off, and
// takes a claim whose writer never finishes (it died there) after the patience, still striking
// nobody off.
TEST(ChannelLaps, ForcedPushWaitsForAnotherWritersClaimAndStrikesNoReceiverOff) {
  for (const uint32_t lap : {0u, 1u}) {
    for (const bool finishes : {true, false}) {
      SCOPED_TRACE(std::string(lap ? "slot released by the last lap" : "slot never written") +
                   (finishes ? ", the writer finishes" : ", the writer never finishes"));
      const std::string name = ipc_test::UniqueName("claim");
      ShmChannel first(name, false), second(name, false), sender(name, false);
      ASSERT_TRUE(first.Connect(true));
      ASSERT_TRUE(second.Connect(true));
      ASSERT_TRUE(sender.Connect(false));
      for (uint32_t i = 0; i < lap * ipc::kSlotCount; ++i) {
        ASSERT_TRUE(sender.Send(0, "lap", 3));
        ASSERT_EQ(first.Recv(0).CopyText(), "lap");
        ASSERT_EQ(second.Recv(0).CopyText(), "lap");
      }
      const uint32_t start = WriteCursor(sender);
      ClaimingWriter::calls = 0;
      ClaimingWriter::finishes = finishes;
      auto patience = ipc::SpinLockPatience().Override(finishes ? std::chrono::milliseconds(60000)
                                                                : std::chrono::milliseconds(50));
      ipc_test::DiagCapture diag;
      ShmRing::SetPushRaceHook(&ClaimingWriter::Claim);
      SlotWrite write;
      write.remain = 6 - 64;
      write.data = "forced";
      write.length = 6;
      EXPECT_TRUE(ShmRing::ForcePush(sender.queue(), write));
      ShmRing::SetPushRaceHook(nullptr);
      ASSERT_GE(ClaimingWriter::calls, 1);
      EXPECT_EQ(ClaimingWriter::claimed_at, start);
      EXPECT_EQ(sender.connected(), first.receiver_bit() | second.receiver_bit()) << "a receiver was struck off";
      EXPECT_EQ(diag.Count("force_push: k = "), 0u);
      for (ShmChannel* receiver : {&first, &second}) {
        if (finishes) {
          EXPECT_EQ(receiver->Recv(0).CopyText(), "other");
        }
        EXPECT_EQ(receiver->Recv(0).CopyText(), "forced");
      }
      if (finishes) {
        EXPECT_EQ(WriteCursor(sender), start + 2);
        EXPECT_EQ(diag.Count("force_push: "), 0u);
      } else {
        EXPECT_EQ(WriteCursor(sender), start + 1);
        EXPECT_EQ(diag.Count("force_push: slot of cursor " + std::to_string(start) + " still claimed and not written, taken\n"),
                  1u);
      }
      // Both go on reading what follows.
      ASSERT_TRUE(sender.Send(0, "next", 4));
      EXPECT_EQ(first.Recv(0).CopyText(), "next");
      EXPECT_EQ(second.Recv(0).CopyText(), "next");
    }
  }
}

// Another writer, on a thread of its own, pushes plainly over the slot whose message a departed
// receiver left unread, and stops between its claim and its cursor step (the claim seam) until
// the forced push has read the slot (the forced push's next pass through the push seam, or a
// guard). What the forced push reads there lists the receivers that kept up; it must not take
// them for laggards.
struct WriterOverUnread {
  static inline thread_local bool is_writer = false;
  static inline std::atomic<int> pushes_seen{0};
  static inline std::atomic<bool> claimed{false};
  static inline std::atomic<bool> go_on{false};
  static inline std::atomic<bool> pushed{false};
  static inline std::thread writer;
  template <typename Done>
  static void WaitFor(Done done) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);  // a guard only
    while (!done() && std::chrono::steady_clock::now() < give_up) ::Sleep(1);
  }
  static void OnPush(uint8_t* segment, uint32_t) {
    if (is_writer) return;
    const int n = ++pushes_seen;
    if (n == 1) {
      writer = std::thread([segment] {
        is_writer = true;
        SlotWrite write;
        write.remain = 5 - 64;
        write.data = "other";
        write.length = 5;
        pushed = ShmRing::Push(segment, write);
      });
      WaitFor([] { return claimed.load(); });
    } else {
      go_on = true;
    }
  }
  static void OnClaim(uint8_t*, uint32_t) {
    if (!is_writer || claimed.exchange(true)) return;
    WaitFor([] { return go_on.load(); });
  }
};

TEST(ChannelLaps, ForcedPushReadingAClaimOverADepartedReceiversUnreadSlotStrikesNobodyOff) {
  const std::string name = ipc_test::UniqueName("unread");
  ShmChannel first(name, false), second(name, false), departed(name, false), sender(name, false);
  ASSERT_TRUE(first.Connect(true));
  ASSERT_TRUE(second.Connect(true));
  ASSERT_TRUE(departed.Connect(true));
  ASSERT_TRUE(sender.Connect(false));
  // The departed receiver leaves without reading the first message: its slot still lists it, and
  // a lap later it is the slot at the cursor.
  const uint32_t start = WriteCursor(sender);
  for (uint32_t i = 0; i < ipc::kSlotCount; ++i) {
    ASSERT_TRUE(sender.Send(0, "lap", 3));
    ASSERT_EQ(first.Recv(0).CopyText(), "lap");
    ASSERT_EQ(second.Recv(0).CopyText(), "lap");
    if (i == 0) departed.Disconnect();
  }
  const uint32_t kept_up = first.receiver_bit() | second.receiver_bit();
  ASSERT_EQ(sender.connected(), kept_up);

  WriterOverUnread::pushes_seen = 0;
  WriterOverUnread::claimed = WriterOverUnread::go_on = WriterOverUnread::pushed = false;
  auto patience = ipc::SpinLockPatience().Override(std::chrono::milliseconds(60000));
  ipc_test::DiagCapture diag;
  ShmRing::SetPushRaceHook(&WriterOverUnread::OnPush);
  ShmRing::SetClaimRaceHook(&WriterOverUnread::OnClaim);
  SlotWrite write;
  write.remain = 6 - 64;
  write.data = "forced";
  write.length = 6;
  const bool forced = ShmRing::ForcePush(sender.queue(), write);
  WriterOverUnread::go_on = true;
  if (WriterOverUnread::writer.joinable()) WriterOverUnread::writer.join();
  ShmRing::SetPushRaceHook(nullptr);
  ShmRing::SetClaimRaceHook(nullptr);
  ASSERT_TRUE(WriterOverUnread::claimed) << "the other writer never claimed the slot";

  EXPECT_TRUE(forced);
  EXPECT_TRUE(WriterOverUnread::pushed);
  EXPECT_EQ(sender.connected(), kept_up) << "a receiver that kept up was struck off";
  EXPECT_EQ(diag.Count("force_push: "), 0u);
  EXPECT_EQ(WriteCursor(sender), start + ipc::kSlotCount + 2);
  for (ShmChannel* receiver : {&first, &second}) {
    EXPECT_EQ(receiver->Recv(0).CopyText(), "other");
    EXPECT_EQ(receiver->Recv(0).CopyText(), "forced");
  }
}

// Another forced push starts between a forced push's claim and its epoch check, as when two
// senders find the ring full at once: the first gives its claim back and takes the slot on its
// retry. The stored message it overwrites waited only for the receiver it struck off, whose bit
// must still go from the chunk, or the chunk is never free again.
namespace epoch_race {
std::atomic<bool> bumped{false};
void BumpEpochOnce(uint8_t* segment, uint32_t) {
  if (bumped.exchange(true)) return;
  std::atomic_ref<uint64_t>(*ShmRing::Epoch(segment)).fetch_add(uint64_t{1} << ipc::queue_layout::kEpochShift);
}
}  // namespace epoch_race

TEST(ChannelLaps, ForcedPushRetriedAfterAnotherForcedPushFreesTheStruckReceiversChunk) {
  const std::string name = ipc_test::UniqueName("strchunk");
  ShmChannel kept(name, false), lagging(name, false), sender(name, false);
  ASSERT_TRUE(kept.Connect(true));
  ASSERT_TRUE(lagging.Connect(true));
  ASSERT_TRUE(sender.Connect(false));
  const uint32_t start = WriteCursor(sender);
  const std::string big(200, 'x');
  ASSERT_TRUE(sender.Send(0, big.data(), big.size()));
  uint8_t* slot = ShmRing::Slot(sender.queue(), start);
  ASSERT_EQ(slot[ipc::queue_layout::kSlotStored], 1) << "the long message did not go as a chunk";
  int32_t id = 0;
  std::memcpy(&id, slot + ipc::queue_layout::kSlotPayload, 4);
  const uint64_t n = static_cast<uint64_t>(RemainAt(sender, start) + 64);
  ASSERT_EQ(kept.Recv(0).size(), big.size());  // dropped at once: only the lagging bit is left
  for (uint32_t i = 1; i < ipc::kSlotCount; ++i) {
    ASSERT_TRUE(sender.Send(0, "lap", 3));
    ASSERT_EQ(kept.Recv(0).CopyText(), "lap");
  }
  uint32_t* word = ipc::chunk_word(id, n);
  ASSERT_NE(word, nullptr);
  ASSERT_EQ(std::atomic_ref<uint32_t>(*word).load(), lagging.receiver_bit());

  epoch_race::bumped = false;
  ipc_test::DiagCapture diag;
  ShmRing::SetClaimRaceHook(&epoch_race::BumpEpochOnce);
  SlotWrite write;
  write.remain = 6 - 64;
  write.data = "forced";
  write.length = 6;
  const bool forced = ShmRing::ForcePush(sender.queue(), write);
  ShmRing::SetClaimRaceHook(nullptr);
  ASSERT_TRUE(epoch_race::bumped);

  EXPECT_TRUE(forced);
  EXPECT_EQ(sender.connected(), kept.receiver_bit());
  EXPECT_EQ(std::atomic_ref<uint32_t>(*word).load(), 0u) << "the struck receiver's chunk leaked";
  EXPECT_EQ(kept.Recv(0).CopyText(), "forced");
}

// Writers racing on one ring, some forcing, while fast receivers keep up and slow ones fall
// behind, are struck off or overwritten, and join again. The forcing writers' pushes pause now
// and then between reading the cursor and reading the slot (the seam), the moment the others
// can push a lap past them. What a correct ring keeps: the write cursor never moves back; every
// receiver reads each writer's messages in order, none twice; one that the writers never
// overwrote (it found no slot of its cursor taken by a later lap) and that was there from the
// start has read every message; and the mask is 0 once all have left. A receiver overwritten
// has lost messages by design and is judged no further on loss.
namespace stress {
constexpr int kWriters = 3;  // writer 0 only pushes; 1 and 2 also force
constexpr uint32_t kPerWriter = 3000;
constexpr int kFast = 3;
constexpr int kSlow = 2;
thread_local bool forcing = false;
thread_local uint32_t calls = 0;
void PauseSometimes(uint8_t*, uint32_t) {
  if (forcing && ++calls % 8 == 0) ::Sleep(calls % 64 == 0 ? 5 : 1);
}
}  // namespace stress

TEST(ChannelLaps, RacingWritersAndForcedPushesKeepTheCursorAndEveryKeptUpReceiversMessages) {
  using namespace stress;
  const std::string name = ipc_test::UniqueName("race");
  ShmChannel owner(name, false);
  uint8_t* segment = owner.queue();
  ASSERT_NE(segment, nullptr);
  std::atomic_ref<uint32_t> mask(*ShmRing::ConnectionMask(segment));
  std::atomic_ref<uint32_t> cursor(*ShmRing::WriteCursor(segment));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);  // a guard only
  auto past_deadline = [&] { return std::chrono::steady_clock::now() > deadline; };

  // Each connection takes a bit never used before, so a bit in the mask is its taker's alone.
  std::atomic<uint32_t> next_bit{0};
  auto join = [&](uint32_t* bit, uint32_t* at) {
    const uint32_t index = next_bit.fetch_add(1);
    if (index >= ipc::kMaxReceivers) return false;
    *bit = 1u << index;
    mask.fetch_or(*bit);
    *at = cursor.load();
    return true;
  };

  std::atomic<bool> writers_done{false};
  std::atomic<uint32_t> end_cursor{0};
  std::atomic<uint32_t> regressions{0}, disorder{0}, losses{0}, unfinished{0};
  std::atomic<uint32_t> overwritten{0}, sessions{0}, judged{0}, forced{0}, struck{0};
  std::atomic<uint64_t> delivered{0};
  uint32_t sent[kWriters] = {};

  struct Start {
    uint32_t bit = 0, at = 0;
  };
  // The writers keep within half a lap of every fast receiver still there (any pause of theirs
  // would otherwise let the queue fill for them too): the slot a push comes to is then always
  // one they have read, and only the slow ones fall behind, are struck off or are overwritten.
  std::atomic<uint32_t> fast_at[kFast];
  std::atomic<bool> fast_there[kFast];
  std::vector<Start> starts(kFast + kSlow);
  for (Start& start : starts) ASSERT_TRUE(join(&start.bit, &start.at));
  for (int i = 0; i < kFast; ++i) {
    fast_at[i] = starts[i].at;
    fast_there[i] = true;
  }
  auto wait_for_fast = [&] {
    for (int i = 0; i < kFast && !past_deadline(); ++i) {
      while (fast_there[i].load() && cursor.load() - fast_at[i].load() > ipc::kSlotCount / 2 && !past_deadline()) {
        ::SwitchToThread();
      }
    }
  };

  auto receive = [&](int index) {
    const bool slow = index >= kFast;
    Start start = starts[index];
    bool from_start = true;
    for (;;) {  // one pass per connection
      sessions++;
      int64_t last[kWriters] = {-1, -1, -1};
      bool kept = true;  // never overwritten: expects every message from its first on
      bool drained = false;
      uint32_t at = start.at;
      while (!past_deadline()) {
        if (std::optional<ipc::SlotCopy> copy = ShmRing::Pop(segment, start.bit, &at)) {
          uint32_t writer = 0, seq = 0;
          std::memcpy(&writer, copy->payload, 4);
          std::memcpy(&seq, copy->payload + 4, 4);
          if (writer >= kWriters || static_cast<int64_t>(seq) <= last[writer]) {
            disorder++;
          } else if (kept && (last[writer] >= 0 || from_start) && seq != last[writer] + 1) {
            losses++;
          }
          if (writer < kWriters) last[writer] = seq;
          delivered++;
          if (!slow) fast_at[index] = at;
          if (slow && seq % 4 == 0) ::Sleep(1);
          continue;
        }
        if ((mask.load() & start.bit) == 0) {
          // Struck off by a forced push. The slots it has not read no longer list it, so their
          // last listed reader releases them under it: it would wait for them for good.
          if (!slow) struck++;
          kept = false;
          break;
        }
        const uint32_t written = cursor.load();
        if (static_cast<int32_t>(written - at) < 0) {
          regressions++;  // the cursor behind a reader's: it moved back
          break;
        }
        if (written - at > ipc::kSlotCount) {
          overwritten++;
          kept = false;
          break;
        }
        if (writers_done.load() && at == end_cursor.load()) {
          drained = true;
          break;
        }
        ::SwitchToThread();
      }
      if (kept && from_start) {
        if (!drained) {
          unfinished++;
        } else {
          judged++;
          for (int w = 0; w < kWriters; ++w) {
            if (last[w] + 1 != static_cast<int64_t>(sent[w])) losses++;
          }
        }
      }
      mask.fetch_and(~start.bit);  // leaves; its bit is its own
      if (!slow) fast_there[index] = false;
      from_start = false;
      if (!slow || drained || writers_done.load() || past_deadline() || !join(&start.bit, &start.at)) return;
    }
  };

  auto write = [&](int writer) {
    forcing = writer != 0;
    uint32_t seq = 0;
    ipc::Backoff backoff;
    while (seq < kPerWriter && !past_deadline()) {
      uint8_t payload[8];
      std::memcpy(payload, &writer, 4);
      std::memcpy(payload + 4, &seq, 4);
      SlotWrite slot;
      slot.sender = static_cast<uint32_t>(writer);
      slot.msg_id = seq;
      slot.remain = 8 - 64;
      slot.data = payload;
      slot.length = sizeof(payload);
      wait_for_fast();
      bool pushed = (forcing && seq % 16 == 15) ? false : ShmRing::Push(segment, slot);
      if (!pushed && forcing) {
        forced++;
        pushed = ShmRing::ForcePush(segment, slot);
        if (!pushed) break;  // every receiver struck off: nobody left to write to
      }
      if (pushed) {
        ++seq;
        backoff = ipc::Backoff();
      } else if (mask.load() == 0) {
        break;  // nobody left to write to
      } else {
        backoff.Wait();
      }
    }
    sent[writer] = seq;
  };

  ShmRing::SetPushRaceHook(&PauseSometimes);
  std::vector<std::thread> receivers, writers;
  for (int i = 0; i < kFast + kSlow; ++i) receivers.emplace_back(receive, i);
  for (int w = 0; w < kWriters; ++w) writers.emplace_back(write, w);
  for (std::thread& t : writers) t.join();
  end_cursor = cursor.load();
  writers_done = true;
  for (std::thread& t : receivers) t.join();
  ShmRing::SetPushRaceHook(nullptr);

  std::printf("race: sent %u/%u/%u (%u forced), %llu delivered, %u connections, %u overwritten, %u judged whole, %u kept-up struck off\n",
              sent[0], sent[1], sent[2], forced.load(), static_cast<unsigned long long>(delivered.load()),
              sessions.load(), overwritten.load(), judged.load(), struck.load());
  if (past_deadline()) {
    for (int i = 0; i < kFast; ++i) {
      uint8_t* slot = ShmRing::Slot(segment, fast_at[i]);
      std::printf("race: fast %d at %u (there %d), cursor %u, slot state %llx commit %llx, mask %x\n", i,
                  fast_at[i].load(), fast_there[i].load() ? 1 : 0, cursor.load(),
                  *reinterpret_cast<unsigned long long*>(slot + ipc::queue_layout::kSlotReadState),
                  *reinterpret_cast<unsigned long long*>(slot + ipc::queue_layout::kSlotCommit), mask.load());
    }
  }
  EXPECT_FALSE(past_deadline());
  EXPECT_EQ(struck.load(), 0u) << "a receiver that kept up was struck off";
  EXPECT_EQ(regressions.load(), 0u) << "the write cursor moved back";
  EXPECT_EQ(disorder.load(), 0u) << "a message read twice or out of order";
  EXPECT_EQ(losses.load(), 0u) << "a receiver never overwritten missed a message";
  EXPECT_EQ(unfinished.load(), 0u) << "a receiver never overwritten could not read to the end";
  EXPECT_EQ(mask.load(), 0u) << "a place left taken after every receiver left";
}

TEST_F(Channel, ThirtyThirdReceiverIsRefusedUntilOneLeaves) {
  std::vector<std::unique_ptr<ShmChannel>> more;
  for (int i = 1; i < 32; ++i) {
    more.push_back(std::make_unique<ShmChannel>(name_, false));
    ASSERT_TRUE(more.back()->Connect(true)) << i;
  }
  ShmChannel extra(name_, false);
  EXPECT_FALSE(extra.Connect(true));
  const uint32_t freed = more[4]->receiver_bit();
  more[4]->Disconnect();
  EXPECT_TRUE(extra.Connect(true));
  EXPECT_EQ(extra.receiver_bit(), freed);
}

TEST_F(Channel, DisconnectFromAnotherThreadEndsAWaitingReceive) {
  std::atomic<bool> done{false};
  std::thread waiter([&] {
    ShmMessage message = receiver_.Recv(ipc::kInfinite);
    EXPECT_TRUE(message.empty());
    done = true;
  });
  while (!done) {
    receiver_.Disconnect();
    ::Sleep(1);
  }
  waiter.join();
}

// Another process that holds a lock of the channel and never lets go (as a hung or suspended
// one does) until the test releases it.
class StuckHolder {
 public:
  explicit StuckHolder(const std::string& lock)
      : tag_(ipc_test::UniqueName("hold")),
        held_(tag_ + "_held"),
        release_(tag_ + "_release"),
        peer_({"unused", "local", "lock-and-hold:" + lock + ":" + release_.name() + ":" + held_.name()}) {}
  ~StuckHolder() { Release(); }
  bool Holds() { return held_.WaitFor(); }
  int Release() {
    if (code_ < 0) {
      release_.Set();
      code_ = peer_.Wait();
    }
    return code_;
  }

 private:
  std::string tag_;
  ipc_test::NamedEvent held_, release_;
  ipc_test::Peer peer_;
  int code_ = -1;
};

std::string ReceiveWaiterLock(const std::string& channel) { return "_waiter_lock___RD_CONN__" + channel; }

// A stuck holder of the receive waiter's lock: a receive neither gives up at the lock's bound
// nor misses what waits in its ring, though no signal reaches it; it ends at the time asked.
TEST_F(Channel, ReceiveWhoseWaiterLockIsStuckSeesItsRingAndKeepsToTheTimeAsked) {
  auto short_bound = ipc::LockBoundMs().Override(1000);
  const std::string lock = ReceiveWaiterLock(name_);
  StuckHolder holder(lock);
  ASSERT_TRUE(holder.Holds());
  ipc_test::DiagCapture diag;
  const std::string given_up = "fail: lock " + lock + " not taken within";

  // Nothing comes: the receive ends at the time asked, not at the lock's bound (nor much later).
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(receiver_.Recv(4000).empty());
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  EXPECT_GE(took.count(), 3900);
  EXPECT_LT(took.count(), 4000 + 10000);
  EXPECT_EQ(diag.Count(given_up), 1u) << ::testing::PrintToString(diag.Lines(ipc::DiagStream::kStderr));

  // A message written past the lock's bound, with no signal: a receive asked for a minute has not
  // given up by then, and gets it.
  auto received = std::async(std::launch::async, [this] { return receiver_.Recv(60000).CopyText(); });
  EXPECT_EQ(received.wait_for(std::chrono::seconds(3)), std::future_status::timeout) << "gave up early";
  ASSERT_TRUE(Forge(receiver_, 0x7A5A0001u, 1, 5 - static_cast<int32_t>(ipc::kPayloadSize), "later", 5));
  ASSERT_EQ(received.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(received.get(), "later");
  EXPECT_EQ(diag.Count(given_up), 1u);  // said once, when it was found stuck

  // Let go: the next signal takes the lock again (one line) and a receive waits on it as usual.
  EXPECT_EQ(holder.Release(), 0);
  ASSERT_TRUE(sender_.Send(0, "again", 5));
  EXPECT_EQ(diag.Count("lock " + lock + " taken again"), 1u);
  EXPECT_FALSE(ipc::StuckLocks::Instance().Listed(lock));
  EXPECT_EQ(receiver_.Recv(60000).CopyText(), "again");
}

// Senders open a handle per message and each signals twice (after the push, and as it
// closes): a stuck holder of the receive waiter's lock costs them its bound once in all.
TEST_F(Channel, SendsMeetingAStuckReceiveWaiterLockPayItsBoundOnce) {
  auto short_bound = ipc::LockBoundMs().Override(1000);
  const std::string lock = ReceiveWaiterLock(name_);
  StuckHolder holder(lock);
  ASSERT_TRUE(holder.Holds());
  ipc_test::DiagCapture diag;
  const std::string given_up = "fail: lock " + lock + " not taken within";
  std::vector<std::string> sent;
  for (int i = 0; i < 4; ++i) {
    sent.push_back("own handle " + std::to_string(i));
    ShmChannel once(name_, false);
    ASSERT_TRUE(once.Connect(false));
    ASSERT_TRUE(once.Send(0, sent.back().data(), sent.back().size()));
  }
  for (int i = 0; i < 3; ++i) {
    sent.push_back("kept handle " + std::to_string(i));
    ASSERT_TRUE(sender_.Send(0, sent.back().data(), sent.back().size()));
  }
  EXPECT_EQ(diag.Count(given_up), 1u) << ::testing::PrintToString(diag.Lines(ipc::DiagStream::kStderr));
  EXPECT_TRUE(ipc::StuckLocks::Instance().Listed(lock));
  for (const std::string& text : sent) EXPECT_EQ(receiver_.Recv(0).CopyText(), text);
  EXPECT_EQ(holder.Release(), 0);
  ASSERT_TRUE(sender_.Send(0, "free", 4));
  EXPECT_EQ(diag.Count("lock " + lock + " taken again"), 1u);
  EXPECT_EQ(receiver_.Recv(0).CopyText(), "free");
  EXPECT_EQ(diag.Count(given_up), 1u);
}

// A process that takes the receive waiter's lock while the receive sleeps on its condition, and
// is stuck with it: the receive still ends at the time asked, not at the lock's bound after it.
TEST_F(Channel, ReceiveWhoseWaiterLockIsTakenWhileItSleepsKeepsToTheTimeAsked) {
  const std::string lock = ReceiveWaiterLock(name_);
  const auto start = std::chrono::steady_clock::now();
  auto received = std::async(std::launch::async, [this] { return receiver_.Recv(3000).CopyText(); });
  // By then the receive has let the lock go and sleeps on the condition.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::atomic<bool> release{false};
  std::atomic<int> held{-1};
  std::thread holder([&] {
    ipc::ShmMutex mutex;
    if (!mutex.Open(lock) || mutex.LockWithin(nullptr, 5000) != ipc::ShmMutex::Taken::kYes) {
      held.store(0);
      return;
    }
    held.store(1);
    while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    mutex.Unlock();
  });
  while (held.load() < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(held.load(), 1);
  const bool ended = received.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  release.store(true);
  holder.join();
  ASSERT_TRUE(ended);
  EXPECT_TRUE(received.get().empty());
  EXPECT_GE(took.count(), 2900);
  // The lock's bound is 10 s: waiting it out after the time asked would end past 13 s.
  EXPECT_LT(took.count(), 3000 + 5000);

  // Let go: a receive waits on the lock as usual and gets what is sent.
  ASSERT_TRUE(sender_.Send(0, "after", 5));
  EXPECT_EQ(receiver_.Recv(60000).CopyText(), "after");
}

TEST_F(Channel, SendFailuresPrintTheirLines) {
  ipc_test::DiagCapture diag;
  EXPECT_FALSE(sender_.Send(0, nullptr, 0));
  EXPECT_EQ(diag.Count("fail: send("), 1u);
  ShmChannel never_opened;
  EXPECT_FALSE(never_opened.Send(0, "x", 1));
  EXPECT_EQ(diag.Count("fail: send, queue_of(h) == nullptr\n"), 1u);
  const std::vector<uint8_t> huge(ipc::kMaxMessageSize + 1);
  EXPECT_FALSE(sender_.Send(0, huge.data(), huge.size()));
  EXPECT_TRUE(receiver_.Recv(0).empty());
}

TEST_F(Channel, ForgedSlotsAreDroppedWithoutTouchingMemoryOutsideTheSegments) {
  ipc_test::DiagCapture diag;
  // The counters are process-wide: only their change across this test counts.
  const auto bad_chunk_before = ipc::PeerFaultCount(ipc::PeerFault::kBadChunkId);
  const auto too_large_before = ipc::PeerFaultCount(ipc::PeerFault::kSizeTooLarge);
  const uint32_t other = receiver_.connection_id() + 1000;
  const int32_t chunk_ids[] = {32, 200, -1};
  uint32_t id = 0x60000000u;
  for (int32_t chunk : chunk_ids) ASSERT_TRUE(Forge(receiver_, other, id++, 100 - 64, nullptr, 0, true, chunk));
  ASSERT_TRUE(Forge(receiver_, other, id++, 0x7FFFFFFF, "x", 1));  // claims 2 GB
  ASSERT_TRUE(Forge(receiver_, other, id++, 0x7FFFFFFF, "x", 1, true, 0));
  ASSERT_TRUE(Forge(receiver_, other, id++, -60, "good", 4));
  EXPECT_EQ(receiver_.Recv(0).CopyText(), "good");
  EXPECT_GE(ipc::PeerFaultCount(ipc::PeerFault::kBadChunkId) - bad_chunk_before, 1u);
  EXPECT_GE(ipc::PeerFaultCount(ipc::PeerFault::kSizeTooLarge) - too_large_before, 1u);
  EXPECT_EQ(diag.Count("[find_storage] id is invalid: id = -1, size = 100\n"), 1u);

  // No size at all: the receive ends empty with its line.
  ASSERT_TRUE(Forge(receiver_, other, id++, -64, "x", 1));
  EXPECT_TRUE(receiver_.Recv(0).empty());
  EXPECT_EQ(diag.Count("fail: recv, r_size = 0\n"), 1u);
  ASSERT_TRUE(Forge(receiver_, other, id++, INT32_MIN, "x", 1));
  EXPECT_TRUE(receiver_.Recv(0).empty());
  EXPECT_EQ(diag.Count("fail: recv, r_size = -2147483584\n"), 1u);
}

TEST_F(Channel, FragmentsNeverWriteBeyondTheAnnouncedLength) {
  const uint32_t other = receiver_.connection_id() + 1000;
  const std::vector<uint8_t> a = ipc_peer::Pattern(64, 1), b = ipc_peer::Pattern(64, 2), c = ipc_peer::Pattern(64, 3);
  // First fragment announces 100 bytes, then two more fragments of 64 claim more.
  ASSERT_TRUE(Forge(receiver_, other, 0x50000000u, 36, a.data(), 64));
  ASSERT_TRUE(Forge(receiver_, other, 0x50000000u, 64, b.data(), 64));
  ASSERT_TRUE(Forge(receiver_, other, 0x50000000u, 0, c.data(), 64));
  std::vector<uint8_t> expected(a);
  expected.insert(expected.end(), b.begin(), b.begin() + 36);
  EXPECT_EQ(receiver_.Recv(0).CopyBytes(), expected);

  // A lost first fragment: the next one starts an entry of its own and only the tail returns.
  ASSERT_TRUE(Forge(receiver_, other, 0x50000001u, 64, b.data(), 64));
  ASSERT_TRUE(Forge(receiver_, other, 0x50000001u, 0, c.data(), 64));
  std::vector<uint8_t> tail(b);
  tail.insert(tail.end(), c.begin(), c.end());
  EXPECT_EQ(receiver_.Recv(0).CopyBytes(), tail);
}

TEST_F(Channel, FragmentsAreJoinedPerChannelEvenWhenMessageIdsMatch) {
  const std::string other_name = ipc_test::UniqueName("ch2");
  ShmChannel second(other_name, false);
  ASSERT_TRUE(second.Connect(true));
  const uint32_t peer = receiver_.connection_id() + 1000;
  const std::vector<uint8_t> x1 = ipc_peer::Pattern(64, 10), x2 = ipc_peer::Pattern(64, 11);
  const std::vector<uint8_t> y1 = ipc_peer::Pattern(64, 20), y2 = ipc_peer::Pattern(64, 21);
  ASSERT_TRUE(Forge(receiver_, peer, 5, 64, x1.data(), 64));
  EXPECT_TRUE(receiver_.Recv(0).empty());  // first fragment kept for later
  ASSERT_TRUE(Forge(second, peer, 5, 64, y1.data(), 64));
  ASSERT_TRUE(Forge(second, peer, 5, 0, y2.data(), 64));
  std::vector<uint8_t> y(y1);
  y.insert(y.end(), y2.begin(), y2.end());
  EXPECT_EQ(second.Recv(0).CopyBytes(), y);
  ASSERT_TRUE(Forge(receiver_, peer, 5, 0, x2.data(), 64));
  std::vector<uint8_t> x(x1);
  x.insert(x.end(), x2.begin(), x2.end());
  EXPECT_EQ(receiver_.Recv(0).CopyBytes(), x);
}

// A receiving thread that ends while it holds the first fragment of a message releases it
// without touching freed memory. Run under a checking heap (WINEDEBUG=warn+heap overwrites
// freed blocks) such a fault crashes here; the heap is verified at the end as well.
TEST_F(Channel, PartialMessagesAreCappedPerChannelOldestFirst) {
  const uint32_t peer = receiver_.connection_id() + 1000;
  const std::vector<uint8_t> part = ipc_peer::Pattern(64, 40);
  const auto largest = static_cast<int32_t>(ipc::kMaxMessageSize - ipc::kPayloadSize);
  const unsigned long long dropped_before = ipc::PeerFaultCount(ipc::PeerFault::kReassemblyOverflow);
  // Each first fragment of a 4 MiB message takes 64 KiB at once: 300 of them exceed 16 MiB.
  constexpr uint32_t kFirsts = 300;
  const uint32_t base_id = 0x40000000u;
  for (uint32_t i = 0; i < kFirsts; ++i) {
    ASSERT_TRUE(Forge(receiver_, peer, base_id + i, largest, part.data(), 64));
    ASSERT_TRUE(receiver_.Recv(0).empty()) << i;
  }
  const uint32_t kept = static_cast<uint32_t>(ipc::kMaxReassemblyBytes / (64 * 1024));
  EXPECT_EQ(ipc::PeerFaultCount(ipc::PeerFault::kReassemblyOverflow) - dropped_before, kFirsts - kept);
  // The oldest was dropped: its last fragment alone comes back. The newest is still whole.
  ASSERT_TRUE(Forge(receiver_, peer, base_id, 0, part.data(), 64));
  EXPECT_EQ(receiver_.Recv(0).size(), 64u);
  ASSERT_TRUE(Forge(receiver_, peer, base_id + kFirsts - 1, 0, part.data(), 64));
  EXPECT_EQ(receiver_.Recv(0).size(), ipc::kMaxMessageSize);
  ASSERT_TRUE(Forge(receiver_, peer, base_id + kFirsts - kept, 0, part.data(), 64));
  EXPECT_EQ(receiver_.Recv(0).size(), ipc::kMaxMessageSize);  // the oldest one kept
}

TEST_F(Channel, StoredSlotNamingAStorageNobodyCreatedLeavesItUncreated) {
  const uint64_t n = 3333333;
  const std::wstring storage = Utf8ToWide("Global\\__IPC_SHM__" + ipc::ChunkStorageName(ipc::ChunkClass(n)));
  ASSERT_EQ(::OpenFileMappingW(FILE_MAP_READ, FALSE, storage.c_str()), nullptr);
  const uint32_t peer = receiver_.connection_id() + 1000;
  ASSERT_TRUE(Forge(receiver_, peer, 0x30000000u, static_cast<int32_t>(n - 64), nullptr, 0, true, 0));
  ASSERT_TRUE(Forge(receiver_, peer, 0x30000001u, -60, "good", 4));
  EXPECT_EQ(receiver_.Recv(0).CopyText(), "good");  // the stored one is skipped
  const HANDLE created = ::OpenFileMappingW(FILE_MAP_READ, FALSE, storage.c_str());
  EXPECT_EQ(created, nullptr);
  if (created) ::CloseHandle(created);
}

TEST_F(Channel, ReceivingThreadsThatEndMidMessageLeaveTheHeapIntact) {
  const uint32_t peer = receiver_.connection_id() + 1000;
  const std::vector<uint8_t> part = ipc_peer::Pattern(64, 30);
  for (uint32_t i = 0; i < 16; ++i) {
    ASSERT_TRUE(Forge(receiver_, peer, 0x60000000u + i, 4096, part.data(), 64));
    bool kept = false;
    std::thread reader([&] { kept = receiver_.Recv(0).empty(); });
    reader.join();
    EXPECT_TRUE(kept) << i;  // a first fragment waits for the rest
  }
  EXPECT_TRUE(::HeapValidate(::GetProcessHeap(), 0, nullptr));
}

TEST_F(Channel, ReceivedTextIsCutAtItsNulAndNeverReadPastItsLength) {
  ASSERT_TRUE(sender_.Send(0, "json\0tail", 9));
  EXPECT_EQ(receiver_.Recv(0).CopyText(), "json");
  const std::vector<uint8_t> no_nul(200, 'a');
  ASSERT_TRUE(sender_.Send(0, no_nul.data(), no_nul.size()));
  EXPECT_EQ(receiver_.Recv(0).CopyText(), std::string(200, 'a'));
}

TEST_F(Channel, ShutdownWaitsForSentChunksUntilTakenOrReceiversGone) {
  ASSERT_TRUE(ipc::WaitForSentChunks(0));
  const std::vector<uint8_t> bytes = ipc_peer::Pattern(5000, 1);
  ASSERT_TRUE(sender_.Send(0, bytes.data(), bytes.size()));
  EXPECT_EQ(ipc::OutstandingSentChunks(), 1u);
  EXPECT_FALSE(ipc::WaitForSentChunks(0));
  {
    ShmMessage taken = receiver_.Recv(0);
    EXPECT_EQ(ipc::OutstandingSentChunks(), 1u);  // still read in place
  }
  EXPECT_TRUE(ipc::WaitForSentChunks(0));

  ASSERT_TRUE(sender_.Send(0, bytes.data(), bytes.size()));
  receiver_.Disconnect();  // the only receiver is gone: nobody to wait for
  EXPECT_TRUE(ipc::WaitForSentChunks(0));
}

TEST(ChannelSegment, QueueWhoseSetUpLockHolderDiedIsUnusable) {
  auto patience = ipc::SpinLockPatience().Override(std::chrono::milliseconds(0));
  const std::string name = ipc_test::UniqueName("deadspin");
  ipc::ShmHandle creator(false);  // made the segment and died inside its one-time set-up
  ASSERT_TRUE(creator.Acquire(ipc::QueueSegmentName(name), ipc::kQueueSegmentSize));
  uint32_t* spin = static_cast<uint32_t*>(creator.address()) + 1;  // offset 4
  *spin = 1;
  ipc_test::DiagCapture diag;
  ShmChannel channel;
  auto opened = std::async(std::launch::async, [&] { return channel.Open(name, false); });
  const bool returned = opened.wait_for(std::chrono::seconds(60)) == std::future_status::ready;  // a guard
  *spin = 0;  // lets a hanging open finish
  ASSERT_TRUE(returned);
  EXPECT_FALSE(opened.get());
  EXPECT_FALSE(channel.Connect(true));
  EXPECT_EQ(diag.Count("fail: init queue head"), 1u);
}

TEST(ChannelSegment, UndersizedExistingQueueIsUnusable) {
  const std::string name = ipc_test::UniqueName("small");
  const auto undersized_before = ipc::PeerFaultCount(ipc::PeerFault::kUndersizedSegment);
  ipc::ShmHandle squatter(false);
  ASSERT_TRUE(squatter.Acquire(ipc::QueueSegmentName(name), 4096));
  ipc_test::DiagCapture diag;
  ShmChannel channel;
  EXPECT_FALSE(channel.Open(name, false));
  EXPECT_FALSE(channel.Connect(true));
  EXPECT_FALSE(channel.Send(0, "x", 1));
  EXPECT_EQ(diag.Count("fail: send, queue_of(h)->elems() == nullptr\n"), 1u);
  EXPECT_GE(ipc::PeerFaultCount(ipc::PeerFault::kUndersizedSegment) - undersized_before, 1u);
}

}  // namespace
