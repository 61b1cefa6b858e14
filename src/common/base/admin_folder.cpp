#include "base/admin_folder.h"

#include <aclapi.h>
#include <bcrypt.h>
#include <sddl.h>
#include <shlobj.h>

#include <atomic>
#include <memory>
#include <optional>
#include <vector>

#include "base/entry_guard.h"
#include "base/folder_trust.h"
#include "base/held_chain.h"
#include "base/no_follow_tree.h"
#include "base/system_helpers.h"
#include "log/logger.h"

#ifndef FILE_CREATE
#define FILE_CREATE 0x00000002
#endif
#ifndef FILE_DIRECTORY_FILE
#define FILE_DIRECTORY_FILE 0x00000001
#endif

namespace base {
namespace {

// Owner the administrators; a protected list (nothing inherited from above), its entries
// inherited by everything made inside.
constexpr wchar_t kAdminOnlyText[] = L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
// The same, and users may read and run (FILE_GENERIC_READ | FILE_GENERIC_EXECUTE).
constexpr wchar_t kProgramFilesText[] = L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)";

// What the folder handles may do: list (the right that makes the missing delete sharing
// count: the system ignores the share mode of a handle that holds only attribute or security
// rights), read the security, read attributes.
constexpr DWORD kHeldAccess = FILE_LIST_DIRECTORY | READ_CONTROL | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
constexpr DWORD kHeldShare = FILE_SHARE_READ | FILE_SHARE_WRITE;

// "C:\a\b" as the native name "\??\C:\a\b" (a share as "\??\UNC\server\share").
std::wstring NativeName(const std::wstring& path) {
  const DWORD size = ::GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (size == 0) return {};
  std::wstring full(size, L'\0');
  const DWORD length = ::GetFullPathNameW(path.c_str(), size, full.data(), nullptr);
  if (length == 0 || length >= size) return {};
  full.resize(length);
  if (full.rfind(L"\\\\?\\", 0) == 0) return L"\\??\\" + full.substr(4);
  if (full.rfind(L"\\\\", 0) == 0) return L"\\??\\UNC\\" + full.substr(2);
  return L"\\??\\" + full;
}

DWORD CreateAndOpen(const std::wstring& path, PSECURITY_DESCRIPTOR descriptor, ScopedHandle* held) {
  DWORD error = ERROR_SUCCESS;
  // One step: the folder is made with its descriptor and opened, or nothing happens.
  ScopedHandle made = NtOpenEntry(nullptr, NativeName(path), kHeldAccess, kHeldShare, FILE_CREATE, FILE_DIRECTORY_FILE,
                                  descriptor, &error);
  if (!made) return error;
  *held = std::move(made);
  return ERROR_SUCCESS;
}

DWORD ReadOwner(const std::wstring&, HANDLE folder, std::wstring* owner) { return ReadOwnerSid(folder, owner); }

std::wstring ProgramDataFolder() {
  wchar_t path[MAX_PATH] = {};
  if (FAILED(::SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, SHGFP_TYPE_CURRENT, path))) return {};
  return path;
}

// Descriptor built from its text, freed with the object.
class Descriptor {
 public:
  explicit Descriptor(FolderRights rights) {
    if (rights == FolderRights::kPrivate) {
      if (!g_folder_security.Get().elevated()) return;  // none: the user's default rights
      rights = FolderRights::kAdminOnly;
    }
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(FolderRightsText(rights), SDDL_REVISION_1,
                                                                &descriptor_, nullptr)) {
      error_ = ::GetLastError();
      descriptor_ = nullptr;
    }
  }
  ~Descriptor() {
    if (descriptor_) ::LocalFree(descriptor_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  PSECURITY_DESCRIPTOR get() const { return descriptor_; }
  DWORD error() const { return error_; }
  bool ok() const { return error_ == ERROR_SUCCESS; }

 private:
  PSECURITY_DESCRIPTOR descriptor_ = nullptr;
  DWORD error_ = ERROR_SUCCESS;
};

std::wstring RandomSuffix() {
  unsigned char bytes[16] = {};
  if (!BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, bytes, sizeof(bytes), BCRYPT_USE_SYSTEM_PREFERRED_RNG))) return {};
  static constexpr wchar_t kHex[] = L"0123456789abcdef";
  std::wstring text;
  for (unsigned char byte : bytes) {
    text += kHex[byte >> 4];
    text += kHex[byte & 15];
  }
  return text;
}

