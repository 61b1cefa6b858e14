#include "ipc/chunk_storage.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "ipc/backoff.h"
#include "ipc/shm_diag.h"
#include "ipc/shm_memory.h"

namespace ipc {
namespace {

// Kept for the life of the process (never destroyed: message buffers may be released
// by static destructors after this file's statics are gone).
struct Storage {
  ShmHandle handle{true};
  // Its spin word stayed taken (a holder died): no chunk of it is handed out or freed again.
  // Messages already read in place stay mapped.
  bool dead = false;
};
struct Directory {
  std::shared_mutex mutex;
  std::unordered_map<uint64_t, std::unique_ptr<Storage>> storages;
};
Directory& Dir() {
  static Directory* directory = new Directory;
  return *directory;
}

// A sender creates the storage of its class; a receiver only opens one that a sender made,
// so a slot naming an arbitrary class cannot make us create machine-wide segments.
bool MapStorage(Storage& storage, uint64_t chunk_class, bool create) {
  if (storage.handle.valid()) return true;
  const std::string name = ChunkStorageName(chunk_class);
  const size_t size = static_cast<size_t>(ChunkStorageSize(chunk_class));
  if (create ? storage.handle.Acquire(name, size, true) : storage.handle.OpenExisting(name, size, true)) return true;
  if (create) {
    ShmDiag(DiagStream::kStderr, "[chunk_storages] chunk_shm.id_info_.acquire failed: chunk_size = %zd\n",
            static_cast<ptrdiff_t>(chunk_class));
  }
  return false;
}

// Base address of the storage of the class; null when it is unusable or (unless `create`) absent.
uint8_t* StorageBase(uint64_t chunk_class, bool create) {
  Directory& dir = Dir();
  {
    std::shared_lock<std::shared_mutex> lock(dir.mutex);
    auto found = dir.storages.find(chunk_class);
    if (found != dir.storages.end() && found->second->handle.valid()) {
      return found->second->dead ? nullptr : static_cast<uint8_t*>(found->second->handle.address());
    }
  }
  std::unique_lock<std::shared_mutex> lock(dir.mutex);
  auto found = dir.storages.find(chunk_class);
  if (found == dir.storages.end()) {
    auto storage = std::make_unique<Storage>();
    if (!MapStorage(*storage, chunk_class, create)) return nullptr;
    found = dir.storages.emplace(chunk_class, std::move(storage)).first;
  } else if (!MapStorage(*found->second, chunk_class, create)) {
    return nullptr;
  }
  return found->second->dead ? nullptr : static_cast<uint8_t*>(found->second->handle.address());
}

void MarkDead(uint64_t chunk_class) {
  Directory& dir = Dir();
  std::unique_lock<std::shared_mutex> lock(dir.mutex);
  auto found = dir.storages.find(chunk_class);
  if (found == dir.storages.end() || found->second->dead) return;
  found->second->dead = true;
  ReportPeerFault(PeerFault::kDeadSpinWord, "[chunk_storages] spin word of chunk_size = %llu stays taken, storage unused\n",
                  static_cast<unsigned long long>(chunk_class));
}

uint8_t* Links(uint8_t* base) { return base + chunk_layout::kLinks; }
uint8_t& Head(uint8_t* base) { return base[chunk_layout::kHead]; }
uint32_t* Spin(uint8_t* base) { return reinterpret_cast<uint32_t*>(base + chunk_layout::kSpinWord); }
uint8_t* Chunk(uint8_t* base, uint64_t chunk_class, uint32_t id) {
  return base + chunk_layout::kChunks + static_cast<uint64_t>(id) * chunk_class;
}

// Ids travel in slots written by other processes: only 0-31 name a chunk.
bool ValidId(int64_t id, uint64_t n, const char* who) {
  if (id < 0) {
    ShmDiag(DiagStream::kStderr, "[%s] id is invalid: id = %ld, size = %zd\n", who, static_cast<long>(id),
            static_cast<ptrdiff_t>(n));
    return false;
  }
  if (id >= kChunkCount) {
    ReportPeerFault(PeerFault::kBadChunkId, "[%s] chunk id out of range: id = %lld, size = %llu\n", who,
                    static_cast<long long>(id), static_cast<unsigned long long>(n));
    return false;
  }
  return true;
}

// Puts `id` in front of the free list unless it is already on it; the caller holds the spin word.
void LinkFree(uint8_t* base, uint32_t id) {
  uint8_t head = Head(base);
  if (head > kChunkNone) {
    ReportPeerFault(PeerFault::kBadFreeList, "[release_storage] free-list head out of range: %u\n", head);
    head = static_cast<uint8_t>(kChunkNone);  // the rest of a broken list is lost, never followed
  }
  for (uint32_t at = head, steps = 0; at != kChunkNone && steps <= kChunkCount; at = Links(base)[at], ++steps) {
    if (at == id) return;  // already free: a second release must not link it twice
    if (Links(base)[at] > kChunkNone) break;
  }
  Links(base)[id] = head;
  Head(base) = static_cast<uint8_t>(id);
}

void FreeChunk(uint8_t* base, uint64_t chunk_class, uint32_t id) {
  if (!SpinLock::Lock(Spin(base))) {
    MarkDead(chunk_class);
    return;
  }
  LinkFree(base, id);
  SpinLock::Unlock(Spin(base));
}

}  // namespace

uint64_t ChunkClass(uint64_t n) { return ((n + 7) & ~uint64_t{1023}) + 1024; }
uint64_t ChunkStorageSize(uint64_t chunk_class) { return chunk_class * kChunkCount + kChunkHeadSize; }
std::string ChunkStorageName(uint64_t chunk_class) {
  return "__CHUNK_INFO__" + std::to_string(static_cast<unsigned long long>(chunk_class));
}

uint8_t* chunk_storages(uint64_t chunk_class) { return StorageBase(chunk_class, true); }

ChunkRef acquire_storage(uint64_t n, uint32_t receivers) {
  const uint64_t chunk_class = ChunkClass(n);
  uint8_t* base = chunk_storages(chunk_class);
  if (!base) return {};
  if (!SpinLock::Lock(Spin(base))) {
    MarkDead(chunk_class);
    return {};
  }
  if (base[chunk_layout::kSetupDone] == 0) {
    bool all_zero = true;
    for (size_t i = 0; i < 34; ++i) all_zero = all_zero && base[i] == 0;
    if (all_zero) {
      for (uint32_t i = 0; i < kChunkCount; ++i) Links(base)[i] = static_cast<uint8_t>(i + 1);
    }
  }
  base[chunk_layout::kSetupDone] = 1;
  int32_t taken = -1;
  const uint8_t head = Head(base);
  if (head < kChunkCount && Links(base)[head] <= kChunkNone) {
    Head(base) = Links(base)[head];
    taken = head;
  } else if (head != kChunkNone) {
    ReportPeerFault(PeerFault::kBadFreeList, "[acquire_storage] free list is broken: head = %u, size = %llu\n",
                    head, static_cast<unsigned long long>(chunk_class));
  }
  SpinLock::Unlock(Spin(base));
  if (taken < 0) return {};
  uint8_t* chunk = Chunk(base, chunk_class, static_cast<uint32_t>(taken));
  std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(chunk)).store(receivers);
  return ChunkRef{taken, chunk + kChunkWordSize};
}

