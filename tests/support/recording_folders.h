#pragma once
// The real folder work with a record of it: each folder made (and the descriptor it was made
// with, as text), and the owner and list each folder reports (the administrators' program
// folders unless a test says otherwise). Wine keeps no file security, so tests read
// the rights from here.

#include <windows.h>
#include <sddl.h>

#include <filesystem>
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/admin_folder.h"
#include "base/held_chain.h"

namespace test {

inline constexpr wchar_t kAdmins[] = L"S-1-5-32-544";
inline constexpr wchar_t kSystem[] = L"S-1-5-18";
inline constexpr wchar_t kSomeUser[] = L"S-1-5-21-1-2-3-1001";
inline constexpr wchar_t kDesktopUser[] = L"S-1-5-21-1-2-3-1000";
inline constexpr wchar_t kTrustedInstaller[] = L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";
inline constexpr wchar_t kUsers[] = L"S-1-5-32-545";
inline constexpr wchar_t kAuthenticatedUsers[] = L"S-1-5-11";

// What the descriptors say: owner the administrators, protected ("P"), full control for the
// system and the administrators, read and run for users, each inherited by what lies inside.
inline constexpr wchar_t kAdminOnly[] = L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
inline constexpr wchar_t kProgramFiles[] = L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)";

inline std::wstring DescriptorText(PSECURITY_DESCRIPTOR descriptor) {
  if (!descriptor) return L"(none)";
  wchar_t* text = nullptr;
  if (!::ConvertSecurityDescriptorToStringSecurityDescriptorW(
          descriptor, SDDL_REVISION_1, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &text, nullptr)) {
    return L"(unreadable)";
  }
  std::wstring result = text;
  ::LocalFree(text);
  return result;
}

// What a folder made with kProgramFiles reads back as.
inline std::vector<base::AccessEntry> ProgramFilesEntries() {
  return {{kSystem, FILE_ALL_ACCESS, false}, {kAdmins, FILE_ALL_ACCESS, false}, {kUsers, 0x1200a9, false}};
}

inline std::wstring Key(const std::wstring& path) { return std::filesystem::path(path).lexically_normal().wstring(); }

