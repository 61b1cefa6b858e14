/*
 * Walks folder trees and opens and copies files without following links. WalkTreeNoFollow checks
 * the root, then Walk recurses through ListOnce, which lists one folder, spends one unit of a
 * shared entry budget per entry and gets each entry's attributes from base::g_link_attributes;
 * links are dropped before the visitor sees them. A false from the visitor or an empty budget
 * unwinds every level. OpenPlainFileNoFollow yields a checked handle and its size for
 * CopyOpenFileTail to copy from.
 */
#include "portable/feedback/diagnosis_files.h"

#include <algorithm>
#include <vector>

#include "base/entry_guard.h"
#include "base/scoped_handle.h"

namespace diagnosis {

namespace {

// A backslash is added only when the folder lacks a trailing separator, so "C:\" and "x" give
// "C:\x".
std::wstring Join(const std::wstring& folder, const std::wstring& name) {
  if (!folder.empty() && (folder.back() == L'\\' || folder.back() == L'/')) return folder + name;
  return folder + L"\\" + name;
}

// Lists one folder; answers false when the visitor or the entry budget ended the walk.
bool ListOnce(const std::wstring& folder, const base::LinkAttributes& attributes_of, uint32_t& budget,
              const std::function<bool(const std::wstring&, const std::wstring&, DWORD)>& on_entry) {
  WIN32_FIND_DATAW data;
  base::ScopedFindHandle find(::FindFirstFileExW(Join(folder, L"*").c_str(), FindExInfoBasic, &data,
                                                 FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH));
  // A folder that cannot be listed counts as empty, and the walk goes on with its siblings.
  if (!find) return true;
  do {
    const std::wstring name = data.cFileName;
    if (name == L"." || name == L"..") continue;
    // The budget is checked before each real entry, so with a budget of 2 the third entry ends the
    // walk; the dot entries cost nothing.
    if (budget == 0) return false;
    --budget;
    const std::wstring path = Join(folder, name);
    if (!on_entry(path, name, attributes_of(path, data.dwFileAttributes))) return false;
  } while (::FindNextFileW(find.get(), &data));
  return true;
}

bool Walk(const std::wstring& folder, int depth, const WalkVisitor& visit, const WalkLimits& limits,
          const base::LinkAttributes& attributes_of, uint32_t& budget) {
  return ListOnce(folder, attributes_of, budget, [&](const std::wstring& path, const std::wstring& name, DWORD a) {
    if (IsLink(a)) return true;
    const bool folder_entry = (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
    if (!visit(path, name, folder_entry)) return false;
    // The root's contents are depth 1 and a folder is entered only while its depth is below
    // max_depth, so max_depth 1 enters nothing and 16 reaches entries 16 levels down. A false from
    // below is returned as it is, which ends every enclosing listing too.
    if (folder_entry && depth < limits.max_depth) return Walk(path, depth + 1, visit, limits, attributes_of, budget);
    return true;
  });
}

}  // namespace

void WalkTreeNoFollow(const std::wstring& root, const WalkVisitor& visit, const WalkLimits& limits) {
  if (!IsPlainFolder(PathAttributesNoFollow(root))) return;
  // The budget is passed by reference through every level, so max_entries caps the whole tree, not
  // each folder.
  uint32_t budget = limits.max_entries;
  Walk(root, 1, visit, limits, base::g_link_attributes.Get(), budget);
}

void ListFolderNoFollow(const std::wstring& folder, const WalkVisitor& visit) {
  WalkTreeNoFollow(folder, visit, WalkLimits{1, 100000});
}

base::ScopedHandle OpenPlainFileNoFollow(const std::wstring& source, uint64_t* size) {
  if (!IsPlainFile(PathAttributesNoFollow(source))) return {};
  // Opened without following a link, and checked again on the handle: the name may have been
  // swapped for a link since it was listed.
  // Should the name reach a pipe, its server may learn who reads but never act as them.
  base::ScopedHandle in = base::OpenEntryNoFollow(source, GENERIC_READ,
                                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING,
                                                  FILE_FLAG_SEQUENTIAL_SCAN);
  if (!in) return {};
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(in.get(), &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY))) {
    return {};
  }
  *size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  return in;
}

int64_t CopyOpenFileTail(HANDLE in, uint64_t size, HANDLE out, uint64_t max_bytes) {
  const uint64_t take = std::min(size, max_bytes);
  LARGE_INTEGER start;
  // Starting at size minus take skips the head: a 20 MiB file with max_bytes of 16 MiB is read
  // from offset 4 MiB, and a 1 MiB file is read from 0.
  start.QuadPart = static_cast<LONGLONG>(size - take);
  if (!::SetFilePointerEx(in, start, nullptr, FILE_BEGIN)) return -1;
  std::vector<char> buffer(1 << 20);
  uint64_t copied = 0;
  while (copied < take) {
    const DWORD want = static_cast<DWORD>(std::min<uint64_t>(buffer.size(), take - copied));
    DWORD got = 0;
    if (!::ReadFile(in, buffer.data(), want, &got, nullptr) || got == 0) break;  // the file shrank
    DWORD written = 0;
    if (!::WriteFile(out, buffer.data(), got, &written, nullptr) || written != got) return -1;
    copied += got;
  }
  // A failed or empty read ends the copy with what was written so far rather than -1, so only a
  // failed or short write fails the copy.
  return static_cast<int64_t>(copied);
}

}  // namespace diagnosis
