#include "base/held_chain.h"

#include <winternl.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <optional>
#include <vector>

#include "base/entry_guard.h"

#ifndef FILE_OPEN
#define FILE_OPEN 0x00000001
#endif
#ifndef FILE_CREATE
#define FILE_CREATE 0x00000002
#endif
#ifndef FILE_OPEN_IF
#define FILE_OPEN_IF 0x00000003
#endif
#ifndef FILE_DIRECTORY_FILE
#define FILE_DIRECTORY_FILE 0x00000001
#endif
#ifndef FILE_NON_DIRECTORY_FILE
#define FILE_NON_DIRECTORY_FILE 0x00000040
#endif
#ifndef FILE_SYNCHRONOUS_IO_NONALERT
#define FILE_SYNCHRONOUS_IO_NONALERT 0x00000020
#endif
#ifndef FILE_OPEN_REPARSE_POINT
#define FILE_OPEN_REPARSE_POINT 0x00200000
#endif
#ifndef FILE_OPEN_FOR_BACKUP_INTENT
#define FILE_OPEN_FOR_BACKUP_INTENT 0x00004000
#endif

namespace base {

Seam<LinkAttributes> g_link_attributes{LinkAttributes([](const std::wstring&, DWORD reported) { return reported; })};

Seam<FolderMadeNotice> g_folder_made{FolderMadeNotice([](const std::wstring&, PSECURITY_DESCRIPTOR) {})};

namespace {

// Read (list) access takes part in sharing, so the missing delete sharing keeps everyone from
// renaming or deleting a level while it is held; attributes alone would not.
constexpr DWORD kFolderAccess = FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | READ_CONTROL | SYNCHRONIZE;
constexpr DWORD kFolderShare = FILE_SHARE_READ | FILE_SHARE_WRITE;
constexpr int kMaxDepth = 64;

std::wstring Join(const std::wstring& folder, const std::wstring& name) {
  if (!folder.empty() && (folder.back() == L'\\' || folder.back() == L'/')) return folder + name;
  return folder + L"\\" + name;
}

}  // namespace

ScopedHandle NtOpenEntry(HANDLE root, const std::wstring& name, ACCESS_MASK access, ULONG share, ULONG disposition,
                         ULONG options, PSECURITY_DESCRIPTOR descriptor, DWORD* error) {
  *error = ERROR_SUCCESS;
  const bool fits = root ? IsSingleName(name) : name.size() > 1 && name[0] == L'\\';
  if (!fits || name.size() * sizeof(wchar_t) > 0xFFFE) {
    *error = ERROR_BAD_PATHNAME;
    return {};
  }
  std::wstring text = name;
  UNICODE_STRING native{static_cast<USHORT>(text.size() * sizeof(wchar_t)),
                        static_cast<USHORT>(text.size() * sizeof(wchar_t)), text.data()};
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &native, OBJ_CASE_INSENSITIVE, root, descriptor);
  // Whatever answers the open (a pipe server, a file server) may learn who asks, never act as
  // this process.
  SECURITY_QUALITY_OF_SERVICE quality{sizeof(quality), SecurityIdentification, SECURITY_STATIC_TRACKING, FALSE};
  attributes.SecurityQualityOfService = &quality;
  IO_STATUS_BLOCK io{};
  HANDLE handle = nullptr;
  const NTSTATUS status =
      ::NtCreateFile(&handle, access | SYNCHRONIZE, &attributes, &io, nullptr, FILE_ATTRIBUTE_NORMAL, share, disposition,
                     options | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
  if (!NT_SUCCESS(status)) {
    *error = ::RtlNtStatusToDosError(status);
    return {};
  }
  return ScopedHandle(handle);
}

namespace {

// Opens `name` relative to the folder `root` holds: the name is looked up in that folder and
// nowhere else, and a link found there is opened as itself. Without a root it refuses, rather
// than take a name as a full path.
ScopedHandle OpenRelative(HANDLE root, const std::wstring& name, ACCESS_MASK access, ULONG share, ULONG disposition,
                          ULONG options, PSECURITY_DESCRIPTOR descriptor, DWORD* error) {
  if (!root) {
    *error = ERROR_BAD_PATHNAME;
    return {};
  }
  return NtOpenEntry(root, name, access, share, disposition,
                     options | FILE_OPEN_REPARSE_POINT | FILE_OPEN_FOR_BACKUP_INTENT, descriptor, error);
}

// The facts of an opened entry as the system (or a test) tells them.
std::optional<EntryFacts> FactsOf(HANDLE entry, const std::wstring& path) {
  std::optional<EntryFacts> facts = g_entry_facts.Get()(entry);
  if (facts) facts->attributes = g_link_attributes.Get()(path, facts->attributes);
  return facts;
}

bool IsFolder(const EntryFacts& facts) { return (facts.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0; }
bool IsReparse(const EntryFacts& facts) { return (facts.attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0; }

bool Dispose(HANDLE entry) {
  FILE_DISPOSITION_INFO dispose{TRUE};
  return ::SetFileInformationByHandle(entry, FileDispositionInfo, &dispose, sizeof(dispose)) != 0;
}

// A plain file at `name` in `parent` goes; a link or folder there stays (the caller refuses
// it). Whether a file was removed.
bool RemovePlainFileAt(HANDLE parent, const std::wstring& name, const std::wstring& path) {
  DWORD error = ERROR_SUCCESS;
  ScopedHandle entry(OpenRelative(parent, name, DELETE | FILE_READ_ATTRIBUTES, 0, FILE_OPEN, 0, nullptr, &error));
  if (!entry) return false;
  const std::optional<EntryFacts> facts = FactsOf(entry.get(), path);
  if (!facts || IsFolder(*facts) || IsReparse(*facts)) return false;
  return Dispose(entry.get());
}

// The level `name` in `parent`, held; `error` says why not (ERROR_DIRECTORY: a plain file).
ScopedHandle OpenLevel(HANDLE parent, const std::wstring& name, const std::wstring& path, bool create, DWORD* error) {
  // Only a folder opens (or is made): a file at the name answers ERROR_DIRECTORY.
  ScopedHandle level(OpenRelative(parent, name, kFolderAccess, kFolderShare, create ? FILE_OPEN_IF : FILE_OPEN,
                                  FILE_DIRECTORY_FILE, nullptr, error));
  if (!level) return level;
  const std::optional<EntryFacts> facts = FactsOf(level.get(), path);
  if (!facts || IsReparse(*facts) || !IsFolder(*facts)) {
    *error = facts && !IsFolder(*facts) && !IsReparse(*facts) ? ERROR_DIRECTORY : ERROR_CANT_ACCESS_FILE;
    level.reset();
  }
  return level;
}

// Opens a level, replacing a plain file at its name when `create`.
ScopedHandle OpenOrRepairLevel(HANDLE parent, const std::wstring& name, bool create, DWORD* error,
                               const std::wstring& path, HeldFolderChain::Repairs* repairs) {
  ScopedHandle level = OpenLevel(parent, name, path, create, error);
  if (level || *error != ERROR_DIRECTORY || !create) return level;
  if (!RemovePlainFileAt(parent, name, path)) return level;
  if (repairs) repairs->removed_files.push_back(path);
  return OpenLevel(parent, name, path, create, error);
}

std::vector<std::wstring> SplitParts(const std::vector<std::wstring>& parts) {
  std::vector<std::wstring> names;
  for (const std::wstring& part : parts) {
    size_t start = 0;
    for (size_t at = 0; at <= part.size(); ++at) {
      if (at == part.size() || part[at] == L'\\' || part[at] == L'/') {
        if (at > start) names.push_back(part.substr(start, at - start));
        start = at + 1;
      }
    }
  }
  return names;
}

}  // namespace

std::vector<std::wstring> ListFolder(HANDLE folder, size_t limit) {
  std::vector<std::wstring> names;
  std::vector<unsigned char> buffer(64 * 1024);
  for (bool first = true;; first = false) {
    if (!::GetFileInformationByHandleEx(folder, first ? FileFullDirectoryRestartInfo : FileFullDirectoryInfo,
                                        buffer.data(), static_cast<DWORD>(buffer.size()))) {
      return names;  // ERROR_NO_MORE_FILES, or nothing more can be read
    }
    for (size_t offset = 0;;) {
      const auto* entry = reinterpret_cast<const FILE_FULL_DIR_INFO*>(buffer.data() + offset);
      const std::wstring name(entry->FileName, entry->FileNameLength / sizeof(wchar_t));
      if (name != L"." && name != L"..") {
        if (names.size() >= limit) return names;
        names.push_back(name);
      }
      if (entry->NextEntryOffset == 0) break;
      offset += entry->NextEntryOffset;
    }
  }
}

namespace {

bool RemoveRelative(HANDLE parent, const std::wstring& parent_path, const std::wstring& name, int depth, uint32_t& budget) {
  const std::wstring path = Join(parent_path, name);
  if (budget == 0) return false;
  --budget;
  // Held without delete sharing while it is emptied; another process that holds the entry
  // without delete sharing (a running self-update's folder) keeps it.
  DWORD error = ERROR_SUCCESS;
  ScopedHandle entry(OpenRelative(parent, name, DELETE | FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN, 0, nullptr, &error));
  if (!entry) return error == ERROR_FILE_NOT_FOUND;
  const std::optional<EntryFacts> facts = FactsOf(entry.get(), path);
  if (!facts) return false;
  if (IsFolder(*facts) && !IsReparse(*facts) && depth < kMaxDepth) {
    // Listed through the handle that holds it, so the names are those of this very folder.
    for (const std::wstring& child : ListFolder(entry.get(), budget)) RemoveRelative(entry.get(), path, child, depth + 1, budget);
  }
  if (facts->attributes & FILE_ATTRIBUTE_READONLY) {
    FILE_BASIC_INFO basic{};
    if (::GetFileInformationByHandleEx(entry.get(), FileBasicInfo, &basic, sizeof(basic))) {
      basic.FileAttributes &= ~FILE_ATTRIBUTE_READONLY;
      if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
      ::SetFileInformationByHandle(entry.get(), FileBasicInfo, &basic, sizeof(basic));
    }
  }
  // The delete goes to the object that was opened: a link itself, never its target.
  return Dispose(entry.get());
}

}  // namespace

bool IsSingleName(const std::wstring& name) {
  if (name.empty() || name == L"." || name == L"..") return false;
  return name.find_first_of(L"\\/:") == std::wstring::npos;
}

bool RemoveTreeAt(HANDLE parent, const std::wstring& parent_path, const std::wstring& name) {
  uint32_t budget = 0xFFFFFFFF;
  RemoveRelative(parent, parent_path, name, 0, budget);
  DWORD error = ERROR_SUCCESS;
  ScopedHandle left(OpenRelative(parent, name, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 FILE_OPEN, 0, nullptr, &error));
  if (left) return false;
  // A name whose delete is pending (another process still holds it open) is gone for us.
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_ACCESS_DENIED;
}

DWORD HeldFolderChain::Open(const std::wstring& top, const std::vector<std::wstring>& parts, bool create,
                            Repairs* repairs) {
  Release();
  std::wstring path = top;
  while (path.size() > 3 && (path.back() == L'\\' || path.back() == L'/')) path.pop_back();
  ScopedHandle first = OpenEntryNoFollow(path, kFolderAccess, kFolderShare, OPEN_EXISTING);
  if (!first) return ::GetLastError();
  if (const std::optional<EntryFacts> facts = FactsOf(first.get(), path); !facts || IsReparse(*facts) || !IsFolder(*facts)) {
    return facts && !IsFolder(*facts) && !IsReparse(*facts) ? ERROR_DIRECTORY : ERROR_CANT_ACCESS_FILE;
  }
  std::vector<ScopedHandle> chain;
  chain.push_back(std::move(first));
  for (const std::wstring& name : SplitParts(parts)) {
    DWORD error = ERROR_SUCCESS;
    const std::wstring child = Join(path, name);
    ScopedHandle level = OpenOrRepairLevel(chain.back().get(), name, create, &error, child, repairs);
    if (!level) return error;
    path = child;
    chain.push_back(std::move(level));
  }
  chain_ = std::move(chain);
  path_ = path;
  return ERROR_SUCCESS;
}

DWORD HeldFolderChain::OpenFolderOf(const std::wstring& path, std::wstring* name) {
  Release();
  const size_t cut = path.find_last_of(L"\\/");
  if (cut == std::wstring::npos || cut == 0 || !IsSingleName(path.substr(cut + 1))) return ERROR_BAD_PATHNAME;
  std::wstring folder = path.substr(0, cut);
  if (folder.back() == L':') folder += L'\\';  // a file in a drive's root
  const DWORD error = Open(folder, {}, false);
  if (error != ERROR_SUCCESS) return error == ERROR_FILE_NOT_FOUND ? static_cast<DWORD>(ERROR_PATH_NOT_FOUND) : error;
  *name = path.substr(cut + 1);
  return ERROR_SUCCESS;
}

namespace {

// A whole path's root ("C:\\", "\\\\server\\share") and the rest below it.
DWORD SplitRoot(const std::wstring& folder, std::wstring* root, std::wstring* rest) {
  std::wstring path = folder;
  for (wchar_t& c : path) {
    if (c == L'/') c = L'\\';
  }
  if (path.rfind(L"\\\\?\\", 0) == 0 && path.rfind(L"\\\\?\\UNC\\", 0) != 0) path = path.substr(4);
  size_t below = 0;
  if (path.size() >= 2 && path[1] == L':') {
    *root = path.substr(0, 2) + L"\\";
    below = 2;
  } else if (path.rfind(L"\\\\", 0) == 0) {
    // \\server\share is the root of a share.
    const size_t server_end = path.find(L'\\', 2);
    const size_t share_end = server_end == std::wstring::npos ? std::wstring::npos : path.find(L'\\', server_end + 1);
    *root = share_end == std::wstring::npos ? path : path.substr(0, share_end);
    below = share_end == std::wstring::npos ? path.size() : share_end;
  } else {
    return ERROR_BAD_PATHNAME;
  }
  *rest = path.substr(below);
  return ERROR_SUCCESS;
}

}  // namespace

DWORD HeldFolderChain::OpenFromRoot(const std::wstring& folder, bool create, Repairs* repairs) {
  std::wstring root, rest;
  if (const DWORD error = SplitRoot(folder, &root, &rest); error != ERROR_SUCCESS) return error;
  return Open(root, {rest}, create, repairs);
}

DWORD HeldFolderChain::OpenFromRoot(const std::vector<std::wstring>& levels, PSECURITY_DESCRIPTOR made_with,
                                    const LevelJudge& judge) {
  Release();
  if (levels.empty()) return ERROR_BAD_PATHNAME;
  const std::wstring& root = levels.front();
  // Each level below the root is the one above and one plain name, which is what is opened or
  // made inside the held level above.
  std::vector<std::wstring> names;
  for (size_t i = 1; i < levels.size(); ++i) {
    const std::wstring& above = levels[i - 1];
    const size_t start = above.size() + (!above.empty() && above.back() == L'\\' ? 0 : 1);
    if (above.empty() || levels[i].size() <= start || levels[i].compare(0, above.size(), above) != 0 ||
        levels[i][start - 1] != L'\\' || !IsSingleName(levels[i].substr(start))) {
      return ERROR_BAD_PATHNAME;
    }
    names.push_back(levels[i].substr(start));
  }
  ScopedHandle first = OpenEntryNoFollow(root, kFolderAccess, kFolderShare, OPEN_EXISTING);
  if (!first) return ::GetLastError();
  const std::optional<EntryFacts> root_facts = FactsOf(first.get(), root);
  if (!root_facts || IsReparse(*root_facts) || !IsFolder(*root_facts)) return ERROR_CANT_ACCESS_FILE;
  if (const DWORD error = judge({root, first.get(), root_facts->attributes, true, names.empty()}); error != ERROR_SUCCESS) {
    return error;
  }
  std::vector<ScopedHandle> chain;
  chain.push_back(std::move(first));
  std::wstring path = root;
  for (size_t i = 0; i < names.size(); ++i) {
    const std::wstring& child = levels[i + 1];
    DWORD error = ERROR_SUCCESS;
    ScopedHandle level = OpenLevel(chain.back().get(), names[i], child, false, &error);
    bool made = false;
    if (!level && error == ERROR_FILE_NOT_FOUND) {
      // Made with its rights in the step that opens it; another maker first: opened as found.
      level = OpenRelative(chain.back().get(), names[i], kFolderAccess, kFolderShare, FILE_CREATE, FILE_DIRECTORY_FILE,
                           made_with, &error);
      made = static_cast<bool>(level);
      if (made) {
        g_folder_made.Get()(child, made_with);
      } else if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) {
        level = OpenLevel(chain.back().get(), names[i], child, false, &error);
      }
    }
    if (!level) return error;
    if (!made) {
      const std::optional<EntryFacts> facts = FactsOf(level.get(), child);
      if (!facts) return ERROR_CANT_ACCESS_FILE;
      if (const DWORD refused = judge({child, level.get(), facts->attributes, false, i + 1 == names.size()});
          refused != ERROR_SUCCESS) {
        return refused;
      }
    }
    path = child;
    chain.push_back(std::move(level));
  }
  chain_ = std::move(chain);
  path_ = path;
  return ERROR_SUCCESS;
}

DWORD HeldFolderChain::Descend(const std::wstring& name, bool create, Repairs* repairs) {
  if (chain_.empty()) return ERROR_PATH_NOT_FOUND;
  DWORD error = ERROR_SUCCESS;
  const std::wstring child = Join(path_, name);
  ScopedHandle level = OpenOrRepairLevel(folder(), name, create, &error, child, repairs);
  if (!level) return error;
  chain_.push_back(std::move(level));
  path_ = child;
  return ERROR_SUCCESS;
}

ScopedHandle HeldFolderChain::OpenFile(const std::wstring& name, bool truncate) const {
  if (chain_.empty()) {
    ::SetLastError(ERROR_PATH_NOT_FOUND);
    return {};
  }
  // Appending writes land at the end whoever else writes the file; a fresh file is written from
  // its start and needs write access to be emptied.
  const DWORD access = (truncate ? GENERIC_WRITE : FILE_APPEND_DATA) | FILE_READ_ATTRIBUTES;
  // Shared for reading and writing as the C runtime opens files, so that a reader (or a second
  // process writing the same name) is not locked out; not for deleting, so the name stays.
  DWORD error = ERROR_SUCCESS;
  ScopedHandle file(OpenRelative(folder(), name, access, FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN_IF,
                                 FILE_NON_DIRECTORY_FILE, nullptr, &error));
  if (!file) {
    ::SetLastError(error == ERROR_ACCESS_DENIED || error == ERROR_FILE_NOT_FOUND ? error : ERROR_CANT_ACCESS_FILE);
    return file;
  }
  const std::optional<EntryFacts> facts = FactsOf(file.get(), Join(path_, name));
  if (!facts || IsFolder(*facts) || IsReparse(*facts) || facts->links > 1) {
    ::SetLastError(ERROR_CANT_ACCESS_FILE);
    return {};
  }
  if (truncate) {
    LARGE_INTEGER start{};
    if (!::SetFilePointerEx(file.get(), start, nullptr, FILE_BEGIN) || !::SetEndOfFile(file.get())) return {};
  }
  return file;
}

ScopedHandle HeldFolderChain::CreateNewFile(const std::wstring& name) const {
  // Made new: nothing that stands at the name (a link too) is written through.
  return CreateNewFile(name, GENERIC_WRITE, FILE_SHARE_READ);
}

DWORD HeldFolderChain::WriteNewFile(const std::wstring& name, std::string_view bytes) const {
  ScopedHandle file = CreateNewFile(name);
  if (!file) return ::GetLastError();
  size_t offset = 0;
  while (offset < bytes.size()) {
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size() - offset, 1u << 20));
    DWORD written = 0;
    if (!::WriteFile(file.get(), bytes.data() + offset, chunk, &written, nullptr)) return ::GetLastError();
    if (written == 0) return ERROR_WRITE_FAULT;
    offset += written;
  }
  return ERROR_SUCCESS;
}

