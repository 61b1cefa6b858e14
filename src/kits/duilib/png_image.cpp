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

#include <cstring>

namespace DuiLib {

static_assert(kMaxPictureDimension == STBI_MAX_DIMENSIONS);

std::optional<Picture> DecodePng(const void* data, size_t size) {
  if (!data || size == 0 || size > kMaxPictureFileSize) return std::nullopt;
  const auto* bytes = static_cast<const stbi_uc*>(data);
  int w = 0, h = 0, channels = 0;
  stbi_uc* rgba = stbi_load_from_memory(bytes, static_cast<int>(size), &w, &h, &channels, 4);
  if (!rgba) return std::nullopt;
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
