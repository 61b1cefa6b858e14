// Chunk storages: size classes, the free list and who may hand a chunk back, and when.
#include <windows.h>

#include <gtest/gtest.h>

#include <future>
#include <set>

#include "ipc/backoff.h"
#include "ipc/chunk_storage.h"
#include "ipc/shm_channel.h"
#include "ipc/shm_memory.h"
#include "ipc_test_support.h"
#include "peer_pattern.h"

namespace {

using ipc::ChunkClass;

// Every test that inspects a fresh storage uses a class no other test touches.
uint8_t* Storage(uint64_t n) { return ipc::chunk_storages(ChunkClass(n)); }

std::vector<uint8_t> FreeList(uint64_t n) {
  uint8_t* base = Storage(n);
  std::vector<uint8_t> list;
  for (uint8_t at = base[32]; at < 32 && list.size() <= 32; at = base[at]) list.push_back(at);
  return list;
}

TEST(ChunkStorage, SizeClassesNamesAndSizes) {
  struct Case {
    uint64_t n, chunk_class;
  };
  for (const Case& c : {Case{65, 1024}, Case{1016, 1024}, Case{1017, 2048}, Case{2040, 2048}, Case{2041, 3072},
                        Case{1024 * 1024, 1024 * 1024 + 1024}}) {
    EXPECT_EQ(ChunkClass(c.n), c.chunk_class) << c.n;
  }
  EXPECT_EQ(ipc::ChunkStorageName(1024), "__CHUNK_INFO__1024");
  EXPECT_EQ(ipc::ChunkStorageSize(1024), 32u * 1024 + 40);
  // Sizes are computed in 64 bits: a class beyond 4 GB does not wrap to a small one.
  EXPECT_EQ(ChunkClass(uint64_t{1} << 33), (uint64_t{1} << 33) + 1024);
}

TEST(ChunkStorage, FreshStorageIsSetUpAndThe33rdTakerGetsNothing) {
  const uint64_t n = 300000;
  std::vector<int32_t> taken;
  for (int i = 0; i < 32; ++i) {
    ipc::ChunkRef chunk = ipc::acquire_storage(n, 1);
    ASSERT_NE(chunk.data, nullptr) << i;
    taken.push_back(chunk.id);
  }
  for (int i = 0; i < 32; ++i) EXPECT_EQ(taken[i], i);
  EXPECT_EQ(Storage(n)[32], 32);
  EXPECT_EQ(Storage(n)[33], 1);
  EXPECT_EQ(ipc::acquire_storage(n, 1).data, nullptr);
  for (int32_t id : taken) ipc::release_storage(id, n);
}

TEST(ChunkStorage, ExistingListWithoutSetUpFlagIsKept) {
  const uint64_t n = 310000;
  ipc::ShmHandle early(true);
  ASSERT_TRUE(early.Acquire(ipc::ChunkStorageName(ChunkClass(n)), ipc::ChunkStorageSize(ChunkClass(n))));
  auto* base = static_cast<uint8_t*>(early.address());
  for (int i = 0; i < 32; ++i) base[i] = 32;
  base[32] = 5;  // one free chunk, number 5
  EXPECT_EQ(ipc::acquire_storage(n, 1).id, 5);
  EXPECT_EQ(ipc::acquire_storage(n, 1).data, nullptr);
  ipc::release_storage(5, n);
}

TEST(ChunkStorage, BrokenFreeListFromAPeerYieldsNoChunk) {
  struct Case {
    uint64_t n;
    uint8_t head, link;
  };
  // The counters are process-wide: only their change across this test counts.
  const auto free_list_before = ipc::PeerFaultCount(ipc::PeerFault::kBadFreeList);
  const auto bad_chunk_before = ipc::PeerFaultCount(ipc::PeerFault::kBadChunkId);
  for (const Case& c : {Case{320000, 200, 1}, Case{330000, 3, 99}}) {
    ipc::ShmHandle early(true);
    ASSERT_TRUE(early.Acquire(ipc::ChunkStorageName(ChunkClass(c.n)), ipc::ChunkStorageSize(ChunkClass(c.n))));
    auto* base = static_cast<uint8_t*>(early.address());
    base[33] = 1;
    base[32] = c.head;
    base[3] = c.link;
    EXPECT_EQ(ipc::acquire_storage(c.n, 1).data, nullptr) << c.n;
    EXPECT_EQ(ipc::find_storage(32, c.n), nullptr);
    ipc::release_storage(40, c.n);  // out of range: ignored
  }
  EXPECT_GE(ipc::PeerFaultCount(ipc::PeerFault::kBadFreeList) - free_list_before, 1u);
  EXPECT_GE(ipc::PeerFaultCount(ipc::PeerFault::kBadChunkId) - bad_chunk_before, 1u);
}

TEST(ChunkStorage, UndersizedStorageIsNotMapped) {
  const uint64_t n = 340000;
  ipc::ShmHandle squatter(true);
  ASSERT_TRUE(squatter.Acquire(ipc::ChunkStorageName(ChunkClass(n)), 4096));
  ipc_test::DiagCapture diag;
  EXPECT_EQ(ipc::acquire_storage(n, 1).data, nullptr);
  EXPECT_EQ(ipc::find_storage(31, n), nullptr);
  // Only the sender's open reports it; a receiver's look-up just finds nothing usable.
  EXPECT_EQ(diag.Count("[chunk_storages] chunk_shm.id_info_.acquire failed: chunk_size = 340992\n"), 1u);
}

TEST(ChunkStorage, SpinWordWhoseHolderDiedMakesTheStorageUnusable) {
  auto patience = ipc::SpinLockPatience().Override(std::chrono::milliseconds(0));
  const uint64_t n = 390000;
  ipc::ShmHandle holder(true);  // another process's view; it died holding the free-list lock
  ASSERT_TRUE(holder.Acquire(ipc::ChunkStorageName(ChunkClass(n)), ipc::ChunkStorageSize(ChunkClass(n))));
  uint32_t* spin = reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(holder.address()) + 36);
  *spin = 1;
  const unsigned long long dead_before = ipc::PeerFaultCount(ipc::PeerFault::kDeadSpinWord);
  auto taken = std::async(std::launch::async, [n] { return ipc::acquire_storage(n, 1).data; });
  const bool returned = taken.wait_for(std::chrono::seconds(60)) == std::future_status::ready;  // a guard
  *spin = 0;  // lets a hanging call finish
  ASSERT_TRUE(returned);
  EXPECT_EQ(taken.get(), nullptr);
  EXPECT_EQ(ipc::acquire_storage(n, 1).data, nullptr);  // not tried again in this process
  EXPECT_EQ(ipc::PeerFaultCount(ipc::PeerFault::kDeadSpinWord) - dead_before, 1u);

