#include "png_image.h"

#define STBI_ONLY_PNG
#define STBI_NO_STDIO
#define STBI_NO_LINEAR
#define STBI_NO_HDR
#define STBI_MAX_DIMENSIONS 4096
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#include "stb/stb_image.h"
#pragma GCC diagnostic pop

#include <zlib.h>

#include <cstring>
#include <string>
#include <utility>

namespace DuiLib {

static_assert(kMaxPictureDimension == STBI_MAX_DIMENSIONS);

namespace {

uint32_t ReadBe32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// The bytes the rows take before they are unfiltered, as the decoder consumes them: per row a
// filter byte and the pixels' bits rounded up to whole bytes, per pass when interlaced.
uint64_t RawRowBytes(uint32_t width, uint32_t height, uint32_t bits_per_pixel, bool interlaced) {
  const auto rows = [&](uint64_t w, uint64_t h) { return w == 0 ? 0 : ((w * bits_per_pixel + 7) / 8 + 1) * h; };
  if (!interlaced) return rows(width, height);
  static constexpr uint32_t kX0[7] = {0, 4, 0, 2, 0, 1, 0}, kY0[7] = {0, 0, 4, 0, 2, 0, 1};
  static constexpr uint32_t kDx[7] = {8, 8, 4, 4, 2, 2, 1}, kDy[7] = {8, 8, 8, 4, 4, 2, 2};
  uint64_t total = 0;
  for (int pass = 0; pass < 7; ++pass) {
    const uint64_t w = width > kX0[pass] ? (width - kX0[pass] + kDx[pass] - 1) / kDx[pass] : 0;
    const uint64_t h = height > kY0[pass] ? (height - kY0[pass] + kDy[pass] - 1) / kDy[pass] : 0;
    total += rows(w, h);
  }
  return total;
}

struct Inflater {
  z_stream stream{};
  bool started = false;
  ~Inflater() {
    if (started) inflateEnd(&stream);
  }
};

// Why a picture is refused, for the log of whoever asked for it.
constexpr const char* kNotPng = "not a PNG";
constexpr const char* kCutShort = "cut short";
constexpr const char* kBadHeader = "malformed header";
constexpr const char* kBadDimensions = "width or height 0 or beyond 4096";
constexpr const char* kNoInflate = "image data does not inflate";
constexpr const char* kInflatesPastRows = "image data inflates past the rows its header announces";

// The decoder grows its inflate buffer for as long as the stream gives bytes, whatever the
// header announced: a small file could make it take gigabytes and many seconds. So the chunks
// are walked as the decoder walks them, and the image data is inflated here first, into a
// small scratch buffer: null only when the stream ends within the rows its header announces
// (plus kMaxPictureTrailingBytes), and then the decoder's inflate is bounded the same way;
// else why not.
const char* InflatesWithinItsRows(const uint8_t* bytes, size_t size) {
  static constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (size < sizeof(kSignature) || std::memcmp(bytes, kSignature, sizeof(kSignature)) != 0) return kNotPng;
  bool headered = true;   // a plain zlib stream; the variant with a CgBI chunk carries raw deflate
  uint64_t limit = 0;     // 0 until the header chunk is read
  uint8_t zlib_header[2] = {};
  size_t header_seen = 0;
  Inflater inflater;
  uint64_t produced = 0;
  bool ended = false;
  uint8_t scratch[16 * 1024];
  for (size_t at = sizeof(kSignature);;) {
    if (size - at < 8) return kCutShort;
    const uint32_t length = ReadBe32(bytes + at);
    const uint8_t* type = bytes + at + 4;
    at += 8;
    if (length > size - at || size - at - length < 4) return kCutShort;  // the chunk and its CRC
    const uint8_t* body = bytes + at;
    at += length + 4;
    if (std::memcmp(type, "CgBI", 4) == 0) {
      if (header_seen != 0 || inflater.started) return kBadHeader;
      headered = false;
    } else if (std::memcmp(type, "IHDR", 4) == 0) {
      if (limit != 0 || length != 13) return kBadHeader;
      const uint32_t width = ReadBe32(body), height = ReadBe32(body + 4);
      const uint32_t depth = body[8], colour = body[9], interlace = body[12];
      constexpr auto kSide = static_cast<uint32_t>(kMaxPictureDimension);
      if (width == 0 || height == 0 || width > kSide || height > kSide) return kBadDimensions;
      if (depth != 1 && depth != 2 && depth != 4 && depth != 8 && depth != 16) return kBadHeader;
      if (interlace > 1) return kBadHeader;
      static constexpr uint32_t kChannels[7] = {1, 0, 3, 1, 2, 0, 4};  // by colour type
      if (colour > 6 || kChannels[colour] == 0) return kBadHeader;
      limit = RawRowBytes(width, height, kChannels[colour] * depth, interlace == 1) + kMaxPictureTrailingBytes;
    } else if (std::memcmp(type, "IDAT", 4) == 0) {
      if (limit == 0) return kBadHeader;
      if (ended) continue;
      size_t skip = 0;
      while (headered && header_seen < 2 && skip < length) zlib_header[header_seen++] = body[skip++];
      if (headered && header_seen < 2) continue;
      if (!inflater.started) {
        // The decoder's own checks of the zlib header; it never reads the checksum at the end.
        const uint32_t cmf = zlib_header[0], flg = zlib_header[1];
        if (headered && ((cmf * 256 + flg) % 31 != 0 || (flg & 32) != 0 || (cmf & 15) != 8)) return kNoInflate;
        if (inflateInit2(&inflater.stream, -MAX_WBITS) != Z_OK) return kNoInflate;
        inflater.started = true;
      }
      z_stream& stream = inflater.stream;
      stream.next_in = const_cast<Bytef*>(body + skip);
      stream.avail_in = static_cast<uInt>(length - skip);
      do {
        stream.next_out = scratch;
        stream.avail_out = sizeof(scratch);
        const int result = inflate(&stream, Z_NO_FLUSH);
        produced += sizeof(scratch) - stream.avail_out;
        if (produced > limit) return kInflatesPastRows;
        if (result == Z_STREAM_END) {
          ended = true;
          break;
        }
        if (result == Z_BUF_ERROR && stream.avail_in == 0) break;  // wants the next chunk
        if (result != Z_OK) return kNoInflate;
      } while (stream.avail_in > 0 || stream.avail_out == 0);
    } else if (std::memcmp(type, "IEND", 4) == 0) {
      return ended ? nullptr : kCutShort;
    }
  }
}

}  // namespace

std::optional<Picture> DecodePng(const void* data, size_t size, std::string* refusal) {
  const auto refuse = [refusal](std::string why) -> std::optional<Picture> {
    if (refusal) *refusal = std::move(why);
    return std::nullopt;
  };
  if (!data || size == 0) return refuse("no bytes");
  if (size > kMaxPictureFileSize) return refuse("larger than " + std::to_string(kMaxPictureFileSize) + " bytes");
  const auto* bytes = static_cast<const stbi_uc*>(data);
  if (const char* why = InflatesWithinItsRows(bytes, size)) return refuse(why);
  int w = 0, h = 0, channels = 0;
  stbi_uc* rgba = stbi_load_from_memory(bytes, static_cast<int>(size), &w, &h, &channels, 4);
  if (!rgba) {
    const char* said = stbi_failure_reason();
    return refuse(std::string("decoder: ") + (said ? said : "refused"));
  }
  Picture picture;
  picture.width = w;
  picture.height = h;
  picture.pixels.resize(static_cast<size_t>(w) * h);
  for (size_t i = 0; i < picture.pixels.size(); ++i) {
    const stbi_uc* p = rgba + i * 4;
    const uint32_t a = p[3];
    const uint32_t r = p[0] * a / 255, g = p[1] * a / 255, b = p[2] * a / 255;
    picture.pixels[i] = (a << 24) | (r << 16) | (g << 8) | b;
  }
  stbi_image_free(rgba);
  return picture;
}

HBITMAP CreatePictureBitmap(const Picture& picture) {
  if (picture.width <= 0 || picture.height <= 0) return nullptr;
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(info.bmiHeader);
  info.bmiHeader.biWidth = picture.width;
  info.bmiHeader.biHeight = -picture.height;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HBITMAP bitmap = ::CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  if (!bitmap || !bits) return bitmap;
  std::memcpy(bits, picture.pixels.data(), picture.pixels.size() * sizeof(uint32_t));
  return bitmap;
}

}  // namespace DuiLib
