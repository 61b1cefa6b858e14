#include "product/folders.h"

#include <windows.h>

#include <cwctype>
#include <functional>
#include <optional>
#include <cwchar>

#include "base/admin_folder.h"
#include "base/entry_guard.h"
#include "base/folder_trust.h"
#include "base/held_chain.h"
#include "base/process.h"
#include "base/special_folders.h"
#include "base/system_helpers.h"
#include "base/text_helpers.h"
#include "base/user_rights.h"
#include "log/logger.h"
#include "product/product_names.h"

namespace {

constexpr const wchar_t* kAppDataFolders[] = {L"..",           L".",    L"apps",      L"config",
                                              L"db",           L"offline-page", L"web-engine-cache",
                                              L"qrbn",         L"resources",    L"context_menu",
                                              L"cef",          L"vm",           L"ams_cache"};
constexpr const wchar_t* kTempFolders[] = {L"",      L"resources\\tips", L"install-resources", L"mode-maps", L"cache",
                                           L"boot-animation", L"caton",  L"crash",             L"vm"};

bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

std::wstring DropLastComponent(const std::wstring& dir) {
  std::wstring parent = FolderOfPath(dir);
  while (!parent.empty() && IsSeparator(parent.back())) parent.pop_back();
  return parent;
}

}  // namespace

const wchar_t* AppDataFolderName(int index) { return kAppDataFolders[index]; }
const wchar_t* TempFolderName(int index) { return kTempFolders[index]; }

std::wstring GetProductRootDir(const std::wstring& dir) {
  std::wstring result = dir;
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (std::swscanf(NameOfPath(result).c_str(), L"%u.%u.%u.%u", &a, &b, &c, &d) == 4) {
    result = DropLastComponent(result);
  }
  if (_wcsicmp(NameOfPath(result).c_str(), L"Application") == 0) result = DropLastComponent(result);
  return result;
}

std::wstring StripDevicePrefix(const std::wstring& path) {
  if (path.empty()) return path;
  auto normalise = [](const std::wstring& p) {
    return std::filesystem::path(p).lexically_normal().make_preferred().wstring();
  };
  // This runtime's normalisation folds a leading double separator into one, which would
  // hide the device prefix and turn a share name into a rooted path: keep them apart.
  if (path.size() > 4 && IsSeparator(path[0]) && IsSeparator(path[1]) && (path[2] == L'?' || path[2] == L'.') &&
      IsSeparator(path[3])) {
    return normalise(path.substr(4));
  }
  if (path.size() > 2 && IsSeparator(path[0]) && IsSeparator(path[1])) return L"\\\\" + normalise(path.substr(2));
  return normalise(path);
}

std::wstring GetSpecialFolderOr(int csidl, const std::wstring& default_path) {
  std::wstring path = GetSpecialFolderPath(csidl);
  return path.empty() ? default_path : path;
}

namespace {

// The file at `path` opened for reading. Elevated, its folder may come from an install others
// could change: the levels are held from the drive's root without following a link and judged by
// the folder rule as a folder whose contents are used, and the file is opened below the judged
// folder as itself, so no link planted at its name or above can send the read elsewhere.
// Not elevated, the read has only the user's own rights and is opened as named. Either way a
// pipe at the name may learn who reads, never act as the reader.
base::ScopedHandle OpenSmallFile(const std::wstring& path, DWORD* error) {
  *error = ERROR_SUCCESS;
  if (!base::g_folder_security.Get().elevated()) {
    base::ScopedHandle file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                          FILE_ATTRIBUTE_NORMAL | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION,
                                          nullptr));
    if (!file) *error = ::GetLastError();
    return file;
  }
  const size_t cut = path.find_last_of(L"\\/");
  if (cut == std::wstring::npos || !base::IsSingleName(path.substr(cut + 1))) {
    *error = ERROR_BAD_PATHNAME;
    return {};
  }
  const std::wstring folder = path.substr(0, cut);
  std::vector<base::ScopedHandle> judged;
  if (const base::TrustVerdict verdict = base::JudgeFolderChain(folder, base::FolderUse::kContents, {}, &judged);
      !verdict.ok()) {
    *error = base::TrustErrorCode(verdict);
    return {};
  }
  base::HeldFolderChain chain;
  if (!base::WalkHeldTheFolder(judged, folder)) {
    *error = ERROR_PATH_NOT_FOUND;
  } else if (const DWORD held = chain.OpenBelow(judged.back().get(), folder, {}, /*create=*/false); held != 0) {
    *error = held;
  }
  if (*error != ERROR_SUCCESS) return {};
  base::ScopedHandle file = chain.OpenExistingFile(path.substr(cut + 1), GENERIC_READ, FILE_SHARE_READ);
  if (!file) *error = ::GetLastError();
  return file;
}

}  // namespace