bool SamePath(const std::wstring& a, const std::wstring& b) {
  auto trimmed = [](std::wstring path) {
    while (path.size() > 3 && (path.back() == L'\\' || path.back() == L'/')) path.pop_back();
    return path;
  };
  const std::wstring x = trimmed(a), y = trimmed(b);
  return ::CompareStringOrdinal(x.c_str(), static_cast<int>(x.size()), y.c_str(), static_cast<int>(y.size()), TRUE) ==
         CSTR_EQUAL;
}

// This process's elevation, which its token fixed when it started: read once for the ops and
// every copy of them (the rule asks it at every level); a read that failed is not kept, and
// counts as elevated, as IsProcessElevated counts it.
std::function<bool()> ElevationOnceRead() {
  auto known = std::make_shared<std::atomic<int>>(-1);
  return [known] {
    if (const int elevated = known->load(); elevated >= 0) return elevated != 0;
    TOKEN_ELEVATION elevation = {};
    if (!ElevationSeams::ReadTokenElevation().Get()(&elevation)) {
      LOG("this process's elevation cannot be read (error {}): counted as elevated", ::GetLastError());
      return true;
    }
    known->store(elevation.TokenIsElevated != 0 ? 1 : 0);
    return elevation.TokenIsElevated != 0;
  };
}

}  // namespace

FolderSecurityOps FolderSecurityOps::System() {
  FolderSecurityOps ops;
  ops.create = &CreateAndOpen;
  ops.owner = &ReadOwner;
  ops.entries = SystemFolderEntries();
  ops.volume_flags = SystemVolumeFlags();
  ops.remote_volume = SystemRemoteVolume();
  ops.remote_drive = &SystemRemoteDrive;
  ops.removable_media = SystemRemovableMedia();
  ops.volume_bus = SystemVolumeBus();
  ops.volume_disks = SystemVolumeDisks();
  ops.windows_volume = SystemWindowsVolume();
  ops.volume_key = SystemVolumeKey();
  ops.volume_cache = NewVolumeFactsCache();
  ops.under_wine = &SystemRunsUnderWine;
  ops.desktop_user = &SystemDesktopUser;
  ops.own_user = &SystemOwnUser;
  ops.elevated = ElevationOnceRead();
  ops.program_data = &ProgramDataFolder;
  return ops;
}

Seam<FolderSecurityOps> g_folder_security{FolderSecurityOps::System()};

const wchar_t* FolderRightsText(FolderRights rights) {
  return rights == FolderRights::kProgramFiles ? kProgramFilesText : kAdminOnlyText;
}


DWORD CreateProtectedFolder(const std::wstring& folder, FolderRights rights, ScopedHandle* held) {
  Descriptor descriptor(rights);
  if (!descriptor.ok()) return descriptor.error();
  ScopedHandle handle;
  if (const DWORD error = g_folder_security.Get().create(folder, descriptor.get(), &handle); error != ERROR_SUCCESS) {
    return error;
  }
  *held = std::move(handle);
  return ERROR_SUCCESS;
}