class RecordingFolders {
 public:
  RecordingFolders() {
    base::FolderSecurityOps ops = base::FolderSecurityOps::System();
    const auto real_create = ops.create;
    ops.create = [this, real_create](const std::wstring& path, PSECURITY_DESCRIPTOR descriptor, base::ScopedHandle* held) {
      const DWORD error = real_create(path, descriptor, held);
      if (error == ERROR_SUCCESS) made[Key(path)] = DescriptorText(descriptor);
      return error;
    };
    ops.owner = [this](const std::wstring& path, HANDLE, std::wstring* owner) {
      const auto it = owners.find(Key(path));
      if (it != owners.end()) {
        if (it->second.empty()) return static_cast<DWORD>(ERROR_NOT_SUPPORTED);  // a volume without owners
        *owner = it->second;
      } else {
        // A folder made to learn whether the volume keeps owners reads back as `probe_owner`.
        const bool probe = std::filesystem::path(path).filename().wstring().rfind(L"owner-probe.", 0) == 0;
        if (probe && probe_owner.empty()) return static_cast<DWORD>(ERROR_NOT_SUPPORTED);
        *owner = probe ? probe_owner : kAdmins;
      }
      return static_cast<DWORD>(ERROR_SUCCESS);
    };
    ops.entries = [this](const std::wstring& path, HANDLE,
                         std::optional<std::vector<base::AccessEntry>>* list) -> DWORD {
      const auto it = entries.find(Key(path));
      *list = it != entries.end() ? it->second : std::optional<std::vector<base::AccessEntry>>(ProgramFilesEntries());
      return ERROR_SUCCESS;
    };
    const auto real_flags = ops.volume_flags;
    ops.volume_flags = [this, real_flags](const std::wstring& path, HANDLE folder, DWORD* flags) -> DWORD {
      ++volume_flags_asked;
      if (volume_flags_error != ERROR_SUCCESS) return volume_flags_error;
      if (!volume_flags) return real_flags(path, folder, flags);
      *flags = *volume_flags;
      return ERROR_SUCCESS;
    };
    const auto real_remote = ops.remote_volume;
    ops.remote_volume = [this, real_remote](const std::wstring& path, HANDLE folder, bool* remote) -> DWORD {
      if (remote_volume_error != ERROR_SUCCESS) return remote_volume_error;
      const DWORD error = real_remote(path, folder, remote);
      if (remote_volumes.count(Key(path))) *remote = true;
      return error;
    };
    const auto real_removable = ops.removable_media;
    ops.removable_media = [this, real_removable](const std::wstring& path, HANDLE folder, bool* removable) -> DWORD {
      if (removable_media_error != ERROR_SUCCESS) return removable_media_error;
      const DWORD error = real_removable(path, folder, removable);
      if (removable_volumes.count(Key(path))) *removable = true;
      return error;
    };
    const auto real_bus = ops.volume_bus;
    ops.volume_bus = [this, real_bus](const std::wstring& path, HANDLE folder, base::StorageAnswer* answer) -> DWORD {
      {
        std::lock_guard<std::mutex> lock(asked_mutex_);
        buses_asked.push_back(path);
      }
      if (volume_bus_error != ERROR_SUCCESS) return volume_bus_error;
      if (!volume_bus) return real_bus(path, folder, answer);
      answer->bus_type = *volume_bus;
      answer->removable_media = bus_removable_media;
      return ERROR_SUCCESS;
    };
    const auto real_disks = ops.volume_disks;
    ops.volume_disks = [this, real_disks](const std::wstring& path, HANDLE folder,
                                          std::vector<base::DiskAnswer>* disks) -> DWORD {
      if (volume_disks_error != ERROR_SUCCESS) return volume_disks_error;
      if (!volume_disks) return real_disks(path, folder, disks);
      *disks = *volume_disks;
      return ERROR_SUCCESS;
    };
    const auto real_windows = ops.windows_volume;
    ops.windows_volume = [this, real_windows](const std::wstring& path, HANDLE folder, bool* windows) -> DWORD {
      if (windows_volume_error != ERROR_SUCCESS) return windows_volume_error;
      if (!windows_volume) return real_windows(path, folder, windows);
      *windows = *windows_volume;
      return ERROR_SUCCESS;
    };
    const auto real_key = ops.volume_key;
    ops.volume_key = [this, real_key](const std::wstring& path, HANDLE folder, base::VolumeKey* key) -> DWORD {
      if (!cache_volumes) return static_cast<DWORD>(ERROR_NOT_SUPPORTED);  // every level asks
      ++volume_keys_asked;
      const auto it = volume_keys.find(Key(path));
      if (it == volume_keys.end()) return real_key(path, folder, key);
      *key = it->second;
      return ERROR_SUCCESS;
    };
    ops.remote_drive = [this](const std::wstring& root) {
      remote_drives_asked.push_back(root);
      return remote_drives.count(Key(root)) > 0;
    };
    ops.under_wine = [this] { return under_wine; };
    ops.desktop_user = [this] { return desktop_user; };
    ops.own_user = [this] { return own_user; };
    ops.elevated = [this] { return elevated; };
    ops.program_data = [this] { return program_data; };
    override_.emplace(base::g_folder_security.Override(ops));
    made_in_chain_.emplace(base::g_folder_made.Override([this](const std::wstring& path, PSECURITY_DESCRIPTOR descriptor) {
      made[Key(path)] = DescriptorText(descriptor);
    }));
  }

  // The descriptor text `path` was made with; empty when it was not made here.
  std::wstring MadeWith(const std::wstring& path) const {
    const auto it = made.find(Key(path));
    return it == made.end() ? std::wstring() : it->second;
  }

