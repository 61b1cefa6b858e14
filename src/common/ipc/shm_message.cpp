/*
 * Builds received messages that either own a byte vector or view a shared chunk. A stored message
 * hands its chunk back through recycle_storage when it is reset, destroyed or moved over. A move
 * clears the source's stored flag, so only the new holder recycles the chunk.
 */
#include "ipc/shm_message.h"

#include <cstring>
#include <utility>

#include "ipc/chunk_storage.h"

namespace ipc {

ShmMessage ShmMessage::Owned(std::vector<uint8_t> bytes) {
  ShmMessage message;
  message.size_ = bytes.size();
  message.owned_ = std::move(bytes);
  return message;
}

ShmMessage ShmMessage::Stored(const uint8_t* data, uint64_t size, int32_t chunk_id, uint32_t receivers_now,
                              uint32_t own_bit) {
  ShmMessage message;
  message.stored_ = true;
  message.view_ = data;
  message.size_ = static_cast<size_t>(size);
  message.chunk_id_ = chunk_id;
  message.receivers_now_ = receivers_now;
  message.own_bit_ = own_bit;
  return message;
}

// Reset runs first so this message returns its own chunk before taking over the other's. Clearing
// other.stored_ keeps its destructor from recycling the same chunk a second time.
ShmMessage& ShmMessage::operator=(ShmMessage&& other) noexcept {
  if (this == &other) return *this;
  Reset();
  owned_ = std::move(other.owned_);
  view_ = std::exchange(other.view_, nullptr);
  size_ = std::exchange(other.size_, 0);
  stored_ = std::exchange(other.stored_, false);
  chunk_id_ = other.chunk_id_;
  receivers_now_ = other.receivers_now_;
  own_bit_ = other.own_bit_;
  other.owned_.clear();
  return *this;
}

void ShmMessage::Reset() {
  // Passes the receiver mask and own bit captured at receipt, not the current ones.
  if (stored_) recycle_storage(chunk_id_, size_, receivers_now_, own_bit_);
  stored_ = false;
  view_ = nullptr;
  size_ = 0;
  owned_.clear();
}

std::string ShmMessage::CopyText() const {
  std::string text(reinterpret_cast<const char*>(data()), size_);
  // Bytes "ab\0cd" with size 5 give "ab".
  const size_t nul = text.find('\0');
  if (nul != std::string::npos) text.resize(nul);
  return text;
}

std::vector<uint8_t> ShmMessage::CopyBytes() const { return std::vector<uint8_t>(data(), data() + size_); }

}  // namespace ipc
