#pragma once
// Lists what an archive holds without unpacking it.

#include <cstdint>
#include <string>
#include <vector>

#include "bit7z/bit7z_library.h"
#include "bit7z/bit_format.h"

namespace bit7z {

struct BitArchiveItemInfo {
  uint32_t index = 0;
  std::wstring path;  // as the library reports it, with backslashes
  bool isDir = false;
  bool isEncrypted = false;
  uint64_t size = 0;
  bool hasCrc = false;
  uint32_t crc = 0;
};

class BitArchiveReader {
 public:
  // Throws BitException when the archive cannot be opened.
  BitArchiveReader(const Bit7zLibrary& lib, const std::wstring& in_archive, const BitInFormat& format,
                   const std::wstring& password = L"");

  const std::vector<BitArchiveItemInfo>& items() const noexcept { return items_; }

 private:
  std::vector<BitArchiveItemInfo> items_;
};

}  // namespace bit7z