DWORD CreateUniqueFolder(const std::wstring& parent, const std::wstring& stem, FolderRights rights, std::wstring* made,
                         ScopedHandle* held) {
  const std::wstring suffix = RandomSuffix();
  if (suffix.empty()) return ERROR_GEN_FAILURE;
  std::wstring folder = parent;
  if (!folder.empty() && folder.back() != L'\\') folder += L'\\';
  folder += stem + L"." + suffix;
  if (const DWORD error = CreateProtectedFolder(folder, rights, held); error != ERROR_SUCCESS) return error;
  *made = std::move(folder);
  return ERROR_SUCCESS;
}

DWORD PrepareProductFolder(const std::wstring& chosen, const std::wstring& folder, FolderRights rights,
                           ScopedHandle* held) {
  const FolderSecurityOps ops = g_folder_security.Get();
  if (FolderLevels(folder).empty()) return ERROR_BAD_PATHNAME;
  if (const TrustVerdict local = JudgeLocalPath(folder); !local.ok()) {
    LOG("folder refused: {} (not on a local volume)", local.Describe());
    return TrustErrorCode(local);
  }
  // Each level is made and opened by its path: the levels are the path as the rule reads it
  // (each reads as itself alone and with a name after it), so what is made is what the walks
  // of the rule and every later open of the path reach; "C:\a  \b" would otherwise make "C:\a"
  // and then look for "a  ", "C:\a\..\b" would make "C:\a" on the way.
  std::vector<std::wstring> levels;
  if (const DWORD error = ReadFolderLevels(folder, &levels); error != ERROR_SUCCESS) {
    LOG("folder refused, the system reads its path otherwise: {}, {}", WideToUtf8(folder), error);
    return error;
  }
  Descriptor program_files(FolderRights::kProgramFiles);
  Descriptor last_rights(rights);
  if (!program_files.ok()) return program_files.error();
  if (!last_rights.ok()) return last_rights.error();
  // The levels from the root down to a folder the user chose are judged as the user's choice,
  // unless elevated: then its programs are named in commands every account runs.
  size_t chosen_levels = 0;
  if (!chosen.empty() && !ops.elevated()) {
    const std::vector<std::wstring> chosen_chain = ChainLevels(chosen);
    while (chosen_levels < chosen_chain.size() && chosen_levels < levels.size() &&
           SamePath(chosen_chain[chosen_levels], levels[chosen_levels])) {
      ++chosen_levels;
    }
  }
  const std::wstring desktop_user = chosen_levels > 0 ? ops.desktop_user() : std::wstring();
  const std::wstring own_user = chosen_levels > 0 ? ops.own_user() : std::wstring();
  std::vector<ScopedHandle> chain;  // every level held until the folder is
  for (size_t i = 0; i < levels.size(); ++i) {
    const std::wstring& level = levels[i];
    const bool last = i + 1 == levels.size();
    ScopedHandle handle;
    DWORD error = ERROR_ALREADY_EXISTS;
    if (i > 0) {  // a root is never made
      error = ops.create(level, last ? last_rights.get() : program_files.get(), &handle);
      // A folder where this process may not add anything (a drive's own folders) is there.
      if (error == ERROR_ACCESS_DENIED && IsPlainFolder(PathAttributesNoFollow(level))) error = ERROR_ALREADY_EXISTS;
    }
    if (error == ERROR_ALREADY_EXISTS) {
      DWORD attributes = 0;
      handle = OpenNoFollow(level, kHeldAccess,
                            last ? kHeldShare : (kHeldShare | FILE_SHARE_DELETE), &attributes);
      if (!handle) {
        error = ::GetLastError();
        LOG("folder not opened: {}, {}", WideToUtf8(level), error);
        return error ? error : ERROR_PATH_NOT_FOUND;
      }
      const TrustVerdict verdict = JudgeOpenLevel(level, handle.get(), attributes,
                                                  last ? FolderUse::kContents : FolderUse::kPath, i == 0);
      if (!verdict.ok()) {
        if (i >= chosen_levels || !IsChosenFolderTolerated(verdict, desktop_user, own_user)) {
          // Judged, never changed: a folder the product did not make keeps what it has.
          LOG("folder refused: {}{}", verdict.Describe(),
              verdict.fault == TrustFault::kOwnersNotKept ? " (its volume keeps no owners)"
              : verdict.fault == TrustFault::kRemovable   ? " (a removable volume, or one not known to be fixed)"
                                                          : "");
          return TrustErrorCode(verdict);
        }
        LOG("folder used as the user chose it: {}", verdict.Describe());
      } else if (!verdict.owners_kept) {
        LOG("folder used as found, its volume keeps no owners: {}", WideToUtf8(level));
      }
      error = ERROR_SUCCESS;
    }
    if (error != ERROR_SUCCESS) {
      LOG("folder not made: {}, {}", WideToUtf8(level), error);
      return error;
    }
    chain.push_back(std::move(handle));
  }
  *held = std::move(chain.back());
  return ERROR_SUCCESS;
}

