#pragma once
// PNG pictures for the controls. Only PNG is decoded, and only small ones: pictures can
// come from the network into an elevated process, so the file size is checked before the
// decoder sees a byte and the decoder refuses large dimensions.

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace DuiLib {

constexpr size_t kMaxPictureFileSize = 4u * 1024 * 1024;
constexpr int kMaxPictureDimension = 4096;
// What the image data may inflate to beyond the rows its header announces (some encoders leave
// zeros behind the rows, which the decoder ignores); a stream that inflates to more is refused
// before the decoder sees it.
constexpr uint64_t kMaxPictureTrailingBytes = 64u * 1024;

struct Picture {
  int width = 0;
  int height = 0;
  // Top-down rows of premultiplied BGRA, ready for AlphaBlend.
  std::vector<uint32_t> pixels;
};

// Empty when the bytes are not a PNG, exceed the size cap or the dimension limit, or when the
// image data inflates past the rows its header announces (plus kMaxPictureTrailingBytes); then
// `refusal`, when given, says why in a few words (the caller's log adds where the bytes came from).
std::optional<Picture> DecodePng(const void* data, size_t size, std::string* refusal = nullptr);

// A 32-bit top-down DIB section holding the picture; null on failure. The caller owns it.
HBITMAP CreatePictureBitmap(const Picture& picture);

}  // namespace DuiLib
