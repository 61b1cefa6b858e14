#pragma once
// Read-only access to a zip archive held in memory. Entry sizes and offsets come from the
// central directory: archives written by streaming packers carry zeros in their local
// headers and put the real sizes in data descriptors.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace DuiLib {

class ZipReader {
 public:
  struct Entry {
    std::string name;  // as stored, '/' separated
    uint16_t method = 0;
    uint32_t crc = 0;
    uint32_t compressed_size = 0;
    uint32_t size = 0;
    uint32_t local_header_offset = 0;
  };

  // Largest entry that Extract inflates; a skin file is far smaller.
  static constexpr uint32_t kMaxEntrySize = 32u * 1024 * 1024;

  // Takes a copy of the bytes. An archive whose directory cannot be read opens empty.
  ZipReader(const void* data, size_t size);

  bool IsOpen() const { return open_; }
  const std::vector<Entry>& Entries() const { return entries_; }
  // Case-insensitive, '\\' and '/' alike. Empty when the entry is missing, encrypted,
  // uses another method than stored or deflate, is too large, or fails its checksum.
  std::optional<std::vector<uint8_t>> Extract(const std::string& name) const;

 private:
  bool ReadDirectory();

  std::vector<uint8_t> bytes_;
  std::vector<Entry> entries_;
  bool open_ = false;
};

}  // namespace DuiLib