std::wstring PrivateFoldersParent(const std::wstring& maker_and_name, const std::wstring& user_fallback,
                                  DWORD* error) {
  *error = ERROR_SUCCESS;
  const FolderSecurityOps ops = g_folder_security.Get();
  if (!ops.elevated()) return user_fallback;
  const std::wstring program_data = ops.program_data();
  if (program_data.empty()) {
    *error = ERROR_PATH_NOT_FOUND;
    return {};
  }
  const std::wstring parent = program_data + L"\\" + maker_and_name;
  ScopedHandle held;
  *error = PrepareProductFolder(L"", parent, FolderRights::kAdminOnly, &held);
  if (*error == ERROR_SUCCESS) return parent;
  if (*error != ERROR_INVALID_OWNER && *error != ERROR_CANT_ACCESS_FILE && *error != ERROR_INVALID_ACL) return {};
  // Any user may make a folder in program data first (and a maker folder there may let users
  // change what is made inside): one the rule refuses must not stop
  // every elevated run. A parent of a name never used before, made for the administrators,
  // serves this run instead (users can neither rename nor remove it).
  std::wstring stem = maker_and_name;
  for (wchar_t& c : stem) {
    if (c == L'\\' || c == L'/') c = L'.';
  }
  std::wstring made;
  *error = CreateUniqueFolder(program_data, stem, FolderRights::kAdminOnly, &made, &held);
  if (*error != ERROR_SUCCESS) {
    LOG("private folders' parent not made in {}: {}", WideToUtf8(program_data), *error);
    return {};
  }
  LOG("private folders go to {} for this run", WideToUtf8(made));
  return made;
}

bool IsAdminOnlyFolder(HANDLE folder) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  PACL dacl = nullptr;
  PSID owner = nullptr;
  if (::GetSecurityInfo(folder, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | OWNER_SECURITY_INFORMATION, &owner, nullptr,
                        &dacl, nullptr, &descriptor) != ERROR_SUCCESS) {
    return false;
  }
  ScopedLocalMemory descriptor_owner(descriptor);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (!::GetSecurityDescriptorControl(descriptor, &control, &revision) || !(control & SE_DACL_PROTECTED)) return false;
  PSID system = nullptr, admins = nullptr;
  if (!::ConvertStringSidToSidW(L"SY", &system)) return false;
  ScopedLocalMemory system_owner(system);
  if (!::ConvertStringSidToSidW(L"BA", &admins)) return false;
  ScopedLocalMemory admins_owner(admins);
  if (!owner || !::EqualSid(owner, admins) || !dacl || dacl->AceCount == 0) return false;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    ACCESS_ALLOWED_ACE* ace = nullptr;
    if (!::GetAce(dacl, i, reinterpret_cast<void**>(&ace)) || ace->Header.AceType != ACCESS_ALLOWED_ACE_TYPE) return false;
    PSID sid = &ace->SidStart;
    if (!::EqualSid(sid, system) && !::EqualSid(sid, admins)) return false;
  }
  return true;
}

}  // namespace base
