#include "impl/unzip_tool.h"

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/admin_folder.h"
#include "base/no_follow_tree.h"
#include "base/system_helpers.h"
#include "product/folders.h"

namespace {

std::string_view ResourceBytes(HMODULE module, DWORD* error) {
  HRSRC found = ::FindResourceW(module, MAKEINTRESOURCEW(kArchiveLibraryResourceId), kArchiveLibraryResourceType);
  HGLOBAL loaded = found ? ::LoadResource(module, found) : nullptr;
  const void* data = loaded ? ::LockResource(loaded) : nullptr;
  if (!data) {
    *error = ::GetLastError() ? ::GetLastError() : ERROR_RESOURCE_DATA_NOT_FOUND;
    return {};
  }
  return {static_cast<const char*>(data), ::SizeofResource(module, found)};
}

// The resource holds the library gzip-compressed (it is most of what the download would
// otherwise weigh); inflating checks the stream's CRC-32 and length.
DWORD Inflate(std::string_view packed, std::string* out) {
  z_stream stream{};
  if (packed.size() < 18 || inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) return ERROR_INVALID_DATA;
  struct End {
    z_stream* s;
    ~End() { inflateEnd(s); }
  } end{&stream};
  // The gzip trailer's last four bytes give the length (modulo 4 GiB): a hint, not trusted.
  const auto* tail = reinterpret_cast<const unsigned char*>(packed.data() + packed.size() - 4);
  const uint32_t hint = tail[0] | (tail[1] << 8) | (tail[2] << 16) | (static_cast<uint32_t>(tail[3]) << 24);
  out->clear();
  out->reserve(std::min<uint32_t>(hint, 64u << 20));
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
  stream.avail_in = static_cast<uInt>(packed.size());
  int result = Z_OK;
  while (result == Z_OK) {
    const size_t used = out->size();
    out->resize(used + (1 << 18));
    stream.next_out = reinterpret_cast<Bytef*>(out->data() + used);
    stream.avail_out = 1 << 18;
    result = inflate(&stream, Z_NO_FLUSH);
    out->resize(out->size() - stream.avail_out);
  }
  // Anything but one whole stream with nothing after it is a damaged resource.
  if (result != Z_STREAM_END || stream.avail_in != 0) {
    out->clear();
    return ERROR_INVALID_DATA;
  }
  return ERROR_SUCCESS;
}

base::ScopedHandle OpenHeld(const std::wstring& path) {
  return base::ScopedHandle(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                          FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
}

// Whether the file behind `file` is a plain file holding exactly `bytes`.
bool HoldsBytes(HANDLE file, std::string_view bytes) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file, &info)) return false;
  if (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) return false;
  const uint64_t size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  if (size != bytes.size()) return false;
  LARGE_INTEGER zero{};
  if (!::SetFilePointerEx(file, zero, nullptr, FILE_BEGIN)) return false;
  std::string buffer(1 << 16, '\0');
  size_t offset = 0;
  while (offset < bytes.size()) {
    DWORD got = 0;
    if (!::ReadFile(file, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr) || got == 0) return false;
    if (offset + got > bytes.size() || bytes.compare(offset, got, buffer.data(), got) != 0) return false;
    offset += got;
  }
  return true;
}

DWORD WriteAll(const std::wstring& path, std::string_view bytes) {
  // CREATE_NEW: whatever appears at the name after the old file was removed is not written through.
  base::ScopedHandle file(::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                                        FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return ::GetLastError();
  // Not flushed to the disk: the copy is read back and compared before it is used, and a later
  // run compares it again before it keeps it.
  return WriteAllBytes(file.get(), bytes);
}

}  // namespace

DWORD ReleaseArchiveLibrary(HMODULE module, const std::wstring& dll_path, ReleasedLibrary* out) {
  *out = ReleasedLibrary{};
  DWORD error = ERROR_SUCCESS;
  const std::string_view packed = ResourceBytes(module, &error);
  if (packed.empty()) return error ? error : ERROR_RESOURCE_DATA_NOT_FOUND;
  std::string bytes;
  error = Inflate(packed, &bytes);
  if (error != ERROR_SUCCESS) return error;

  // A folder of its own, made afresh under a name never used before, and held: nothing was in it
  // before this call and nobody else can put anything into it or swap it.
  const std::filesystem::path path(dll_path);
  const std::wstring parent = GetPrivateFoldersParent(path.parent_path().wstring(), &error);
  if (parent.empty()) return error;
  // The folder of `dll_path` (the user's temp) is made only by a process without rights, which
  // uses it; an elevated one writes nothing there.
  if (parent == path.parent_path().wstring()) EnsureDirectory(parent);
  std::wstring folder;
  base::ScopedHandle held_folder;
  error = base::CreateUniqueFolder(parent, path.stem().wstring(), base::FolderRights::kPrivate, &folder, &held_folder);
  if (error != ERROR_SUCCESS) return error;
  const std::wstring target = folder + L"\\" + path.filename().wstring();
  error = WriteAll(target, bytes);
  if (error != ERROR_SUCCESS) {
    held_folder.reset();
    base::RemoveTreeNoFollow(folder);
    return error;
  }
  base::ScopedHandle written = OpenHeld(target);
  if (!written || !HoldsBytes(written.get(), bytes)) {
    error = written ? ERROR_INVALID_DATA : ::GetLastError();
    written.reset();
    held_folder.reset();
    base::RemoveTreeNoFollow(folder);
    return error;
  }
  out->path = target;
  out->file = std::move(written);
  out->folder = std::move(held_folder);
  return ERROR_SUCCESS;
}

void DiscardArchiveLibrary(ReleasedLibrary* library) {
  library->file.reset();
  library->folder.reset();
  if (!library->path.empty()) base::RemoveTreeNoFollow(std::filesystem::path(library->path).parent_path().wstring());
  *library = ReleasedLibrary{};
}
