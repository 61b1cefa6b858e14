#pragma once
// Machine-wide chunk storages for messages longer than one slot: one segment per size class
// ("Global\__IPC_SHM____CHUNK_INFO__<S>"), 32 chunks each, with a free list under a spin word.

#include <cstddef>
#include <cstdint>
#include <string>

namespace ipc {

inline constexpr uint32_t kChunkCount = 32;
inline constexpr uint32_t kChunkNone = 32;  // free-list end
inline constexpr size_t kChunkHeadSize = 40;
inline constexpr size_t kChunkWordSize = 8;  // receivers word and padding before the data

namespace chunk_layout {
inline constexpr size_t kLinks = 0;
inline constexpr size_t kHead = 32;
inline constexpr size_t kSetupDone = 33;
inline constexpr size_t kSpinWord = 36;
inline constexpr size_t kChunks = 40;
}  // namespace chunk_layout

// Smallest multiple of 1024 that holds n + 8 bytes, computed in 64 bits.
uint64_t ChunkClass(uint64_t n);
uint64_t ChunkStorageSize(uint64_t chunk_class);
std::string ChunkStorageName(uint64_t chunk_class);

// Base address of the storage of class S, mapped on first use; null when it cannot be opened.
uint8_t* chunk_storages(uint64_t chunk_class);

struct ChunkRef {
  int32_t id = 0;
  void* data = nullptr;
};
// Takes a free chunk for a message of n bytes and marks `receivers` as its holders.
ChunkRef acquire_storage(uint64_t n, uint32_t receivers);
void* find_storage(int64_t id, uint64_t n);
// One receiver lets go of a message read in place; the last one frees the chunk.
void recycle_storage(int64_t id, uint64_t n, uint32_t receivers_now, uint32_t own_bit);
void release_storage(int64_t id, uint64_t n);
// A forced push overwrites the slot of a stored message: receivers that never read it
// (`laggards`) are struck off; the chunk is freed only when nobody else still holds it.
void clear_stored_message(int64_t id, uint64_t n, uint32_t laggards);

// Receivers word of chunk `id` of the class of n (null when unusable): who still holds it.
uint32_t* chunk_word(int64_t id, uint64_t n);

}  // namespace ipc