std::wstring ReadSmallTextFile(const std::wstring& path) {
  DWORD error = ERROR_SUCCESS;
  const base::ScopedHandle file = OpenSmallFile(path, &error);
  if (!file) {
    if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) {
      LOG("small file not read: {}, {}", WideToUtf8(path), error);
    }
    return std::wstring();
  }
  // Read as the C runtime's text mode reads 31 characters: CR LF counts as one LF and a Ctrl+Z
  // ends the text; 31 characters take at most 62 bytes.
  char raw[62] = {};
  DWORD got = 0;
  if (!::ReadFile(file.get(), raw, sizeof(raw), &got, nullptr)) return std::wstring();
  std::string text;
  for (DWORD i = 0; i < got && text.size() < 31 && raw[i] != '\x1A'; ++i) {
    if (raw[i] == '\r' && i + 1 < got && raw[i + 1] == '\n') continue;
    text += raw[i];
  }
  return Utf8ToWide(text.c_str());
}

std::wstring SystemTempFolder() {
  wchar_t temp[MAX_PATH + 1] = {};
  const DWORD n = ::GetTempPathW(MAX_PATH + 1, temp);
  return n > 0 && n <= MAX_PATH ? std::wstring(temp, n) : std::wstring();
}

DWORD HoldTempFolder(const std::vector<std::wstring>& parts, base::HeldFolderChain* chain, bool create) {
  const std::wstring temp = SystemTempFolder();
  if (temp.empty()) return ERROR_PATH_NOT_FOUND;
  std::vector<std::wstring> levels{product_names::kMaker, product_names::kProduct};
  levels.insert(levels.end(), parts.begin(), parts.end());
  base::HeldFolderChain::Repairs repairs;
  const DWORD error = chain->Open(temp, levels, create, &repairs);
  for (const std::wstring& removed : repairs.removed_files) {
    LOG("temp folder: a file stood where a folder belongs and was removed: {}", WideToUtf8(removed));
  }
  if (error != ERROR_SUCCESS && (create || error != ERROR_FILE_NOT_FOUND)) {
    LOG("temp folder not held: {} ({} levels below), error {}", WideToUtf8(temp), levels.size(), error);
  }
  return error;
}

std::filesystem::path GetTempMakerDir(bool create) {
  wchar_t temp[MAX_PATH + 1] = {};
  ::GetTempPathW(MAX_PATH + 1, temp);
  std::filesystem::path dir = std::filesystem::path(temp) / product_names::kMaker;
  if (create) {
    // Made level by level from the temp folder down, never through a link a user put there.
    base::HeldFolderChain chain;
    const std::wstring top = temp;
    base::HeldFolderChain::Repairs repairs;
    chain.Open(top, {product_names::kMaker}, true, &repairs);
    for (const std::wstring& removed : repairs.removed_files) {
      LOG("temp folder: a file stood where a folder belongs and was removed: {}", WideToUtf8(removed));
    }
  }
  return dir;
}

std::wstring TempSubDirPath(int index) {
  return (GetTempMakerDir(false) / product_names::kProduct / TempFolderName(index)).wstring();
}

