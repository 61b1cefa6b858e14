#pragma once
// Archive formats the layer can name. Only the 7z format is used by the installer; a format
// is identified by the class id the library's CreateObject expects.

#include <windows.h>

#include <cstdint>

namespace bit7z {

class BitInFormat {
 public:
  constexpr explicit BitInFormat(uint8_t id) noexcept : id_(id) {}
  constexpr uint8_t value() const noexcept { return id_; }
  // {23170F69-40C1-278A-1000-000110xx0000}: the library's handler class for this format.
  GUID classId() const noexcept { return GUID{0x23170F69, 0x40C1, 0x278A, {0x10, 0x00, 0x00, 0x01, 0x10, id_, 0x00, 0x00}}; }
  constexpr bool operator==(const BitInFormat& other) const noexcept { return id_ == other.id_; }

 private:
  uint8_t id_;
};

class BitInOutFormat : public BitInFormat {
 public:
  constexpr explicit BitInOutFormat(uint8_t id) noexcept : BitInFormat(id) {}
};

namespace BitFormat {
inline constexpr BitInOutFormat SevenZip{0x07};
}  // namespace BitFormat

}  // namespace bit7z
