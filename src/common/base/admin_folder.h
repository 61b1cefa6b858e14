#pragma once
// Folders that an elevated process writes into and then loads or runs from. Each is made with
// its rights given at creation, in the same step that opens it (there is no moment in which it
// exists with other rights, or in which another folder could take its name), and held without
// delete sharing while it is used, so neither it nor a folder above it can be renamed or
// replaced. A folder that is already there is never taken over: only one that the
// administrators or the system own is used.

#include <windows.h>

#include <functional>
#include <memory>
#include <string>

#include "base/folder_trust.h"
#include "base/scoped_handle.h"
#include "base/seam.h"

namespace base {

enum class FolderRights {
  kAdminOnly,     // the administrators and the system, nobody else
  kProgramFiles,  // as the program folders: the administrators and the system may change it, users read and run
  // kAdminOnly when this process is elevated; else the user's own folder with the rights it
  // would get anyway (a process of the user's gains nothing by protecting it from the user).
  kPrivate,
};

// The descriptor of the first two (owner the administrators, protected list, entries inherited
// by what is made inside), as security-descriptor text.
const wchar_t* FolderRightsText(FolderRights rights);

// Makes `folder` (its parent must exist) with the rights given at creation and opens it in the
// same step, held. Fails with ERROR_ALREADY_EXISTS when anything is at the name.
DWORD CreateProtectedFolder(const std::wstring& folder, FolderRights rights, ScopedHandle* held);

// Makes a folder of a name never used before, "<stem>.<32 hexadecimal digits>", in `parent`
// (which must exist), as CreateProtectedFolder does; its path goes to `made`.
DWORD CreateUniqueFolder(const std::wstring& parent, const std::wstring& stem, FolderRights rights, std::wstring* made,
                         ScopedHandle* held);

// A folder the product keeps, such as its install folder, judged and made by the folder rule
// (base/folder_trust.h): every level that exists from the drive root down is opened without
// following links and judged, the levels above as paths, `folder` itself as a folder whose
// contents the product uses; every missing level is made with `rights` given at creation (the
// levels above it with the program folders' rights). A folder that is there already is never
// changed: it is used as it is or refused. `chosen` is a folder the user chose (empty for the
// product's own layout): not elevated, the levels from the root down to it are judged as a
// named folder is (JudgeNamedFolder); elevated, every level by the rule. Refused: ERROR_CANT_ACCESS_FILE (a link or a file), ERROR_INVALID_OWNER
// (another owner), ERROR_INVALID_ACL (others may change it), ERROR_NETWORK_ACCESS_DENIED (not
// local), ERROR_MEDIA_INCOMPATIBLE (a removable volume), or the level's error. On success
// `folder` stays held.
DWORD PrepareProductFolder(const std::wstring& chosen, const std::wstring& folder, FolderRights rights,
                           ScopedHandle* held);

// The folder under which this process makes its private folders (the self-update's child, the
// archive library, pictures): when elevated, "<maker>\<name>" in the machine's program data,
// kept as PrepareProductFolder keeps a product folder, so that only administrators can add,
// rename or remove anything in it; else `user_fallback` (the user's own folder: nothing would be
// gained there). Made when missing. When a folder the rule refuses (another owner, others may
// change it, a link) stands at that name, a folder of a name never used before, "<maker>.<name>.<32 hexadecimal digits>", made for
// the administrators in program data, serves instead. The path, or empty with the error in `error`.
std::wstring PrivateFoldersParent(const std::wstring& maker_and_name, const std::wstring& user_fallback,
                                  DWORD* error);

// Whether the folder behind `folder` is owned by the administrators and its protected list
// grants access to nobody but them and the system. False also when the system keeps no
// security for files (there is nothing to read back).
bool IsAdminOnlyFolder(HANDLE folder);

// How folders are made and judged; tests record and replace these (the system under test may
// keep no file security at all).
struct FolderSecurityOps {
  // Makes `path` with `descriptor` and opens it in the same step; ERROR_ALREADY_EXISTS when
  // anything is at the name.
  std::function<DWORD(const std::wstring& path, PSECURITY_DESCRIPTOR descriptor, ScopedHandle* held)> create;
  // The owner of the open folder at `path`, as SID text ("S-1-5-32-544").
  std::function<DWORD(const std::wstring& path, HANDLE folder, std::wstring* owner)> owner;
  // The allowing entries of the open folder at `path`'s list (nothing for a folder without one).
  FolderEntriesReader entries;
  // The file-system flags of the volume that holds the open folder at `path`.
  VolumeFlagsReader volume_flags;
  // Whether the open folder at `path` lies on a remote volume; whether a drive root ("X:\") is
  // a remote drive, before anything on it is opened.
  RemoteVolumeReader remote_volume;
  std::function<bool(const std::wstring& root)> remote_drive;
  // Whether the open folder at `path`'s volume says its media can be removed; what the device
  // under that volume answers (its bus); the disks it lies on, asked when it names no bus;
  // whether it holds the Windows directory.
  RemovableMediaReader removable_media;
  VolumeBusReader volume_bus;
  VolumeDisksReader volume_disks;
  WindowsVolumeReader windows_volume;
  // What tells the held handle's volume from others, and where each volume's facts are kept
  // once read (none: read for every level).
  VolumeKeyReader volume_key;
  std::shared_ptr<VolumeFactsCache> volume_cache;
  // Whether the program runs under Wine, whose volumes keep no owners.
  std::function<bool()> under_wine;
  // The desktop's own user, and the user of this process's token, as SID text.
  std::function<std::wstring()> desktop_user;
  std::function<std::wstring()> own_user;
  // Whether this process runs elevated (the system's: read once, shared by copies of the ops);
  // where program data lies.
  std::function<bool()> elevated;
  std::function<std::wstring()> program_data;

  static FolderSecurityOps System();
};
extern Seam<FolderSecurityOps> g_folder_security;

}  // namespace base
