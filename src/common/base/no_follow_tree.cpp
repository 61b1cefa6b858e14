#include "base/no_follow_tree.h"

#include "base/held_chain.h"

#include <utility>
#include <vector>

namespace base {

namespace {

std::wstring Join(const std::wstring& folder, const std::wstring& name) {
  if (!folder.empty() && (folder.back() == L'\\' || folder.back() == L'/')) return folder + name;
  return folder + L"\\" + name;
}

bool SameFile(HANDLE a, HANDLE b) {
  BY_HANDLE_FILE_INFORMATION x{}, y{};
  return ::GetFileInformationByHandle(a, &x) && ::GetFileInformationByHandle(b, &y) &&
         x.dwVolumeSerialNumber == y.dwVolumeSerialNumber && x.nFileIndexHigh == y.nFileIndexHigh &&
         x.nFileIndexLow == y.nFileIndexLow;
}

// The entry itself, never a link's target; and should a name reach a pipe, its server may learn
// who asks but never act as this process.
constexpr DWORD kNoFollowFlags =
    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION;

// The names in the folder `held` has open, all listed before anything is removed, read through
// a listing handle to the same folder (a name search is refused while a handle that may delete
// is open).
std::vector<std::wstring> ListHeldFolder(const std::wstring& path, HANDLE held, uint32_t& budget) {
  ScopedHandle listing(::CreateFileW(path.c_str(), FILE_LIST_DIRECTORY | SYNCHRONIZE,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                     kNoFollowFlags, nullptr));
  if (!listing || !SameFile(listing.get(), held)) return {};
  std::vector<std::wstring> names = ListFolder(listing.get(), budget);
  budget -= static_cast<uint32_t>(names.size());
  return names;
}

bool RemoveOne(const std::wstring& path, int depth, const TreeLimits& limits, uint32_t& budget) {
  // Held without delete sharing: nobody can rename this entry, or a folder above it, and put
  // a link in its place while it is being emptied.
  DWORD attributes = 0;
  ScopedHandle entry = OpenNoFollow(path, DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE, &attributes);
  if (!entry) return false;
  if (IsPlainFolder(attributes) && depth <= limits.max_depth) {
    for (const std::wstring& name : ListHeldFolder(path, entry.get(), budget)) {
      RemoveOne(Join(path, name), depth + 1, limits, budget);
    }
  }
  if (attributes & FILE_ATTRIBUTE_READONLY) {
    FILE_BASIC_INFO basic{};
    if (::GetFileInformationByHandleEx(entry.get(), FileBasicInfo, &basic, sizeof(basic))) {
      basic.FileAttributes &= ~FILE_ATTRIBUTE_READONLY;
      if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
      ::SetFileInformationByHandle(entry.get(), FileBasicInfo, &basic, sizeof(basic));
    }
  }
  // The delete goes to the object that was opened: the link itself, never its target.
  FILE_DISPOSITION_INFO dispose{TRUE};
  return ::SetFileInformationByHandle(entry.get(), FileDispositionInfo, &dispose, sizeof(dispose)) != 0;
}

}  // namespace

ScopedHandle OpenNoFollow(const std::wstring& path, DWORD access, DWORD share, DWORD* attributes) {
  *attributes = 0;
  ScopedHandle handle(::CreateFileW(path.c_str(), access, share, nullptr, OPEN_EXISTING, kNoFollowFlags, nullptr));
  if (!handle) return handle;
  // The attributes alone, not the whole record (see ReadEntryFacts).
  FILE_BASIC_INFO info{};
  if (!::GetFileInformationByHandleEx(handle.get(), FileBasicInfo, &info, sizeof(info))) return ScopedHandle();
  const DWORD reported = g_link_attributes.Get()(path, info.FileAttributes);
  *attributes = reported ? reported : FILE_ATTRIBUTE_NORMAL;
  return handle;
}

ScopedHandle OpenNoFollowIn(HANDLE parent, const std::wstring& name, const std::wstring& path, DWORD access,
                            DWORD share, DWORD* attributes, DWORD* error) {
  *attributes = 0;
  ScopedHandle handle = NtOpenEntry(parent, name, access, share, FILE_OPEN,
                                    FILE_OPEN_REPARSE_POINT | FILE_OPEN_FOR_BACKUP_INTENT, nullptr, error);
  if (!handle) return handle;
  FILE_BASIC_INFO info{};
  if (!::GetFileInformationByHandleEx(handle.get(), FileBasicInfo, &info, sizeof(info))) {
    *error = ::GetLastError();
    return ScopedHandle();
  }
  const DWORD reported = g_link_attributes.Get()(path, info.FileAttributes);
  *attributes = reported ? reported : FILE_ATTRIBUTE_NORMAL;
  return handle;
}

DWORD PathAttributesNoFollow(const std::wstring& path) {
  // The find call reports the entry itself, never what a link points to.
  WIN32_FIND_DATAW data;
  ScopedFindHandle find(::FindFirstFileExW(path.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0));
  DWORD attributes = 0;
  if (find) {
    attributes = data.dwFileAttributes;
  } else {
    // A drive root or a path ending in a separator cannot be found by name.
    const DWORD direct = ::GetFileAttributesW(path.c_str());
    if (direct == INVALID_FILE_ATTRIBUTES) return 0;
    attributes = direct;
  }
  attributes = g_link_attributes.Get()(path, attributes);
  return attributes ? attributes : FILE_ATTRIBUTE_NORMAL;
}

bool RemoveTreeNoFollow(const std::wstring& path, const TreeLimits& limits) {
  if (!PathAttributesNoFollow(path)) return true;
  uint32_t budget = limits.max_entries;
  RemoveOne(path, 1, limits, budget);
  return PathAttributesNoFollow(path) == 0;
}

bool EmptyFolderNoFollow(const std::wstring& folder, const std::wstring& keep) {
  // The folder is held while it is emptied, like every folder the delete enters.
  DWORD attributes = 0;
  ScopedHandle held = OpenNoFollow(folder, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, &attributes);
  if (!held || !IsPlainFolder(attributes)) return false;
  uint32_t budget = TreeLimits{}.max_entries;
  bool only_kept = true;
  for (const std::wstring& name : ListHeldFolder(folder, held.get(), budget)) {
    if (!keep.empty() && ::CompareStringOrdinal(name.c_str(), -1, keep.c_str(), -1, TRUE) == CSTR_EQUAL) continue;
    RemoveOne(Join(folder, name), 2, TreeLimits{}, budget);
    only_kept = only_kept && PathAttributesNoFollow(Join(folder, name)) == 0;
  }
  return only_kept;
}

}  // namespace base