  // A message of that class still crosses, as fragments.
  const std::string name = ipc_test::UniqueName("deadclass");
  ipc::ShmChannel receiver(name, false), sender(name, false);
  ASSERT_TRUE(receiver.Connect(true));
  const std::vector<uint8_t> bytes = ipc_peer::Pattern(n, 9);
  auto received = std::async(std::launch::async, [&receiver] { return receiver.Recv(60000); });
  EXPECT_TRUE(sender.Send(60000, bytes.data(), bytes.size()));  // thousands of slots: waits for the reader
  ipc::ShmMessage message = received.get();
  EXPECT_FALSE(message.stored());
  EXPECT_EQ(message.CopyBytes(), bytes);
}

TEST(ChunkStorage, LastOfTwoReceiversFreesAndADisconnectedOneCountsAsDone) {
  const uint64_t n = 350000;
  ipc::ChunkRef chunk = ipc::acquire_storage(n, 0b11);
  ipc::recycle_storage(chunk.id, n, 0b11, 0b01);
  EXPECT_EQ(FreeList(n).size(), 31u);
  ipc::recycle_storage(chunk.id, n, 0b11, 0b10);
  EXPECT_EQ(FreeList(n).front(), chunk.id);

  chunk = ipc::acquire_storage(n, 0b11);
  ipc::recycle_storage(chunk.id, n, 0b01, 0b01);  // receiver 1 left before releasing
  EXPECT_EQ(FreeList(n).front(), chunk.id);
}

