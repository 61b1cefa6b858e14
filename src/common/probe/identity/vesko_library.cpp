#include "probe/identity/vesko_library.h"

#include <cstdio>
#include <cstring>
#include <iterator>
#include <optional>
#include <utility>

#include "base/admin_folder.h"
#include "base/entry_guard.h"
#include "base/held_chain.h"
#include "base/no_follow_tree.h"
#include "base/sha256.h"
#include "base/system_helpers.h"
#include "log/logger.h"
#include "product/product_names.h"

namespace {

// NtCreateFile's dispositions and options for the copy: made new (nothing standing at its
// name is opened, a link neither), then opened as itself, a file.
constexpr ULONG kNtFileOpen = 0x00000001;                     // FILE_OPEN
constexpr ULONG kNtFileCreate = 0x00000002;                   // FILE_CREATE
constexpr ULONG kNtNewFileOptions = 0x00000040 | 0x00200000;  // NON_DIRECTORY, OPEN_REPARSE_POINT

// Whether the held file is the expected library; the log says why when it is not.
bool IsExpectedLibrary(HANDLE file, const std::wstring& path, const std::string& expected) {
  if (expected.empty()) {
    LOG("identity library {} not loaded: this build trusts no identity library (no digest set)", WideToUtf8(path));
    return false;
  }
  DWORD error = ERROR_SUCCESS;
  const std::string actual = base::HandleSha256(file, error);
  if (actual.empty()) {
    LOG("identity library {} not loaded: its SHA-256 could not be read, error {}", WideToUtf8(path), error);
    return false;
  }
  if (_stricmp(actual.c_str(), expected.c_str()) != 0) {
    LOG("identity library {} not loaded: its SHA-256 {} is not the maker's {}", WideToUtf8(path), actual, expected);
    return false;
  }
  return true;
}

// A copy of the library in a folder made afresh for administrators and the system, and held;
// the folder is removed again unless `keep`.
struct PrivateCopy {
  std::wstring folder;
  std::wstring path;
  base::ScopedHandle held_folder;
  base::ScopedHandle file;
  bool keep = false;

  PrivateCopy() = default;
  PrivateCopy(const PrivateCopy&) = delete;
  PrivateCopy& operator=(const PrivateCopy&) = delete;
  ~PrivateCopy() {
    file.reset();
    held_folder.reset();
    if (!keep && !folder.empty()) base::RemoveTreeNoFollow(folder);
  }
};

// Copies the held `source` into a new file of a folder made afresh for administrators only
// (under the private folders' parent), held from then on, at most `max_bytes` long. False, with a
// log line, when the copy could not be made (ERROR_FILE_TOO_LARGE: the source is longer).
bool MakePrivateCopy(HANDLE source, const std::wstring& path, uint64_t max_bytes, PrivateCopy* copy) {
  DWORD error = ERROR_SUCCESS;
  const std::wstring parent = base::PrivateFoldersParent(
      std::wstring(product_names::kMaker) + L"\\" + product_names::kProduct, std::wstring(), &error);
  if (parent.empty()) {
    LOG("identity library {} not loaded: no administrators' folder for its copy, error {}", WideToUtf8(path), error);
    return false;
  }
  error = base::CreateUniqueFolder(parent, product_names::kIdentityCopyStem, base::FolderRights::kAdminOnly, &copy->folder,
                                   &copy->held_folder);
  if (error != ERROR_SUCCESS) {
    LOG("identity library {} not loaded: its copy's folder not made in {}, error {}", WideToUtf8(path),
        WideToUtf8(parent), error);
    return false;
  }
  copy->path = copy->folder + L"\\vesko.dll";
  // Made new relative to the held folder, then opened again for reading alone (the loader's own
  // open shares no writing), read sharing only from there until it is mapped.
  base::ScopedHandle written = base::NtOpenEntry(copy->held_folder.get(), L"vesko.dll", GENERIC_WRITE, FILE_SHARE_READ,
                                                 kNtFileCreate, kNtNewFileOptions, nullptr, &error);
  LARGE_INTEGER start{};
  if (written && !::SetFilePointerEx(source, start, nullptr, FILE_BEGIN)) error = ::GetLastError();
  // Bounded: the file in the user's folder may be sparse and claim any length.
  if (written && error == ERROR_SUCCESS) error = CopyHandleContents(source, written.get(), {}, max_bytes);
  written.reset();
  if (error == ERROR_SUCCESS) {
    copy->file = base::NtOpenEntry(copy->held_folder.get(), L"vesko.dll", GENERIC_READ, FILE_SHARE_READ, kNtFileOpen,
                                   kNtNewFileOptions, nullptr, &error);
  }
  if (error != ERROR_SUCCESS) {
    LOG("identity library {} not loaded: not copied to {}, error {}", WideToUtf8(path), WideToUtf8(copy->path), error);
    copy->file.reset();
    return false;
  }
  return true;
}

}  // namespace

VeskoLibrary& VeskoLibrary::Instance() {
  static VeskoLibrary library(CORVANE_IDENTITY_LIBRARY_SHA256);
  return library;
}

VeskoLibrary::VeskoLibrary(std::string expected_sha256, uint64_t max_bytes)
    : expected_sha256_(std::move(expected_sha256)), max_bytes_(max_bytes) {}