  std::map<std::wstring, std::wstring> made;
  // The allowing entries each folder reports (ProgramFilesEntries unless a test says otherwise;
  // nothing in the optional: no list at all).
  std::map<std::wstring, std::optional<std::vector<base::AccessEntry>>> entries;
  std::wstring desktop_user = kDesktopUser;
  std::wstring own_user = kDesktopUser;  // this process's user: by default the desktop's own
  std::map<std::wstring, std::wstring> owners;  // an empty owner cannot be read
  std::wstring probe_owner = kAdmins;  // what a folder made here for the administrators reads back as
  bool elevated = true;
  std::wstring program_data;
  // What every volume's flags read as; nothing: the system's answer (Wine's drives: 0x0a).
  std::optional<DWORD> volume_flags;
  DWORD volume_flags_error = ERROR_SUCCESS;  // what reading them fails with
  // Levels whose held handle reports a remote volume, drive roots ("X:\\") the system lists as
  // remote, the roots asked about, and what reading the remote flag fails with.
  std::set<std::wstring> remote_volumes;
  std::set<std::wstring> remote_drives;
  std::vector<std::wstring> remote_drives_asked;
  DWORD remote_volume_error = ERROR_SUCCESS;
  // Levels whose held handle reports removable media, and what reading that fails with; the
  // bus every volume's disk reports (nothing: the system's answer, Wine's 1 for SCSI), what
  // asking fails with, and the levels asked.
  std::set<std::wstring> removable_volumes;
  DWORD removable_media_error = ERROR_SUCCESS;
  std::optional<uint32_t> volume_bus;
  bool bus_removable_media = false;  // what the descriptor of a `volume_bus` answer says of its media
  DWORD volume_bus_error = ERROR_SUCCESS;
  std::vector<std::wstring> buses_asked;
  // What the disks under every volume answer (nothing: the system's answer), and what asking
  // for them fails with.
  std::optional<std::vector<base::DiskAnswer>> volume_disks;
  DWORD volume_disks_error = ERROR_SUCCESS;
  // Whether every volume holds the Windows directory (by default not, so that the rule's
  // removability answers are judged; nothing: the system's answer), and what asking fails with.
  std::optional<bool> windows_volume = false;
  DWORD windows_volume_error = ERROR_SUCCESS;
  // Whether each volume's facts are kept once read, as the system's rule keeps them (off by
  // default: the tests answer per level); the keys of levels that answer as another volume
  // (others: the system's key); how often volume flags were read.
  bool cache_volumes = false;
  std::map<std::wstring, base::VolumeKey> volume_keys;
  std::atomic<int> volume_flags_asked{0};
  std::atomic<int> volume_keys_asked{0};  // with cache_volumes
  // Whether the program runs under Wine (where a volume that keeps no owners is used as found);
  // the tests do, and say otherwise to answer as Windows would.
  bool under_wine = true;

 private:
  std::optional<base::Seam<base::FolderSecurityOps>::ScopedOverride> override_;
  std::optional<base::Seam<base::FolderMadeNotice>::ScopedOverride> made_in_chain_;
  std::mutex asked_mutex_;
};

// Moves `folder` aside the moment a walk of the folder rule has opened the level above it, and
// back when the scope ends: a folder seen before the walk (its program there) that is gone
// while the walk looks for it, as a user who may add entries to the level above can arrange,
// and may be back when the program is started by its path.
class FolderGoneWhileWalked {
 public:
  explicit FolderGoneWhileWalked(const std::wstring& folder)
      : folder_(folder),
        aside_(folder + L".aside"),
        seam_(base::g_link_attributes.Override([this](const std::wstring& path, DWORD reported) {
          if (!moved_ && Key(path) == Key(std::filesystem::path(folder_).parent_path().wstring())) {
            moved_ = ::MoveFileExW(folder_.c_str(), aside_.c_str(), 0) != FALSE;
          }
          return reported;
        })) {}
  ~FolderGoneWhileWalked() {
    if (moved_) ::MoveFileExW(aside_.c_str(), folder_.c_str(), 0);
  }
  FolderGoneWhileWalked(const FolderGoneWhileWalked&) = delete;
  FolderGoneWhileWalked& operator=(const FolderGoneWhileWalked&) = delete;
  bool moved() const { return moved_; }

 private:
  std::wstring folder_;
  std::wstring aside_;
  bool moved_ = false;
  base::Seam<base::LinkAttributes>::ScopedOverride seam_;
};

// A folder whose contents are run or loaded, as the rule sees it: a user's own, one users may
// write into, and the administrators' (the only one trusted).
struct ContentsFolderCase {
  const char* what;
  std::wstring owner;
  std::vector<base::AccessEntry> entries;
  bool trusted;

  // Makes `folders` report `path` so, on a volume that keeps owners (the rule can judge it).
  void ReportAt(RecordingFolders& folders, const std::wstring& path) const {
    folders.probe_owner = kAdmins;
    folders.owners[Key(path)] = owner;
    folders.entries[Key(path)] = entries;
  }
};

inline std::vector<ContentsFolderCase> ContentsFolderCases() {
  return {
      {"a user's folder", kSomeUser, ProgramFilesEntries(), false},
      {"users may write into it", kAdmins, {{kAdmins, FILE_ALL_ACCESS, false}, {kUsers, 0x1200af, false}}, false},
      {"the administrators' folder", kAdmins, ProgramFilesEntries(), true},
  };
}

}  // namespace test