DWORD HeldFolderChain::CreateFolder(const std::wstring& name, PSECURITY_DESCRIPTOR descriptor, ScopedHandle* held) const {
  if (chain_.empty()) return ERROR_PATH_NOT_FOUND;
  DWORD error = ERROR_SUCCESS;
  // One step: the folder is made with its rights and opened, or nothing happens.
  ScopedHandle made(OpenRelative(folder(), name, kFolderAccess, kFolderShare, FILE_CREATE, FILE_DIRECTORY_FILE,
                                 descriptor, &error));
  if (!made) return error;
  g_folder_made.Get()(Join(path_, name), descriptor);
  *held = std::move(made);
  return ERROR_SUCCESS;
}

bool HeldFolderChain::RemoveTree(const std::wstring& name) const {
  if (chain_.empty()) return false;
  return RemoveTreeAt(folder(), path_, name);
}

std::optional<EntryFacts> HeldFolderChain::Facts(const std::wstring& name) const {
  if (chain_.empty()) return std::nullopt;
  DWORD error = ERROR_SUCCESS;
  ScopedHandle entry(OpenRelative(folder(), name, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  FILE_OPEN, 0, nullptr, &error));
  if (!entry) return std::nullopt;
  return FactsOf(entry.get(), Join(path_, name));
}