std::wstring GetTempSubDir(int index) {
  // The temp folder is the user's (their environment names it): its levels are made with the
  // user's rights, so a link there reaches only what the user could reach, and what is made
  // belongs to the user. A chain refused on the way gives no path: nothing may then be done
  // there by name.
  base::UserRightsScope rights("temp folders");
  if (!rights.ok()) return {};
  base::HeldFolderChain chain;
  std::vector<std::wstring> parts;
  if (*TempFolderName(index) != L'\0') parts.push_back(TempFolderName(index));
  if (HoldTempFolder(parts, &chain, true) != ERROR_SUCCESS) return {};
  return TempSubDirPath(index);
}

void StartProductLog(Logger& logger, std::string_view name, std::ios_base::openmode mode) {
  // The log lies in the user's temp: its folders and its file are made and opened with the
  // user's rights; the lines go through the handle kept open, which needs none.
  logger.Init(name, mode, [](const std::function<void()>& open) {
    base::UserRightsScope rights("log file");
    if (!rights.ok()) return false;
    open();
    return true;
  });
}

std::wstring GetPrivateFoldersParent(const std::wstring& user_fallback, unsigned long* error) {
  DWORD code = ERROR_SUCCESS;
  std::wstring parent = base::PrivateFoldersParent(std::wstring(product_names::kMaker) + L"\\" + product_names::kProduct,
                                                   user_fallback, &code);
  *error = code;
  return parent;
}

namespace {

bool IsHexRun(const std::wstring& text, size_t from, size_t count) {
  if (text.size() < from + count) return false;
  for (size_t i = from; i < from + count; ++i) {
    if (!iswxdigit(text[i])) return false;
  }
  return true;
}

// Removes the run folders in the folder `chain` holds; each one a process still holds (no
// delete sharing) stays, and so does an elevated child's temp folder that a program of its job,
// or one started out of it, still runs with (its TEMP names the folder, which it need not hold).
void RemoveRunFoldersIn(const base::HeldFolderChain& chain) {
  const std::wstring child_temp = std::wstring(product_names::kChildTempStem) + L".";
  for (const std::wstring& name : chain.List()) {
    if (!IsRunFolderName(name)) continue;
    if (_wcsnicmp(name.c_str(), child_temp.c_str(), child_temp.size()) == 0 &&
        ChildTempFolderInUse(chain.folder(), chain.path(), name)) {
      LOG("leftover folder kept (a program started with it as its temp still runs): {}",
          WideToUtf8(chain.path() + L"\\" + name));
      continue;
    }
    if (chain.RemoveTree(name)) {
      LOG("leftover folder removed: {}", WideToUtf8(chain.path() + L"\\" + name));
    } else {
      LOG("leftover folder kept (in use): {}", WideToUtf8(chain.path() + L"\\" + name));
    }
  }
}

}  // namespace

namespace {

// The carousel's "<channel>_<app id or Corvane>": digits, an underscore, a name.
bool IsCarouselStem(const std::wstring& stem) {
  const size_t underscore = stem.find(L'_');
  if (underscore == 0 || underscore == std::wstring::npos || underscore + 1 == stem.size()) return false;
  for (size_t i = 0; i < underscore; ++i) {
    if (stem[i] < L'0' || stem[i] > L'9') return false;
  }
  return true;
}

}  // namespace

bool IsRunFolderName(const std::wstring& name) {
  // "<stem>.<32 hexadecimal digits>" (base::CreateUniqueFolder): the archive library's "7za",
  // the identity library's copy, the downloaded installer's digest, itself 32 hexadecimal digits,
  // the window's "logo", its carousel's pictures and the temp folders of elevated children.
  constexpr size_t kSuffix = 33;
  if (name.size() <= kSuffix || name[name.size() - kSuffix] != L'.' || !IsHexRun(name, name.size() - 32, 32)) return false;
  const std::wstring stem = name.substr(0, name.size() - kSuffix);
  return _wcsicmp(stem.c_str(), L"7za") == 0 || _wcsicmp(stem.c_str(), product_names::kIdentityCopyStem) == 0 ||
         _wcsicmp(stem.c_str(), product_names::kChildTempStem) == 0 ||
         _wcsicmp(stem.c_str(), L"logo") == 0 || (stem.size() == 32 && IsHexRun(stem, 0, 32)) || IsCarouselStem(stem);
}

