// Writing the own icon group out as an .ico file.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "scratch.h"
#include "tool/release_icon.h"

namespace {

#pragma pack(push, 1)
struct DirEntry {
  uint8_t width, height, colours, reserved;
  uint16_t planes, bits;
  uint32_t size, offset;
};
#pragma pack(pop)

std::string Release(WORD group) {
  std::string out;
  ReleaseIconResource(out, ::GetModuleHandleW(nullptr), group);
  return out;
}

DirEntry Entry(const std::string& ico, int i) {
  DirEntry e{};
  std::memcpy(&e, ico.data() + 6 + 16 * i, sizeof(e));
  return e;
}

// Purpose: three images give header, three directory slots pointing at the images, and LoadImage reads the file.
TEST(ReleaseIconTest, ThreeImagesMakeALoadableIco) {
  const std::string ico = Release(101);
  ASSERT_GE(ico.size(), 6u + 48u);
  EXPECT_EQ(ico[4], 3);
  uint32_t expected_offset = 6 + 3 * 16;
  const uint8_t sizes[] = {16, 32, 48};
  for (int i = 0; i < 3; ++i) {
    const DirEntry e = Entry(ico, i);
    EXPECT_EQ(e.width, sizes[i]);
    EXPECT_EQ(e.offset, expected_offset);
    // The image starts with its own BITMAPINFOHEADER, whose width is the icon's.
    int32_t width = 0;
    std::memcpy(&width, ico.data() + e.offset + 4, 4);
    EXPECT_EQ(width, sizes[i]);
    expected_offset += e.size;
  }
  EXPECT_EQ(ico.size(), expected_offset);

  test::ScratchDir dir(L"ico");
  const auto path = dir / L"app.ico";
  test::WriteFileBytes(path, ico);
  HANDLE icon = ::LoadImageW(nullptr, path.c_str(), IMAGE_ICON, 32, 32, LR_LOADFROMFILE);
  ASSERT_NE(icon, nullptr);
  ICONINFO info{};
  ASSERT_TRUE(::GetIconInfo(static_cast<HICON>(icon), &info));
  BITMAP bitmap{};
  ::GetObjectW(info.hbmColor ? info.hbmColor : info.hbmMask, sizeof(bitmap), &bitmap);
  EXPECT_EQ(bitmap.bmWidth, 32);
  if (info.hbmColor) ::DeleteObject(info.hbmColor);
  if (info.hbmMask) ::DeleteObject(info.hbmMask);
  ::DestroyIcon(static_cast<HICON>(icon));
}

// Purpose: a missing image is left out, count included, so the file stays loadable; a missing group writes nothing.
TEST(ReleaseIconTest, MissingImageOrGroup) {
  const std::string ico = Release(202);
  ASSERT_GE(ico.size(), 6u + 32u);
  EXPECT_EQ(ico[4], 2);
  EXPECT_EQ(Entry(ico, 0).width, 16);
  EXPECT_EQ(Entry(ico, 1).width, 48);
  EXPECT_EQ(Entry(ico, 0).offset, 6u + 2 * 16);
  EXPECT_EQ(ico.size(), Entry(ico, 1).offset + Entry(ico, 1).size);
  test::ScratchDir dir(L"ico");
  const auto path = dir / L"gap.ico";
  test::WriteFileBytes(path, ico);
  HANDLE icon = ::LoadImageW(nullptr, path.c_str(), IMAGE_ICON, 48, 48, LR_LOADFROMFILE);
  EXPECT_NE(icon, nullptr);
  if (icon) ::DestroyIcon(static_cast<HICON>(icon));

  EXPECT_TRUE(Release(303).empty());
}

}  // namespace