std::vector<std::wstring> HeldFolderChain::List(size_t limit) const {
  if (chain_.empty()) return {};
  return ListFolder(folder(), limit);
}

void HeldFolderChain::Release() {
  chain_.clear();
  path_.clear();
}

DWORD HeldFolderChain::OpenBelow(HANDLE top, const std::wstring& top_path, const std::vector<std::wstring>& parts,
                                 bool create) {
  Release();
  HANDLE copy = nullptr;
  if (!top || !::DuplicateHandle(::GetCurrentProcess(), top, ::GetCurrentProcess(), &copy, 0, FALSE,
                                 DUPLICATE_SAME_ACCESS)) {
    return top ? ::GetLastError() : static_cast<DWORD>(ERROR_INVALID_HANDLE);
  }
  chain_.emplace_back(copy);
  path_ = top_path;
  for (const std::wstring& name : SplitParts(parts)) {
    if (const DWORD error = Descend(name, create); error != ERROR_SUCCESS) {
      Release();
      return error;
    }
  }
  return ERROR_SUCCESS;
}

ScopedHandle HeldFolderChain::OpenExistingFile(const std::wstring& name, DWORD access, DWORD share) const {
  if (chain_.empty()) {
    ::SetLastError(ERROR_PATH_NOT_FOUND);
    return {};
  }
  DWORD error = ERROR_SUCCESS;
  ScopedHandle file(OpenRelative(folder(), name, access | FILE_READ_ATTRIBUTES, share, FILE_OPEN, 0, nullptr, &error));
  if (!file) {
    ::SetLastError(error);
    return file;
  }
  const std::optional<EntryFacts> facts = FactsOf(file.get(), Join(path_, name));
  if (!facts || IsFolder(*facts) || IsReparse(*facts) || facts->links > 1) {
    ::SetLastError(ERROR_CANT_ACCESS_FILE);
    return {};
  }
  return file;
}