void* find_storage(int64_t id, uint64_t n) {
  if (!ValidId(id, n, "find_storage")) return nullptr;
  const uint64_t chunk_class = ChunkClass(n);
  uint8_t* base = StorageBase(chunk_class, false);
  if (!base) return nullptr;
  return Chunk(base, chunk_class, static_cast<uint32_t>(id)) + kChunkWordSize;
}

uint32_t* chunk_word(int64_t id, uint64_t n) {
  if (id < 0 || id >= kChunkCount) return nullptr;
  const uint64_t chunk_class = ChunkClass(n);
  uint8_t* base = StorageBase(chunk_class, false);
  if (!base) return nullptr;
  return reinterpret_cast<uint32_t*>(Chunk(base, chunk_class, static_cast<uint32_t>(id)));
}

namespace {

// Strikes `drop` off the chunk's holders; frees the chunk when this turned the word to 0.
void StrikeOff(int64_t id, uint64_t n, uint32_t keep_mask) {
  const uint64_t chunk_class = ChunkClass(n);
  uint8_t* base = StorageBase(chunk_class, false);
  if (!base) return;
  std::atomic_ref<uint32_t> word(*reinterpret_cast<uint32_t*>(Chunk(base, chunk_class, static_cast<uint32_t>(id))));
  uint32_t seen = word.load();
  uint32_t next = 0;
  Backoff backoff;
  for (;;) {
    if (seen == 0) return;  // already free (or never ours): freeing again would corrupt the list
    next = seen & keep_mask;
    if (next == seen) return;
    if (word.compare_exchange_weak(seen, next)) break;
    backoff.Wait();
  }
  if (next == 0) FreeChunk(base, chunk_class, static_cast<uint32_t>(id));
}

}  // namespace

void recycle_storage(int64_t id, uint64_t n, uint32_t receivers_now, uint32_t own_bit) {
  if (!ValidId(id, n, "recycle_storage")) return;
  StrikeOff(id, n, receivers_now & ~own_bit);
}

void clear_stored_message(int64_t id, uint64_t n, uint32_t laggards) {
  if (!ValidId(id, n, "release_storage")) return;
  if (laggards == 0) return;  // every receiver took the message: their releases free it
  StrikeOff(id, n, ~laggards);
}

void release_storage(int64_t id, uint64_t n) {
  if (!ValidId(id, n, "release_storage")) return;
  const uint64_t chunk_class = ChunkClass(n);
  uint8_t* base = StorageBase(chunk_class, false);
  if (base) FreeChunk(base, chunk_class, static_cast<uint32_t>(id));
}

}  // namespace ipc
