/*
 * Rebuilds one of a module's icon group resources as an ICO file image appended to a string. It
 * reads the group's header and directory, then finds each listed image resource by its id,
 * skipping any that cannot be found, loaded or locked. It then writes a header whose count is the
 * number of images kept, one 16-byte directory entry per image with its computed file offset, and
 * the image bytes in the same order. Failures before the group's header is read leave `out`
 * untouched.
 */
#include "tool/release_icon.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "resource_ids.h"
#include "log/logger.h"

namespace {

#pragma pack(push, 1)
// The group resource and the ICO file share this 6-byte header, so the header read from the
// resource is written back with only its count changed.
struct GroupHeader {
  uint16_t reserved;
  uint16_t type;
  uint16_t count;
};
// A group entry ends in a 16-bit resource id where the file entry has a 32-bit offset, which makes
// the two entries 14 and 16 bytes long.
struct GroupEntry {
  uint8_t width, height, colours, reserved;
  uint16_t planes, bits;
  uint32_t size;
  uint16_t id;
};
struct FileEntry {
  uint8_t width, height, colours, reserved;
  uint16_t planes, bits;
  uint32_t size;
  uint32_t offset;
};
#pragma pack(pop)
// Packing to 1 removes padding, so each memcpy and append matches the byte layout of the resource
// and of the file.
static_assert(sizeof(GroupEntry) == 14 && sizeof(FileEntry) == 16 && sizeof(GroupHeader) == 6);

}  // namespace

void ReleaseIconResource(std::string& out) { ReleaseIconResource(out, ::GetModuleHandleW(nullptr), IDI_INSTALLER_ICON); }

void ReleaseIconResource(std::string& out, HMODULE module, WORD group_id) {
  HRSRC group_info = ::FindResourceW(module, MAKEINTRESOURCEW(group_id), RT_GROUP_ICON);
  if (!group_info) {
    LOG("warning!. not find icon res");
    return;
  }
  HGLOBAL group_data = ::LoadResource(module, group_info);
  if (!group_data) {
    LOG("warning. load icon resource failed");
    return;
  }
  const auto* group = static_cast<const uint8_t*>(::LockResource(group_data));
  const DWORD group_size = ::SizeofResource(module, group_info);
  if (!group) {
    LOG("warning. lock icon resource failed");
    return;
  }
  GroupHeader header{};
  if (group_size < sizeof(header)) {
    LOG("warning. lock icon resource failed");
    return;
  }
  std::memcpy(&header, group, sizeof(header));
  // A group that claims more entries than it holds is read only as far as it goes.
  const uint16_t listed = static_cast<uint16_t>(
      std::min<size_t>(header.count, (group_size - sizeof(header)) / sizeof(GroupEntry)));

  // Only the images that are really there get a directory slot: a slot left empty would
  // make the whole file unreadable for the icon loaders.
  struct Image {
    FileEntry entry;
    const uint8_t* bytes;
    DWORD size;
  };
  std::vector<Image> images;
  for (uint16_t i = 0; i < listed; ++i) {
    GroupEntry entry{};
    // The entry is copied out by memcpy rather than read in place, because packed data in the
    // resource has no alignment guarantee; the clamp on `listed` keeps the read inside
    // `group_size`.
    std::memcpy(&entry, group + sizeof(header) + i * sizeof(GroupEntry), sizeof(entry));
    HRSRC info = ::FindResourceW(module, MAKEINTRESOURCEW(entry.id), RT_ICON);
    if (!info) {
      LOG("not find icon {}", entry.id);
      continue;
    }
    HGLOBAL data = ::LoadResource(module, info);
    if (!data) {
      LOG("load icon failed {}", entry.id);
      continue;
    }
    const auto* bytes = static_cast<const uint8_t*>(::LockResource(data));
    if (!bytes) {
      LOG("lock icon failed {}", entry.id);
      continue;
    }
    // The offset stays 0 here and is set once every kept image is known.
    FileEntry file{entry.width, entry.height, entry.colours, entry.reserved, entry.planes, entry.bits, entry.size, 0};
    images.push_back(Image{file, bytes, ::SizeofResource(module, info)});
  }

  // The count becomes the number of images actually kept, so the header agrees with the directory
  // that follows.
  header.count = static_cast<uint16_t>(images.size());
  out.append(reinterpret_cast<const char*>(&header), sizeof(header));
  // Directory first, then the images in the same order: the file is written front to back,
  // nothing is patched afterwards.
  uint32_t offset = static_cast<uint32_t>(sizeof(header) + sizeof(FileEntry) * images.size());
  for (size_t i = 0; i < images.size(); ++i) {
    images[i].entry.offset = offset;
    out.append(reinterpret_cast<const char*>(&images[i].entry), sizeof(FileEntry));
    LOG("write offset {} len {} offset {} len {}", sizeof(header) + sizeof(FileEntry) * i, sizeof(FileEntry), offset,
        images[i].size);
    offset += images[i].size;
  }
  for (const Image& image : images) out.append(reinterpret_cast<const char*>(image.bytes), image.size);
  LOG("success release icon");
}
