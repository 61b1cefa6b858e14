#pragma once
// The one rule by which an elevated process decides whether it may write, delete, copy, run or
// load in a folder, and whether a file it runs, loads or copies is what it looked at.
//
// A folder is trusted when every level of its path that exists, from the drive (or share) root
// down to it, opened without following links and held while judged, is a plain folder owned by
// the system, the Administrators or TrustedInstaller, and no other account may delete, rename
// or re-permission it (DELETE, WRITE_DAC, WRITE_OWNER, FILE_DELETE_CHILD). Others may add new
// entries to a level above: the names the product uses there are judged themselves. On the
// folder whose contents the product writes, runs or loads, others may read and run only.
//
// What each level owns and allows comes through base::g_folder_security, so tests can answer
// for a system that keeps no owners (Wine).

#include <windows.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/held_chain.h"
#include "base/scoped_handle.h"

namespace base {

inline constexpr wchar_t kTrustedInstallerSid[] =
    L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";

// An allowing entry of a folder's list, its generic rights already mapped to file rights.
struct AccessEntry {
  std::wstring sid;
  ACCESS_MASK mask = 0;
  bool inherit_only = false;  // given only to what is made inside, not to the folder itself
};

enum class FolderUse {
  kPath,      // a level above: others may add entries, never delete, rename or re-permission it
  kContents,  // the product writes, runs or loads what lies in it: others read and run only
};

enum class TrustFault {
  kNone,
  kLink,        // a junction, symbolic link or mount point
  kNotFolder,   // a file at a folder's name
  kUnreadable,  // cannot be opened, or its owner or list cannot be read where the volume keeps them
  kOwner,       // owned by an account other than the system, the Administrators or TrustedInstaller
  kRight,       // `holder` has `right`, which others must not have there
  // Elevated only: the volume keeps no access lists at all (FAT, exFAT: no FILE_PERSISTENT_ACLS),
  // so every user may replace what lies on it.
  kNoAccessLists,
  // Elevated only: not on a local volume (a share, a device path, a drive whose volume is
  // remote): its server answers for owners and lists as it likes, and serves its own files.
  kNotLocal,
  // Elevated only, and not where the program runs under Wine: the volume keeps no owners, so
  // nothing on it can be judged (a third-party file system that a user may control).
  kOwnersNotKept,
  // Elevated only: on a volume that can be carried to another machine (removable media, a disk
  // on a USB or 1394 bus, also one of the disks under a volume that names no bus), or whose
  // media flag cannot be read: whoever holds it elsewhere is its administrator, so its owners
  // and lists prove nothing. Never the volume that holds the Windows directory.
  kRemovable,
};

struct TrustVerdict {
  TrustFault fault = TrustFault::kNone;
  std::wstring level;   // the level the verdict is about (the first that failed)
  std::wstring owner;   // its owner as SID text, when read
  std::wstring holder;  // who holds `right`
  ACCESS_MASK right = 0;
  DWORD error = ERROR_SUCCESS;  // the system's error of an unreadable level
  bool owners_kept = true;      // false: the volume keeps no owners, nothing could be judged
  DWORD volume_flags = 0;       // the volume's file-system flags, when they refused it
  uint32_t bus_type = 0;        // the STORAGE_BUS_TYPE of the disk that refused the volume
  bool removable_media = false; // the volume or its disk says its media can be removed