HMODULE VeskoLibrary::LoadVeskoDll(const wchar_t* folder, int32_t& code) {
  if (module_) {
    code = kVeskoOk;
    return module_.get();
  }
  if (!folder) {
    code = kVeskoNoFolder;
    return nullptr;
  }
  std::wstring dir;
  if (*folder == L'\0') {
    wchar_t exe[1024] = {};
    const DWORD n = ::GetModuleFileNameW(nullptr, exe, 1024);
    if (n == 0 || n >= 1024) {
      code = kVeskoNoExePath;
      return nullptr;
    }
    dir.assign(exe, n);
    const size_t slash = dir.rfind(L'\\');
    if (slash == std::wstring::npos) {
      code = kVeskoNoBackslash;
      return nullptr;
    }
    dir.resize(slash);
  } else {
    dir = folder;
    if (dir.size() > 1023) dir.resize(1023);
  }
  // The search flags below need a full path.
  std::wstring path = dir + L"\\vesko.dll";
  wchar_t full[1100] = {};
  const DWORD length = ::GetFullPathNameW(path.c_str(), static_cast<DWORD>(std::size(full)), full, nullptr);
  if (length != 0 && length < std::size(full)) path.assign(full, length);
  if (::GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) {
    code = kVeskoFileMissing;
    return nullptr;
  }
  // Held (no write or delete sharing) from the checks until the library is mapped, so the
  // file checked and hashed is the one loaded.
  const base::ScopedHandle file = base::OpenEntryNoFollow(path, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
  if (!file) {
    const DWORD error = ::GetLastError();
    LOG("identity library {} not opened: error {}", WideToUtf8(path), error);
    code = kVeskoLoadFailed;
    return nullptr;
  }
  const std::optional<base::EntryFacts> facts = base::g_entry_facts.Get()(file.get());
  if (!facts || (facts->attributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY))) {
    code = facts && (facts->attributes & FILE_ATTRIBUTE_REPARSE_POINT) ? kVeskoReparsePoint : kVeskoLoadFailed;
    return nullptr;
  }
  // Elevated, the library is loaded from a copy in a folder only administrators can change:
  // the program's folder is usually the user's, and a user who keeps a writable mapping of the
  // file can still change it after its check (Windows 7 lets a share-deny-write open through
  // such a mapping); the held handle guards against handles only.
  PrivateCopy copy;
  if (base::g_folder_security.Get().elevated() && !MakePrivateCopy(file.get(), path, max_bytes_, &copy)) {
    code = kVeskoLoadFailed;
    return nullptr;
  }
  const std::wstring loaded = copy.file ? copy.path : path;
  if (!IsExpectedLibrary(copy.file ? copy.file.get() : file.get(), loaded, expected_sha256_)) {
    code = kVeskoLoadFailed;
    return nullptr;
  }
  // Its own imports come from System32 only: the digest vouches for this file alone, not for
  // whatever else lies in its folder.
  base::ScopedModule module(::LoadLibraryExW(loaded.c_str(), nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32));
  if (!module) {
    const DWORD error = ::GetLastError();
    LOG("identity library {} not loaded: error {}", WideToUtf8(loaded), error);
    code = kVeskoLoadFailed;
    return nullptr;
  }
  copy.keep = true;  // mapped now: its folder goes at the next start (a run folder)
  module_ = std::move(module);
  code = kVeskoOk;
  return module_.get();
}

int32_t VeskoLibrary::InitVeskoLibrary(const std::map<std::string, std::string>& params, uint8_t flag,
                                       const wchar_t* folder) {
  std::lock_guard<std::mutex> lock(init_mutex_);
  if (initialized_) return kVeskoOk;
  int32_t code = kVeskoOk;
  HMODULE module = LoadVeskoDll(folder, code);
  if (code != kVeskoOk) return code;
  auto init = reinterpret_cast<VeskoInitFn>(reinterpret_cast<void*>(::GetProcAddress(module, "a1")));
  if (!init) return kVeskoNoInitExport;
  const std::string text = params.empty() ? std::string() : BuildVeskoParamsJson(params);
  if (init(kVeskoAppKey, 0, "", text.c_str(), "", flag) != 0) return kVeskoInitRefused;
  app_key_ = kVeskoAppKey;
  initialized_ = true;
  return kVeskoOk;
}

std::array<char, 70> VeskoLibrary::ReadVeskoId() {
  std::lock_guard<std::mutex> lock(id_mutex_);
  if (initialized_ && id_[0] == '\0' && module_) {
    auto read = reinterpret_cast<VeskoIdFn>(reinterpret_cast<void*>(::GetProcAddress(module_.get(), "b")));
    if (read) {
      std::array<char, 70> buffer{};
      if (read(app_key_.c_str(), buffer.data(), static_cast<int>(buffer.size())) == 0) {
        // The library promises a NUL within the 70 bytes; keep the last byte one regardless.
        buffer.back() = '\0';
        id_ = buffer;
      }
    }
  }
  return id_;
}

std::string EscapeJsonValue(const std::string& value) {
  bool plain = true;
  for (char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\' || (u < 0x20 && u != 0)) plain = false;
  }
  if (plain) return value;
  std::string out;
  for (char c : value) {
    if (c == '\0') break;
    switch (c) {
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char code[8];
          std::snprintf(code, sizeof(code), "\\u%04X", static_cast<unsigned>(static_cast<unsigned char>(c)));
          out += code;
        } else {
          out += c;
        }
    }
  }
  return out;
}

std::string BuildVeskoParamsJson(const std::map<std::string, std::string>& params) {
  std::string json = "{";
  bool first = true;
  for (const auto& [key, value] : params) {
    if (!first) json += ",";
    first = false;
    json += "\"" + key + "\":\"" + EscapeJsonValue(value) + "\"";
  }
  return json + "}";
}
