// Sending and receiving on one channel inside one process, including slots forged the way a
// broken or hostile peer could write them.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <future>
#include <memory>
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
