// The bytes other processes read: a channel's segments mapped raw and checked field by field.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "base/object_security.h"
#include "base/system_helpers.h"
#include "ipc/shm_channel.h"
#include "ipc_test_support.h"
#include "object_security_readback.h"

namespace {

class RawSegment {
 public:
  explicit RawSegment(const std::string& full_name) {
    mapping_ = ::OpenFileMappingW(FILE_MAP_ALL_ACCESS, FALSE, Utf8ToWide(full_name).c_str());
    if (mapping_) base_ = static_cast<uint8_t*>(::MapViewOfFile(mapping_, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    if (base_) {
      MEMORY_BASIC_INFORMATION info{};
      ::VirtualQuery(base_, &info, sizeof(info));
      size_ = info.RegionSize;
    }
  }
  ~RawSegment() {
    if (base_) ::UnmapViewOfFile(base_);
    if (mapping_) ::CloseHandle(mapping_);
  }
  template <typename T>
  T At(size_t offset) const {
    T value;
    std::memcpy(&value, base_ + offset, sizeof(T));
    return value;
  }
  const uint8_t* base() const { return base_; }
  size_t size() const { return size_; }

 private:
  HANDLE mapping_ = nullptr;
  uint8_t* base_ = nullptr;
  size_t size_ = 0;
};

bool MutexExists(const std::string& name) {
  HANDLE h = ::OpenMutexW(SYNCHRONIZE, FALSE, Utf8ToWide(name).c_str());
  if (h) ::CloseHandle(h);
  return h != nullptr;
}
bool SemaphoreExists(const std::string& name) {
  HANDLE h = ::OpenSemaphoreW(SYNCHRONIZE, FALSE, Utf8ToWide(name).c_str());
  if (h) ::CloseHandle(h);
  return h != nullptr;
}

constexpr size_t Slot(uint32_t i) { return 192 + 96 * static_cast<size_t>(i); }
constexpr uint64_t ReadersOf(uint64_t rs) { return rs & 0xFFFFFFFFull; }
constexpr uint64_t CounterOf(uint64_t rs) { return (rs >> 32) & 0xFFFFFF; }
constexpr uint64_t EpochOf(uint64_t rs) { return rs >> 56; }

TEST(ChannelLayout, NamedObjectsOfAGlobalChannel) {
  const std::string name = ipc_test::UniqueName("names");
  ipc::ShmChannel channel(name, true);
  ASSERT_TRUE(channel.queue());
  for (const char* waiter : {"__CC_CONN__", "__WT_CONN__", "__RD_CONN__"}) {
    const std::string base = std::string("_waiter_cond_") + waiter + name;
    EXPECT_TRUE(SemaphoreExists("Global\\_cond_sem_" + base)) << base;
    EXPECT_TRUE(MutexExists("Global\\_cond_lock_" + base)) << base;
    EXPECT_NE(RawSegment("Global\\__IPC_SHM___cond_shm_" + base).base(), nullptr) << base;
    // The waiter's own mutex carries no namespace prefix.
    EXPECT_TRUE(MutexExists(std::string("_waiter_lock_") + waiter + name)) << waiter;
  }
  EXPECT_NE(RawSegment("Global\\__IPC_SHM____AC_CONN__" + name).base(), nullptr);
  const bool counter = RawSegment("Global\\__IPC_SHM____CA_CONN__").base() ||
                       RawSegment("Local\\__IPC_SHM____CA_CONN__").base();
  EXPECT_TRUE(counter);
  RawSegment queue("Global\\__IPC_SHM____QU_CONN__64__8__" + name);
  ASSERT_NE(queue.base(), nullptr);
  EXPECT_GE(queue.size(), 24832u);
  EXPECT_EQ(queue.At<uint8_t>(8), 1);  // set-up done
}

// Purpose: every named object of a channel lets in SYSTEM, Administrators and the desktop's session only, the
// session with a peer's rights; a second opener of the same names (as a peer) still connects and sends.
TEST(ChannelLayout, NamedObjectsCarryTheSharedDescriptor) {
  constexpr wchar_t kSession[] = L"S-1-5-5-0-4242";
  auto sid = base::DesktopSessionSidSeam().Override([&] { return std::wstring(kSession); });
  using test::ObjectType;
  using Kind = base::SharedObjectKind;
  for (const bool global : {true, false}) {
    SCOPED_TRACE(global);
    const std::string name = ipc_test::UniqueName("sd");
    const std::string ns = global ? "Global\\" : "Local\\";
    ipc::ShmChannel receiver(name, global), sender(name, global);
    ASSERT_TRUE(receiver.Connect(true));
    ASSERT_TRUE(sender.Connect(false));
    struct Object {
      ObjectType type;
      Kind kind;
      std::string name;
    };
    std::vector<Object> objects{{ObjectType::kMapping, Kind::kMapping, ns + "__IPC_SHM____AC_CONN__" + name},
                                {ObjectType::kMapping, Kind::kMapping, ns + "__IPC_SHM____QU_CONN__64__8__" + name}};
    for (const char* waiter : {"__CC_CONN__", "__WT_CONN__", "__RD_CONN__"}) {
      const std::string base = std::string("_waiter_cond_") + waiter + name;
      objects.push_back({ObjectType::kSemaphore, Kind::kSemaphore, ns + "_cond_sem_" + base});
      objects.push_back({ObjectType::kMutex, Kind::kMutex, ns + "_cond_lock_" + base});
      objects.push_back({ObjectType::kMapping, Kind::kMapping, ns + "__IPC_SHM___cond_shm_" + base});
      objects.push_back({ObjectType::kMutex, Kind::kMutex, std::string("_waiter_lock_") + waiter + name});
    }
    for (const Object& object : objects) {
      DWORD error = 0;
      const auto entries = test::NamedObjectEntries(object.type, Utf8ToWide(object.name), &error);
      EXPECT_EQ(error, 0u) << object.name;
      EXPECT_TRUE(test::SharedObjectEntriesMatch(entries, kSession, base::SharedObjectPeerAccess(object.kind)))
          << object.name << " has " << entries.size() << " entries";
    }
    ASSERT_TRUE(sender.Send(0, "x", 1));
    EXPECT_EQ(receiver.Recv(0).size(), 1u);
  }
}

TEST(ChannelLayout, HeadSlotsChunksAndEpochAsWritten) {
  const std::string name = ipc_test::UniqueName("layout");
  ipc::ShmChannel receiver(name, true), sender(name, true);
  ASSERT_TRUE(receiver.Connect(true));
  ASSERT_TRUE(sender.Connect(false));
  RawSegment queue("Global\\__IPC_SHM____QU_CONN__64__8__" + name);
  RawSegment acc("Global\\__IPC_SHM____AC_CONN__" + name);
  ASSERT_NE(queue.base(), nullptr);
  ASSERT_NE(acc.base(), nullptr);

  EXPECT_EQ(queue.At<uint32_t>(0), 1u);  // receiver 0 connected
  EXPECT_NE(queue.At<uint16_t>(24768), 0u);  // its holder token, in the head's unused tail
  EXPECT_EQ(queue.At<uint32_t>(4), 0u);  // set-up spin word free
  EXPECT_EQ(queue.At<uint8_t>(8), 1);
  EXPECT_EQ(queue.At<uint32_t>(64), 0u);  // write cursor
  EXPECT_EQ(queue.At<uint64_t>(128), 0u);  // epoch word

  // A 1-byte message: one slot, remain -63, the data zero-padded.
  const uint32_t first_id = acc.At<uint32_t>(0);
  ASSERT_TRUE(sender.Send(0, "x", 1));
  EXPECT_EQ(acc.At<uint32_t>(0), first_id + 1);
  EXPECT_EQ(queue.At<uint32_t>(64), 1u);
  EXPECT_EQ(queue.At<uint32_t>(Slot(0) + 0), sender.connection_id());
  EXPECT_EQ(queue.At<uint32_t>(Slot(0) + 4), first_id);
  EXPECT_EQ(queue.At<int32_t>(Slot(0) + 8), -63);
  EXPECT_EQ(queue.At<uint8_t>(Slot(0) + 12), 0);
  EXPECT_EQ(queue.At<uint8_t>(Slot(0) + 16), 'x');
  for (size_t i = 1; i < 64; ++i) EXPECT_EQ(queue.At<uint8_t>(Slot(0) + 16 + i), 0) << i;
  uint64_t rs = queue.At<uint64_t>(Slot(0) + 80);
  EXPECT_EQ(ReadersOf(rs), 1u);
  EXPECT_EQ(CounterOf(rs), 1u);
  EXPECT_EQ(EpochOf(rs), 0u);
  EXPECT_EQ(queue.At<uint64_t>(Slot(0) + 88), ~uint64_t{0});  // complement of cursor 0: readable

  // Popped by the only receiver: its bit leaves the read state and the slot is released
  // for the write one lap later (cursor + 256).
  ipc::ShmMessage one = receiver.Recv(0);
  ASSERT_EQ(one.size(), 1u);
  rs = queue.At<uint64_t>(Slot(0) + 80);
  EXPECT_EQ(ReadersOf(rs), 0u);
  EXPECT_EQ(CounterOf(rs), 2u);
  EXPECT_EQ(queue.At<uint64_t>(Slot(0) + 88), 256u);

  // A 100-byte message goes into a chunk of class 1024; the slot carries only the chunk id.
  std::vector<uint8_t> big(100);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i + 1);
  ASSERT_TRUE(sender.Send(0, big.data(), big.size()));
  EXPECT_EQ(queue.At<uint8_t>(Slot(1) + 12), 1);
  EXPECT_EQ(queue.At<int32_t>(Slot(1) + 8), 36);  // size - 64
  const int32_t chunk = queue.At<int32_t>(Slot(1) + 16);
  ASSERT_GE(chunk, 0);
  ASSERT_LT(chunk, 32);
  for (size_t i = 4; i < 64; ++i) EXPECT_EQ(queue.At<uint8_t>(Slot(1) + 16 + i), 0) << i;
  EXPECT_EQ(queue.At<uint64_t>(Slot(1) + 88), ~uint64_t{1});

  RawSegment storage("Global\\__IPC_SHM____CHUNK_INFO__1024");
  ASSERT_NE(storage.base(), nullptr);
  EXPECT_GE(storage.size(), 32u * 1024 + 40);
  EXPECT_EQ(storage.At<uint8_t>(33), 1);  // set-up done
  EXPECT_EQ(storage.At<uint32_t>(36), 0u);  // free-list spin word free
  const size_t chunk_at = 40 + static_cast<size_t>(chunk) * 1024;
  EXPECT_EQ(storage.At<uint32_t>(chunk_at), 1u);  // holders: receiver 0
  EXPECT_EQ(std::memcmp(storage.base() + chunk_at + 8, big.data(), big.size()), 0);
  EXPECT_NE(storage.At<uint8_t>(32), chunk);  // taken off the free list
  const uint8_t head_before = storage.At<uint8_t>(32);

  {
    ipc::ShmMessage stored = receiver.Recv(0);
    ASSERT_EQ(stored.size(), 100u);
    EXPECT_TRUE(stored.stored());
    EXPECT_EQ(stored.CopyBytes(), big);
  }
  // Released by its last holder: back in front of the free list.
  EXPECT_EQ(storage.At<uint32_t>(chunk_at), 0u);
  EXPECT_EQ(storage.At<uint8_t>(32), chunk);
  EXPECT_EQ(storage.At<uint8_t>(chunk), head_before);

  // A lagging second receiver: after 256 unread messages the next write is forced,
  // the epoch byte of the head and of the forced slot becomes 1 and only the laggard leaves.
  ipc::ShmChannel lagging(name, true);
  ASSERT_TRUE(lagging.Connect(true));
  EXPECT_EQ(queue.At<uint32_t>(0), 3u);
  ipc_test::DiagCapture diag;
  for (int i = 0; i < 256; ++i) {
    ASSERT_TRUE(sender.Send(0, "m", 1));
    ASSERT_EQ(receiver.Recv(0).size(), 1u);
  }
  EXPECT_EQ(queue.At<uint64_t>(128), 0u);
  ASSERT_TRUE(sender.Send(0, "f", 1));
  EXPECT_EQ(queue.At<uint64_t>(128), uint64_t{1} << 56);
  EXPECT_EQ(queue.At<uint32_t>(0), 1u);  // only the reader that kept up
  EXPECT_EQ(queue.At<uint16_t>(24768 + 2), 0u);  // the laggard's token went with its bit
  const uint32_t forced_cursor = 2 + 256;
  EXPECT_EQ(queue.At<uint32_t>(64), forced_cursor + 1);
  rs = queue.At<uint64_t>(Slot(forced_cursor % 256) + 80);
  EXPECT_EQ(EpochOf(rs), 1u);
  EXPECT_EQ(ReadersOf(rs), 1u);
  EXPECT_EQ(queue.At<uint64_t>(Slot(forced_cursor % 256) + 88), ~uint64_t{forced_cursor});
  EXPECT_EQ(diag.Count("force_push: msg_id = "), 1u);
  EXPECT_EQ(diag.Count("force_push: k = 0, cc = 3, rem_cc = 2\n"), 1u);
}

}  // namespace