TEST(ChunkStorage, AChunkIsFreedExactlyOnce) {
  const uint64_t n = 360000;
  ipc::ChunkRef chunk = ipc::acquire_storage(n, 1);
  ipc::recycle_storage(chunk.id, n, 1, 1);
  ipc::recycle_storage(chunk.id, n, 1, 1);
  ipc::release_storage(chunk.id, n);
  const std::vector<uint8_t> list = FreeList(n);
  EXPECT_EQ(list.size(), 32u);
  EXPECT_EQ(std::set<uint8_t>(list.begin(), list.end()).size(), 32u);
}

// A forced push over a stored message: receivers that already took it keep it readable;
// a chunk every receiver already released is not freed a second time.
class ForcedOverStored : public ::testing::Test {
 protected:
  void SetUp() override {
    name_ = ipc_test::UniqueName("forced");
    ASSERT_TRUE(reader_.Open(name_, false));
    ASSERT_TRUE(reader_.Connect(true));
    ASSERT_TRUE(sender_.Open(name_, false));
  }
  void SendAndReadSmall(int count) {
    for (int i = 0; i < count; ++i) {
      ASSERT_TRUE(sender_.Send(0, "s", 1));
      ASSERT_EQ(reader_.Recv(0).size(), 1u);
    }
  }
  std::string name_;
  ipc::ShmChannel reader_, sender_;
};

TEST_F(ForcedOverStored, ChunkHeldByAReaderStaysTakenUntilItLetsGo) {
  ipc::ShmChannel lagging(name_, false);
  ASSERT_TRUE(lagging.Connect(true));
  const std::vector<uint8_t> bytes = ipc_peer::Pattern(370000, 3);
  ASSERT_TRUE(sender_.Send(0, bytes.data(), bytes.size()));
  ipc::ShmMessage held = reader_.Recv(0);
  ASSERT_TRUE(held.stored());
  SendAndReadSmall(255);
  ASSERT_TRUE(sender_.Send(0, "f", 1));  // forced over the stored message's slot
  EXPECT_EQ(sender_.connected(), reader_.receiver_bit());
  ipc::ChunkRef other = ipc::acquire_storage(bytes.size(), 1);
  EXPECT_NE(other.id, held.chunk_id());
  std::fill_n(static_cast<uint8_t*>(other.data), bytes.size(), 0xEE);
  EXPECT_EQ(held.CopyBytes(), bytes);
  ipc::release_storage(other.id, bytes.size());
  const int32_t id = held.chunk_id();
  held.Reset();
  EXPECT_EQ(FreeList(bytes.size()).front(), id);
}

TEST_F(ForcedOverStored, ChunkAlreadyReleasedByEveryReaderIsNotFreedAgain) {
  const std::vector<uint8_t> first = ipc_peer::Pattern(380000, 1);
  const uint32_t slot_cursor = *ipc::ShmRing::WriteCursor(sender_.queue());
  ASSERT_TRUE(sender_.Send(0, first.data(), first.size()));
  int32_t first_id = reader_.Recv(0).chunk_id();  // taken and released at once
  SendAndReadSmall(255);
  ASSERT_EQ(*ipc::ShmRing::WriteCursor(sender_.queue()) % 256, slot_cursor % 256);
  // The same chunk now carries a new message that the reader holds.
  const std::vector<uint8_t> second = ipc_peer::Pattern(380000, 2);
  ipc::ShmChannel side(ipc_test::UniqueName("side"), false);
  ASSERT_TRUE(side.Connect(true));
  ipc::ShmChannel side_sender(side.name(), false);
  ASSERT_TRUE(side_sender.Send(0, second.data(), second.size()));
  ipc::ShmMessage held = side.Recv(0);
  ASSERT_EQ(held.chunk_id(), first_id);
  // Forcing over the old slot finds every reader done with it.
  ipc::SlotWrite write;
  write.remain = -63;
  write.data = "f";
  write.length = 1;
  ASSERT_TRUE(ipc::ShmRing::ForcePush(sender_.queue(), write));
  ipc::ChunkRef next = ipc::acquire_storage(second.size(), 1);
  EXPECT_NE(next.id, first_id);
  EXPECT_EQ(held.CopyBytes(), second);
  if (next.data) ipc::release_storage(next.id, second.size());
}

}  // namespace
