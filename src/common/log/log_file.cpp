#include "log/log_file.h"

#include <optional>

#include "base/entry_guard.h"

namespace log_file {
namespace {

// Read (list) access takes part in sharing, so the missing delete sharing keeps everyone from
// renaming or deleting the folder while it is held; attributes alone would not.
constexpr DWORD kFolderAccess = FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
constexpr DWORD kFolderShare = FILE_SHARE_READ | FILE_SHARE_WRITE;

std::wstring Join(const std::wstring& folder, const std::wstring& name) {
  if (!folder.empty() && (folder.back() == L'\\' || folder.back() == L'/')) return folder + name;
  return folder + L"\\" + name;
}

std::wstring FinalPath(HANDLE entry) {
  std::wstring path(MAX_PATH, L'\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    const DWORD n = ::GetFinalPathNameByHandleW(entry, path.data(), static_cast<DWORD>(path.size()),
                                                FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return {};
    if (n < path.size()) {
      path.resize(n);
      return path;
    }
    path.resize(n);
  }
  return {};
}

bool SameText(const std::wstring& a, const std::wstring& b) {
  return !a.empty() && ::CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(),
                                               static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// Whether the system names `entry` as `name` directly inside the folder it names `parent`: an
// object-manager link or a changed drive mapping on the way would put it elsewhere.
bool IsNamedIn(HANDLE entry, const std::wstring& parent, const std::wstring& name) {
  return SameText(FinalPath(entry), Join(parent, name));
}

bool IsFolder(const base::EntryFacts& facts) { return (facts.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0; }
bool IsReparse(const base::EntryFacts& facts) { return (facts.attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0; }

// A plain file where a folder belongs goes; a link there stays and is refused by the caller.
void RemovePlainFile(const std::wstring& path) {
  const base::ScopedHandle entry = base::OpenEntryNoFollow(path, DELETE | FILE_READ_ATTRIBUTES, 0, OPEN_EXISTING);
  if (!entry) return;
  const std::optional<base::EntryFacts> facts = base::g_entry_facts.Get()(entry.get());
  if (!facts || IsFolder(*facts) || IsReparse(*facts)) return;
  FILE_DISPOSITION_INFO dispose{TRUE};
  ::SetFileInformationByHandle(entry.get(), FileDispositionInfo, &dispose, sizeof(dispose));
}

// The folder at `path`, opened as itself and held; `error` says why not.
base::ScopedHandle OpenFolder(const std::wstring& path, DWORD* error) {
  base::ScopedHandle folder = base::OpenEntryNoFollow(path, kFolderAccess, kFolderShare, OPEN_EXISTING);
  if (!folder) {
    *error = ::GetLastError();
    return folder;
  }
  if (!base::IsFolderEntry(folder.get())) {
    const std::optional<base::EntryFacts> facts = base::g_entry_facts.Get()(folder.get());
    *error = facts && !IsFolder(*facts) && !IsReparse(*facts) ? ERROR_DIRECTORY : ERROR_CANT_ACCESS_FILE;
    folder.reset();
  }
  return folder;
}

}  // namespace

DWORD HeldFolders::Open(const std::wstring& base, const std::vector<std::wstring>& parts) {
  Release();
  std::wstring path = base;
  while (path.size() > 3 && (path.back() == L'\\' || path.back() == L'/')) path.pop_back();
  std::vector<base::ScopedHandle> chain;
  DWORD error = ERROR_SUCCESS;
  base::ScopedHandle top = OpenFolder(path, &error);
  if (!top) return error;
  std::wstring final_path = FinalPath(top.get());
  if (final_path.empty()) return ::GetLastError() ? ::GetLastError() : ERROR_PATH_NOT_FOUND;
  chain.push_back(std::move(top));
  for (const std::wstring& part : parts) {
    const std::wstring child = Join(path, part);
    // Made by name in a folder that is held, so the name cannot lead anywhere else; what is
    // there already is judged once opened.
    if (!::CreateDirectoryW(child.c_str(), nullptr)) {
      if (const DWORD create_error = ::GetLastError(); create_error != ERROR_ALREADY_EXISTS) return create_error;
      base::ScopedHandle existing = OpenFolder(child, &error);
      if (!existing && error == ERROR_DIRECTORY) {
        RemovePlainFile(child);
        if (!::CreateDirectoryW(child.c_str(), nullptr)) return ::GetLastError();
      }
    }
    base::ScopedHandle folder = OpenFolder(child, &error);
    if (!folder) return error;
    if (!IsNamedIn(folder.get(), final_path, part)) return ERROR_CANT_ACCESS_FILE;
    final_path = Join(final_path, part);
    path = child;
    chain.push_back(std::move(folder));
  }
  chain_ = std::move(chain);
  path_ = path;
  final_path_ = final_path;
  return ERROR_SUCCESS;
}

base::ScopedHandle HeldFolders::OpenFile(const std::wstring& name, bool truncate) const {
  if (chain_.empty()) {
    ::SetLastError(ERROR_PATH_NOT_FOUND);
    return {};
  }
  // Appending writes land at the end whoever else writes the file; a fresh file is written from
  // its start and needs write access to be emptied.
  const DWORD access = (truncate ? GENERIC_WRITE : FILE_APPEND_DATA | SYNCHRONIZE) | FILE_READ_ATTRIBUTES;
  // Shared for reading and writing as the C runtime opens files, so that a reader (or a second
  // process logging to the same name) is not locked out; not for deleting, so the name stays.
  base::ScopedHandle file =
      base::OpenEntryNoFollow(Join(path_, name), access, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_ALWAYS);
  if (!file) return file;
  const std::optional<base::EntryFacts> facts = base::g_entry_facts.Get()(file.get());
  if (!facts || IsFolder(*facts) || base::IsLinkOrUnknown(file.get()) || !IsNamedIn(file.get(), final_path_, name)) {
    ::SetLastError(ERROR_CANT_ACCESS_FILE);
    return {};
  }
  if (truncate) {
    LARGE_INTEGER start{};
    if (!::SetFilePointerEx(file.get(), start, nullptr, FILE_BEGIN) || !::SetEndOfFile(file.get())) return {};
  }
  return file;
}

void HeldFolders::Release() {
  chain_.clear();
  path_.clear();
  final_path_.clear();
}

}  // namespace log_file