void RemoveTempInstallResources() {
  // The user's temp, which the user's environment names (it may name another user's temp):
  // held and emptied with the user's rights, so it reaches only what the user could.
  base::UserRightsScope rights("temp clean-up");
  if (!rights.ok()) return;
  base::HeldFolderChain chain;
  if (HoldTempFolder({}, &chain, true) != ERROR_SUCCESS) return;
  const std::optional<base::EntryFacts> facts = chain.Facts(TempFolderName(kTempInstallResources));
  if (!facts) return;
  const std::wstring path = chain.path() + L"\\" + TempFolderName(kTempInstallResources);
  if (!(facts->attributes & FILE_ATTRIBUTE_DIRECTORY) && !(facts->attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    LOG("temp folder: a file stood where a folder belongs and is removed: {}", WideToUtf8(path));
  }
  // A link there goes as a link; nothing it points to is entered.
  chain.RemoveTree(TempFolderName(kTempInstallResources));
}

void RemoveRunLeftovers() {
  // The downloaded installers of a run without rights, in the user's temp: with the user's rights.
  if (base::UserRightsScope rights("temp clean-up"); rights.ok()) {
    base::HeldFolderChain temp;
    if (HoldTempFolder({L"install_update"}, &temp, false) == ERROR_SUCCESS) RemoveRunFoldersIn(temp);
  }
  const base::FolderSecurityOps ops = base::g_folder_security.Get();
  if (!ops.elevated()) return;
  const std::wstring program_data = ops.program_data();
  if (program_data.empty()) return;
  // The private parent, and the parents of a name never used before that served runs whose
  // parent a user had taken: only those owned by the administrators or the system are ours.
  base::HeldFolderChain data;
  if (data.Open(program_data, {}, false) != ERROR_SUCCESS) return;
  const std::wstring fallback_stem = std::wstring(product_names::kMaker) + L"." + product_names::kProduct + L".";
  std::vector<std::vector<std::wstring>> parents{{product_names::kMaker, product_names::kProduct}};
  for (const std::wstring& name : data.List()) {
    if (name.size() == fallback_stem.size() + 32 && _wcsnicmp(name.c_str(), fallback_stem.c_str(), fallback_stem.size()) == 0 &&
        IsHexRun(name, fallback_stem.size(), 32)) {
      parents.push_back({name});
    }
  }
  for (const std::vector<std::wstring>& parts : parents) {
    std::wstring path = program_data;
    for (const std::wstring& part : parts) path += L"\\" + part;
    // Judged as the run that made it judged it (base::PrepareProductFolder: the folder rule from
    // the drive's root down, the parent as a folder whose contents are used), on the handles
    // then held: a parent some user owns or may change is not ours to empty.
    std::vector<base::ScopedHandle> judged;
    const base::TrustVerdict verdict = base::JudgeFolderChain(path, base::FolderUse::kContents, {}, &judged);
    if (!verdict.ok()) {
      LOG("leftovers not looked for in {}: {}", WideToUtf8(path), verdict.Describe());
      continue;
    }
    if (!base::WalkHeldTheFolder(judged, path)) continue;  // not there
    base::HeldFolderChain parent;
    if (parent.OpenBelow(judged.back().get(), path, {}, false) != ERROR_SUCCESS) continue;
    RemoveRunFoldersIn(parent);
    if (parts.size() == 1 && parent.List(1).empty()) {
      parent.Release();
      judged.clear();
      if (data.RemoveTree(parts[0])) LOG("leftover folder removed: {}", WideToUtf8(path));
    }
  }
}