  bool ok() const { return fault == TrustFault::kNone; }
  // "level D:\x, owner S-1-..., right 0x10000 of S-1-..." for the log.
  std::string Describe() const;
};

// The system, the Administrators or TrustedInstaller.
bool IsTrustedAccountSid(const std::wstring& sid);

// The rule on one level's facts. `entries` absent: the folder has no list at all (everyone may
// do anything). `root`: a volume's root, which nobody can delete or rename (DELETE there is
// harmless; FILE_DELETE_CHILD, WRITE_DAC and WRITE_OWNER are not).
TrustVerdict JudgeLevelFacts(const std::wstring& level, const std::wstring& owner,
                             const std::optional<std::vector<AccessEntry>>& entries, FolderUse use, bool root);

// "C:\a\b" as {"C:\", "C:\a", "C:\a\b"}: the levels from the root down, outermost first (a
// share's root is "\\server\share\"). Empty for a path without a root.
std::vector<std::wstring> FolderLevels(const std::wstring& folder);

// Elevated, whether `folder` lies on a local volume, told from the path alone before anything
// is opened there: a drive letter and its separator, on a drive the system does not call remote.
// A share ("\\server\share", "\\?\UNC\..."), a device path ("\\.\", "\\?\") or a
// remote drive is kNotLocal: even a refused folder there would have the elevated process
// authenticate to its server. Not elevated: no fault.
TrustVerdict JudgeLocalPath(const std::wstring& folder);

// Judges one existing level opened (without following links) as `held`: the handle's own facts
// (no link, a folder), when elevated its volume (a remote one is kNotLocal; one without
// FILE_PERSISTENT_ACLS keeps no access lists: any user may replace what lies there; one with
// removable media, or on a USB or 1394 disk, or whose media flag cannot be read, is kRemovable:
// it can be changed on another machine; a volume whose device names no bus is judged by the
// disks it lies on, and taken with a log line when none can say; the volume that holds the
// Windows directory is never refused so; each volume's facts are read once per run), its owner
// and its list. Where the owner is not trusted, whether the volume keeps owners at all is
// learned (a folder made afresh inside for the administrators reads back as theirs, or the
// volume keeps none), once per volume for the run by the same key as its facts; an answer not
// read back is not kept. A volume that keeps access lists but no owners is used as found only
// where the program runs under Wine (whose volumes all are so) or when not elevated; elevated
// elsewhere it is kOwnersNotKept.
TrustVerdict JudgeOpenLevel(const std::wstring& level, HANDLE held, DWORD attributes, FolderUse use, bool root);

// Which failed levels a caller accepts (logged as accepted); none by default.
using TrustTolerance = std::function<bool(const TrustVerdict&)>;

// Every existing level from the root down to `folder`, each opened without following links and
// held (in `held` when given, outermost first); `folder` judged as `last_use`, the levels above as
// paths. The levels are those an open of the whole path reaches ("." and ".." taken out, the
// trailing dots and spaces the system drops dropped: ReadFolderLevels); a folder with a name the
// system reads otherwise alone than with a name after it (trailing spaces, a device's name) is
// refused (kUnreadable, ERROR_BAD_PATHNAME) before anything is opened. The root is opened by its path,
// every level below by its one name inside the level held above it, so all lie on the root's
// volume, whose key is read once for the walk. The walk ends at the first level that does not
// exist (nothing below it does): `held` then holds fewer levels than ChainLevels(folder). The
// first failure that `tolerate` does not accept is the verdict, logged with its level, owner and
// right.
TrustVerdict JudgeFolderChain(const std::wstring& folder, FolderUse last_use, const TrustTolerance& tolerate = {},
                              std::vector<ScopedHandle>* held = nullptr);
// The one reading of a caller's path that every walk, hold and product folder of the rule takes:
// the levels outermost first, as the system's path rules read the whole path ("." and ".." taken
// out, doubled separators, a single trailing dot of a name and the trailing dots and spaces of the
// last name dropped), each of which reads as itself when it is the whole path, and the last of
// which reads the same with a name after it. A path whose names the system reads otherwise alone
// than with a name after them (trailing spaces, more than one trailing dot, a device's name such
// as "NUL" or "CON.txt", at any level) has none: ERROR_BAD_PATHNAME, nothing opened.
DWORD ReadFolderLevels(const std::wstring& folder, std::vector<std::wstring>* levels);
// The levels JudgeFolderChain walks for `folder` (ReadFolderLevels), outermost first: what `held`
// holds when the folder itself is there (compare with this, not with FolderLevels, whose levels
// are the text's). Empty when the walk refuses the path before opening anything.
std::vector<std::wstring> ChainLevels(const std::wstring& folder);
// Whether the walk that gave `held` (JudgeFolderChain) held `folder` itself: a walk that met a
// missing level judged nothing at or below it, so nothing may be started, loaded or written there
// by its path.
bool WalkHeldTheFolder(const std::vector<ScopedHandle>& held, const std::wstring& folder);

// A file copied from a folder its user can write (the user's profile): trusted when its owner
// is the system, the Administrators or TrustedInstaller and no other account may write, append
// to, delete or re-permission it. An owner is not a writer: a file the elevated process made
// there may be the user's to rewrite, and the user may rename it to any name there. `entries`
// absent: no list at all (everyone may do anything).
TrustVerdict JudgeFileFacts(const std::wstring& path, const std::wstring& owner,
                            const std::optional<std::vector<AccessEntry>>& entries);

// A folder the user chose to install in (the custom card, the silent install's folder option).
// Elevated, the programs in it are named in commands that every account runs (the uninstall
// entry, the URL protocol, the ".apk" verbs, the common Start-menu link), so it is judged as the
// product's own folders, the repair's and the uninstaller's are: the folder rule on every
// existing level, nothing tolerated. Not elevated, as a folder the user named (JudgeNamedFolder).
TrustVerdict JudgeChosenFolder(const std::wstring& folder);

// A folder the user named whose files the product only reads after checking them on a held
// handle (the download folder), and an install folder chosen without elevation: refused when a
// level is a link or a file, cannot be read, or is owned by an account other than the system,
// the Administrators, TrustedInstaller or the desktop's own user when that user is the account
// this process runs as (never a standard user at the desktop for whom an administrator typed a
// password). A level that others may delete, rename or re-permission (a folder made at a second
// drive's root inherits "Authenticated Users: Modify") is the user's choice: logged, accepted.
// So is a volume that keeps no security (no access lists, or no owners), and, elevated, a
// removable one (what is read there is checked first). Elevated, a folder not on a local volume
// is refused.
TrustVerdict JudgeNamedFolder(const std::wstring& folder);
// JudgeChosenFolder and JudgeNamedFolder for a folder that is then made and used: one chain
// held from the drive's root down (HeldFolderChain::OpenFromRoot), each existing level judged on
// the handle that stays held, each missing one made inside the held level above with the program
// folders' rights in the step that opens it. Nothing is made or opened again by path, so no
// level can be swapped for a link between the judgement and the use. The levels are those
// JudgeFolderChain walks (ReadFolderLevels): "C:\inst." is made and held as "C:\inst", and a
// path with a name the system reads otherwise ("C:\inst\NUL") is refused before anything is
// made (kUnreadable, ERROR_BAD_PATHNAME). On success `chain` holds every level down to the
// folder, and chain->path() is the folder as read (the path later opens, writes and registers
// use); else nothing, and the verdict says why (a level that could not be opened or made:
// kUnreadable with its error).
TrustVerdict HoldChosenFolder(const std::wstring& folder, HeldFolderChain* chain);
TrustVerdict HoldNamedFolder(const std::wstring& folder, HeldFolderChain* chain);

bool IsChosenFolderTolerated(const TrustVerdict& verdict, const std::wstring& desktop_user,
                             const std::wstring& own_user);
// Whether `verdict` refuses a folder that JudgeNamedFolder takes as the user's choice (others
// may change a level, the desktop's own user owns one, its volume keeps no access lists or is
// removable): a
// choice made in good faith that an elevated install cannot use, told apart from a link or
// another user's folder.
bool IsChoiceOthersMayChange(const TrustVerdict& verdict);

// The Win32 error a refused folder is reported with: ERROR_CANT_ACCESS_FILE (link, file),
// ERROR_INVALID_OWNER (owner, a volume that keeps no owners), ERROR_INVALID_ACL (rights, a
// volume without access lists), ERROR_NETWORK_ACCESS_DENIED (not on a local volume),
// ERROR_MEDIA_INCOMPATIBLE (a removable volume), else the level's own error.
DWORD TrustErrorCode(const TrustVerdict& verdict);

// How the rule reads a folder's allowing entries (nothing for a folder without a list), the
// desktop's own user and this process's own user as SID text; the system's readers, which
// g_folder_security starts with.
using FolderEntriesReader =
    std::function<DWORD(const std::wstring& path, HANDLE folder, std::optional<std::vector<AccessEntry>>* entries)>;
FolderEntriesReader SystemFolderEntries();
// The file-system flags (FILE_PERSISTENT_ACLS and the rest) of the volume that holds the open
// folder at `path`.
using VolumeFlagsReader = std::function<DWORD(const std::wstring& path, HANDLE folder, DWORD* flags)>;
VolumeFlagsReader SystemVolumeFlags();
// Whether the open folder at `path` lies on a remote volume (FILE_REMOTE_DEVICE, or a network
// file system's device), read from the held handle.
using RemoteVolumeReader = std::function<DWORD(const std::wstring& path, HANDLE folder, bool* remote)>;
RemoteVolumeReader SystemRemoteVolume();
// Whether the device of the volume that holds the open folder at `path` says its media can be
// removed (FILE_REMOVABLE_MEDIA), read from the held handle.
using RemovableMediaReader = std::function<DWORD(const std::wstring& path, HANDLE folder, bool* removable)>;
RemovableMediaReader SystemRemovableMedia();
// What a storage device answers IOCTL_STORAGE_QUERY_PROPERTY with: its STORAGE_BUS_TYPE (0,
// unknown: it names no bus) and its descriptor's RemovableMedia.
struct StorageAnswer {
  uint32_t bus_type = 0;
  bool removable_media = false;
};
// The answer of the device under the volume that holds the open folder at `path`: the volume is
// the one the held handle names (its device in the object namespace, never a drive letter).
using VolumeBusReader = std::function<DWORD(const std::wstring& path, HANDLE folder, StorageAnswer* answer)>;
VolumeBusReader SystemVolumeBus();
// One disk a volume lies on: its number, and its answer or the error asking it failed with.
struct DiskAnswer {
  uint32_t disk = 0;
  DWORD error = ERROR_SUCCESS;
  StorageAnswer answer;
};
// The disks under the volume that holds the open folder at `path` (IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS,
// each disk asked through its device in the object namespace): how a volume over several disks,
// whose own device names no bus, is told.
using VolumeDisksReader = std::function<DWORD(const std::wstring& path, HANDLE folder, std::vector<DiskAnswer>* disks)>;
VolumeDisksReader SystemVolumeDisks();
// Whether the open folder at `path` lies on the volume that holds the Windows directory: the
// directory the system names (GetSystemWindowsDirectoryW) opened and held, and the two handles'
// volume devices compared, never drive letters.
using WindowsVolumeReader = std::function<DWORD(const std::wstring& path, HANDLE folder, bool* windows)>;
WindowsVolumeReader SystemWindowsVolume();
// What tells one volume from another for the run: the held handle's volume serial number and its
// volume's device ("\Device\HarddiskVolume3"). The serial alone is no identity: whoever formats a
// disk elsewhere can give it any serial, that of this machine's system volume too.
struct VolumeKey {
  uint64_t serial = 0;
  std::wstring device;
};
using VolumeKeyReader = std::function<DWORD(const std::wstring& path, HANDLE folder, VolumeKey* key)>;
VolumeKeyReader SystemVolumeKey();
// The volumes' facts the elevated rule asks (flags, remote, Windows volume, removable media, the
// bus or the disks' answers) and whether each keeps owners, each volume's kept for the run once
// read, by its VolumeKey (never a failed read, nor a volume judged while one of its disks could
// not say); shared by every thread that judges folders.
class VolumeFactsCache;
std::shared_ptr<VolumeFactsCache> NewVolumeFactsCache();
// USB and 1394: buses whose disks are carried from machine to machine whatever their media says
// (an external disk answers fixed media). The SD and MMC buses are not among them: an eMMC disk
// soldered in a laptop answers them with fixed media; a card answers removable media.
bool IsRemovableBus(uint32_t bus_type);
// Whether the drive whose root is `root` ("X:\") is remote as the system lists it, asked before
// anything is opened on it.
bool SystemRemoteDrive(const std::wstring& root);
// Whether this process runs under Wine: ntdll, which the system loads from its own folder before
// anything of the program's, exports wine_get_version. No user can make that so on Windows.
bool SystemRunsUnderWine();
std::wstring SystemDesktopUser();
std::wstring SystemOwnUser();

// A file that is run, loaded or copied: opened without following links, one name, a file, held
// by `file`. Its folder is judged apart (JudgeFolderChain) or its content checked by digest from
// this handle. Fails with the open's error, or ERROR_CANT_ACCESS_FILE for a link, a folder or a
// file with more than one name.
DWORD OpenFileToUse(const std::wstring& path, DWORD access, DWORD share, ScopedHandle* file);

// An entry already held open, judged on that handle by its owner (g_entry_owner) and its list
// (g_folder_security): a file as JudgeFileFacts judges one, a folder as JudgeLevelFacts with
// `use`. An owner or list that cannot be read is kUnreadable (never trusted).
TrustVerdict JudgeHeldFile(const std::wstring& path, HANDLE file);
TrustVerdict JudgeHeldFolder(const std::wstring& path, HANDLE folder, FolderUse use);

}  // namespace base