ScopedHandle HeldFolderChain::CreateNewFile(const std::wstring& name, DWORD access, DWORD share) const {
  if (chain_.empty()) {
    ::SetLastError(ERROR_PATH_NOT_FOUND);
    return {};
  }
  DWORD error = ERROR_SUCCESS;
  ScopedHandle file(OpenRelative(folder(), name, access, share, FILE_CREATE, FILE_NON_DIRECTORY_FILE, nullptr, &error));
  if (!file) ::SetLastError(error);
  return file;
}

bool HeldFolderChain::RemoveFile(const std::wstring& name) const { return RemoveFileOrLink(name) == ERROR_SUCCESS; }

DWORD HeldFolderChain::RemoveFileOrLink(const std::wstring& name) const {
  if (chain_.empty()) return ERROR_PATH_NOT_FOUND;
  DWORD error = ERROR_SUCCESS;
  ScopedHandle entry(OpenRelative(folder(), name, DELETE | FILE_READ_ATTRIBUTES, 0, FILE_OPEN, 0, nullptr, &error));
  if (!entry) return error == ERROR_FILE_NOT_FOUND ? static_cast<DWORD>(ERROR_SUCCESS) : error;
  const std::optional<EntryFacts> facts = FactsOf(entry.get(), Join(path_, name));
  if (!facts) return ERROR_CANT_ACCESS_FILE;
  if (IsFolder(*facts) && !IsReparse(*facts)) return ERROR_DIRECTORY;
  return Dispose(entry.get()) ? static_cast<DWORD>(ERROR_SUCCESS) : ::GetLastError();
}

