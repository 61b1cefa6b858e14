/*
 * Keeps a process-wide list, behind one mutex, of large-message chunks this process filled, each
 * with the receiver bits its word showed at send time. Every call first drops chunks whose
 * recorded receivers have all released them. WaitForSentChunks then polls until the rest are
 * released or their channel has none of those receivers still connected.
 */
#include "ipc/sent_chunks.h"

#include <windows.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "ipc/chunk_storage.h"
#include "ipc/shm_memory.h"
#include "ipc/shm_ring.h"

namespace ipc {
namespace {

struct SentChunk {
  int32_t id;
  uint64_t size;
  uint32_t receivers;  // holders when it was sent: a word that no longer shares them was reused
  std::string channel;
  bool global;
};

std::mutex& Mutex() {
  // Allocated and never freed, so the mutex and the list stay usable from code that runs while
  // statics are destroyed at exit.
  static std::mutex* mutex = new std::mutex;
  return *mutex;
}
std::vector<SentChunk>& Sent() {
  static auto* sent = new std::vector<SentChunk>;
  return *sent;
}

constexpr size_t kMaxRemembered = 4096;

uint32_t Holders(const SentChunk& chunk) {
  uint32_t* word = chunk_word(chunk.id, chunk.size);
  // Only receivers present at send time count, so bits that a later use of the word sets are
  // ignored; a missing word counts as released.
  return word ? std::atomic_ref<uint32_t>(*word).load() & chunk.receivers : 0;
}

}  // namespace

void RememberSentChunk(int32_t id, uint64_t size, const std::string& channel, bool global) {
  uint32_t* word = chunk_word(id, size);
  const uint32_t receivers = word ? std::atomic_ref<uint32_t>(*word).load() : 0;
  std::lock_guard<std::mutex> lock(Mutex());
  auto& sent = Sent();
  std::erase_if(sent, [](const SentChunk& chunk) { return Holders(chunk) == 0; });
  if (sent.size() >= kMaxRemembered) sent.erase(sent.begin());
  sent.push_back(SentChunk{id, size, receivers, channel, global});
}

bool WaitForSentChunks(uint32_t ms) {
  // The mutex is held across the sleeps, so RememberSentChunk blocks until the wait ends.
  std::lock_guard<std::mutex> lock(Mutex());
  auto& sent = Sent();
  std::map<std::pair<std::string, bool>, std::unique_ptr<ShmHandle>> queues;
  const ULONGLONG deadline = ::GetTickCount64() + ms;
  for (;;) {
    std::erase_if(sent, [&](const SentChunk& chunk) {
      const uint32_t holders = Holders(chunk);
      if (holders == 0) return true;
      auto& queue = queues[{chunk.channel, chunk.global}];
      if (!queue) {
        queue = std::make_unique<ShmHandle>(chunk.global);
        queue->Acquire(QueueSegmentName(chunk.channel), kQueueSegmentSize);
      }
      // A chunk whose channel queue cannot be opened, or none of whose holders is still connected,
      // is no longer waited for.
      if (!queue->valid()) return true;
      const uint32_t connected =
          std::atomic_ref<uint32_t>(*ShmRing::ConnectionMask(static_cast<uint8_t*>(queue->address()))).load();
      return (holders & connected) == 0;
    });
    if (sent.empty()) return true;
    // With ms set to 0, one pass is made, and any chunk still left makes the result false.
    if (::GetTickCount64() >= deadline) return false;
    ::Sleep(2);
  }
}

size_t OutstandingSentChunks() {
  std::lock_guard<std::mutex> lock(Mutex());
  auto& sent = Sent();
  std::erase_if(sent, [](const SentChunk& chunk) { return Holders(chunk) == 0; });
  return sent.size();
}

}  // namespace ipc
