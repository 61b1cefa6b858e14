#pragma once
// A received message: either bytes of its own or a view into a shared chunk that is
// handed back to its storage when the message is dropped.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ipc {

class ShmMessage {
 public:
  ShmMessage() = default;
  static ShmMessage Owned(std::vector<uint8_t> bytes);
  static ShmMessage Stored(const uint8_t* data, uint64_t size, int32_t chunk_id, uint32_t receivers_now,
                           uint32_t own_bit);
  ~ShmMessage() { Reset(); }
  ShmMessage(ShmMessage&& other) noexcept { *this = std::move(other); }
  ShmMessage& operator=(ShmMessage&& other) noexcept;
  ShmMessage(const ShmMessage&) = delete;
  ShmMessage& operator=(const ShmMessage&) = delete;

  const uint8_t* data() const { return stored_ ? view_ : owned_.data(); }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  bool stored() const { return stored_; }
  int32_t chunk_id() const { return chunk_id_; }

  // A private copy of the bytes, cut at the first NUL inside the message (the sender's
  // text terminator); never reads past the message's length. Shared chunks can change
  // under the reader, so text is always parsed from this copy.
  std::string CopyText() const;
  std::vector<uint8_t> CopyBytes() const;

  void Reset();

 private:
  std::vector<uint8_t> owned_;
  const uint8_t* view_ = nullptr;
  size_t size_ = 0;
  bool stored_ = false;
  int32_t chunk_id_ = 0;
  uint32_t receivers_now_ = 0;
  uint32_t own_bit_ = 0;
};

}  // namespace ipc