DWORD HeldFolderChain::Rename(const std::wstring& from, const std::wstring& to, bool replace) const {
  if (chain_.empty()) return ERROR_PATH_NOT_FOUND;
  DWORD error = ERROR_SUCCESS;
  ScopedHandle entry(OpenRelative(folder(), from, DELETE | FILE_READ_ATTRIBUTES, 0, FILE_OPEN, FILE_NON_DIRECTORY_FILE,
                                  nullptr, &error));
  if (!entry) return error;
  const std::optional<EntryFacts> facts = FactsOf(entry.get(), Join(path_, from));
  if (!facts || IsFolder(*facts) || IsReparse(*facts) || facts->links > 1) return ERROR_CANT_ACCESS_FILE;
  return RenameHeldEntry(entry.get(), folder(), to, replace);
}

DWORD RenameHeldEntry(HANDLE held, HANDLE root, const std::wstring& name, bool replace) {
  if (!root || !IsSingleName(name) || name.size() * sizeof(wchar_t) > 0xFFFE) return ERROR_BAD_PATHNAME;
  // The information names the new folder by handle and the name relative to it; the call goes
  // to the native layer, where a relative name stays relative.
  struct RenameInformation {
    BOOLEAN replace_if_exists;
    HANDLE root_directory;
    ULONG file_name_length;
    WCHAR file_name[1];
  };
  const size_t bytes = offsetof(RenameInformation, file_name) + name.size() * sizeof(wchar_t);
  std::vector<unsigned char> buffer(bytes + sizeof(wchar_t), 0);
  auto* info = reinterpret_cast<RenameInformation*>(buffer.data());
  info->replace_if_exists = replace ? TRUE : FALSE;
  info->root_directory = root;
  info->file_name_length = static_cast<ULONG>(name.size() * sizeof(wchar_t));
  std::memcpy(buffer.data() + offsetof(RenameInformation, file_name), name.data(), name.size() * sizeof(wchar_t));
  IO_STATUS_BLOCK io{};
  constexpr int kFileRenameInformation = 10;
  const NTSTATUS status = ::NtSetInformationFile(held, &io, info, static_cast<ULONG>(bytes),
                                                 static_cast<FILE_INFORMATION_CLASS>(kFileRenameInformation));
  return NT_SUCCESS(status) ? static_cast<DWORD>(ERROR_SUCCESS) : ::RtlNtStatusToDosError(status);
}

DWORD CreateFolderAt(HANDLE parent, const std::wstring& name, PSECURITY_DESCRIPTOR descriptor, ScopedHandle* held) {
  DWORD error = ERROR_SUCCESS;
  ScopedHandle made(OpenRelative(parent, name, kFolderAccess | DELETE, kFolderShare, FILE_CREATE, FILE_DIRECTORY_FILE,
                                 descriptor, &error));
  if (!made) return error;
  *held = std::move(made);
  return ERROR_SUCCESS;
}

bool RemoveHeldEntry(HANDLE held) { return Dispose(held); }

}  // namespace base
