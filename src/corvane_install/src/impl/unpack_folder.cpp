/*
 * Deletes a folder tree without following links. Each entry's attributes come through the seam; a
 * real folder is emptied depth-first before it is removed, while a link or junction is removed as
 * an entry itself.
 */
#include "impl/unpack_folder.h"

#include "base/scoped_handle.h"

base::Seam<TreeAttributesQuery> g_tree_attributes{&::GetFileAttributesW};

namespace {

void RemoveEntry(const std::wstring& path, DWORD attributes) {
  // DeleteFileW refuses a read-only file, so the bit is cleared first.
  if (attributes & FILE_ATTRIBUTE_READONLY) ::SetFileAttributesW(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
    ::RemoveDirectoryW(path.c_str());
  } else {
    ::DeleteFileW(path.c_str());
  }
}

void RemoveTree(const std::wstring& folder) {
  WIN32_FIND_DATAW data;
  base::ScopedFindHandle find(::FindFirstFileW((folder + L"\\*").c_str(), &data));
  if (find) {
    do {
      const std::wstring name = data.cFileName;
      if (name == L"." || name == L"..") continue;
      const std::wstring child = folder + L"\\" + name;
      const DWORD attributes = g_tree_attributes.Get()(child.c_str());
      // An unreadable entry stays behind, so its parent cannot be removed and the final check
      // answers false.
      if (attributes == INVALID_FILE_ATTRIBUTES) continue;
      if ((attributes & FILE_ATTRIBUTE_DIRECTORY) && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) RemoveTree(child);
      RemoveEntry(child, attributes);
    } while (::FindNextFileW(find.get(), &data));
  }
}

}  // namespace

bool RemoveTreeNoFollow(const std::wstring& folder) {
  const DWORD attributes = g_tree_attributes.Get()(folder.c_str());
  // A path that cannot be read counts as already gone.
  if (attributes == INVALID_FILE_ATTRIBUTES) return true;
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) RemoveTree(folder);
  RemoveEntry(folder, attributes);
  // Asked of the real GetFileAttributesW, not the seam.
  return ::GetFileAttributesW(folder.c_str()) == INVALID_FILE_ATTRIBUTES;
}
