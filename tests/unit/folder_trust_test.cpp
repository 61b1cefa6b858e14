// Purpose: the one folder rule: who may own a level, which rights others may hold on a level above
// and on a folder whose contents are used, and a chosen folder's chain judged from the drive
// root. Wine keeps no owners or lists, so they come through the recording seam.

#include "base/folder_trust.h"

#include <gtest/gtest.h>

#include <winternl.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/admin_folder.h"
#include "base/held_chain.h"
#include "base/no_follow_tree.h"
#include "base/system_helpers.h"
#include "log/logger.h"
#include "recording_folders.h"
#include "scratch.h"

namespace fs = std::filesystem;

namespace {

using base::AccessEntry;
using base::FolderUse;
using base::TrustFault;
using test::kAdmins;
using test::kAuthenticatedUsers;
using test::kDesktopUser;
using test::kSomeUser;
using test::kSystem;
using test::kTrustedInstaller;
using test::kUsers;

constexpr ACCESS_MASK kModify = 0x1301bf;  // read, write, run and DELETE
constexpr ACCESS_MASK kReadRun = 0x1200a9;
constexpr wchar_t kEveryone[] = L"S-1-1-0";
constexpr wchar_t kCreatorOwner[] = L"S-1-3-0";
constexpr wchar_t kAppPackages[] = L"S-1-15-2-1";

// "C:\Program Files" as a real machine has it.
std::vector<AccessEntry> ProgramFilesOfTheSystem() {
  return {{kTrustedInstaller, FILE_ALL_ACCESS, false}, {kSystem, FILE_ALL_ACCESS, false},
          {kAdmins, FILE_ALL_ACCESS, false},          {kUsers, kReadRun, false},
          {kCreatorOwner, FILE_ALL_ACCESS, true},     {kAppPackages, kReadRun, false}};
}

TEST(FolderTrust, OwnersAndRightsTable) {
  struct Case {
    const char* what;
    std::wstring owner;
    std::optional<std::vector<AccessEntry>> entries;
    bool root;
    TrustFault as_path, as_contents;
    ACCESS_MASK right_as_path;  // what the verdict names, when it fails as a path
  };
  const std::vector<AccessEntry> admins_only = {{kSystem, FILE_ALL_ACCESS, false}, {kAdmins, FILE_ALL_ACCESS, false}};
  auto with = [&](std::vector<AccessEntry> more) {
    std::vector<AccessEntry> list = admins_only;
    list.insert(list.end(), more.begin(), more.end());
    return list;
  };
  const Case cases[] = {
      {"the system's Program Files, owned by TrustedInstaller", kTrustedInstaller, ProgramFilesOfTheSystem(), false,
       TrustFault::kNone, TrustFault::kNone, 0},
      {"owned by the system", kSystem, admins_only, false, TrustFault::kNone, TrustFault::kNone, 0},
      {"owned by a user", kSomeUser, admins_only, false, TrustFault::kOwner, TrustFault::kOwner, 0},
      {"owned by the desktop's user", kDesktopUser, admins_only, false, TrustFault::kOwner, TrustFault::kOwner, 0},
      {"users may add entries (program data, a drive root)", kAdmins,
       with({{kUsers, FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | kReadRun, false}}), false, TrustFault::kNone,
       TrustFault::kRight, 0},
      {"made at a second drive's root: authenticated users may modify", kAdmins,
       with({{kAuthenticatedUsers, kModify, false}}), false, TrustFault::kRight, TrustFault::kRight, DELETE},
      {"a drive root that users may modify: it cannot be renamed", kAdmins,
       with({{kAuthenticatedUsers, kModify, false}}), true, TrustFault::kNone, TrustFault::kRight, 0},
      {"a root whose list users may change", kAdmins, with({{kUsers, WRITE_DAC, false}}), true, TrustFault::kRight,
       TrustFault::kRight, WRITE_DAC},
      {"modify given only to what is made inside (the system drive's root)", kAdmins,
       with({{kAuthenticatedUsers, kModify, true}}), false, TrustFault::kNone, TrustFault::kRight, 0},
      {"users may take ownership", kAdmins, with({{kUsers, WRITE_OWNER, false}}), false, TrustFault::kRight,
       TrustFault::kRight, WRITE_OWNER},
      {"everyone may delete what is inside", kSystem, with({{kEveryone, FILE_DELETE_CHILD | kReadRun, false}}), false,
       TrustFault::kRight, TrustFault::kRight, FILE_DELETE_CHILD},
      {"full control for whoever makes an entry inside", kAdmins, with({{kCreatorOwner, FILE_ALL_ACCESS, true}}),
       false, TrustFault::kNone, TrustFault::kNone, 0},
      {"owner rights limited", kAdmins, with({{L"S-1-3-4", FILE_ALL_ACCESS, false}}), false, TrustFault::kNone,
       TrustFault::kNone, 0},
      {"no list at all", kAdmins, std::nullopt, false, TrustFault::kRight, TrustFault::kRight, GENERIC_ALL},
  };
  for (const Case& c : cases) {
    const base::TrustVerdict path = base::JudgeLevelFacts(L"X:\\level", c.owner, c.entries, FolderUse::kPath, c.root);
    const base::TrustVerdict contents =
        base::JudgeLevelFacts(L"X:\\level", c.owner, c.entries, FolderUse::kContents, c.root);
    EXPECT_EQ(path.fault, c.as_path) << c.what;
    EXPECT_EQ(contents.fault, c.as_contents) << c.what;
    if (c.as_path == TrustFault::kRight) {
      EXPECT_EQ(path.right, c.right_as_path) << c.what;
    }
    if (c.as_path != TrustFault::kNone) {
      EXPECT_NE(path.Describe().find("level X:\\level"), std::string::npos) << c.what;
    }
  }
}

TEST(FolderTrust, LevelsFromTheRoot) {
  using Levels = std::vector<std::wstring>;
  EXPECT_EQ(base::FolderLevels(L"C:\\Program Files\\M\\P\\"),
            (Levels{L"C:\\", L"C:\\Program Files", L"C:\\Program Files\\M", L"C:\\Program Files\\M\\P"}));
  EXPECT_EQ(base::FolderLevels(L"D:/a//b"), (Levels{L"D:\\", L"D:\\a", L"D:\\a\\b"}));
  EXPECT_EQ(base::FolderLevels(L"D:\\"), (Levels{L"D:\\"}));
  EXPECT_EQ(base::FolderLevels(L"\\\\srv\\share\\x"), (Levels{L"\\\\srv\\share\\", L"\\\\srv\\share\\x"}));
  for (const wchar_t* rootless : {L"", L"relative\\x", L"D:", L"D:relative", L"\\\\srv"}) {
    EXPECT_TRUE(base::FolderLevels(rootless).empty()) << WideToUtf8(rootless);
  }
}

// A chosen install folder's existing levels, judged from the drive root down. Elevated, the
// programs in it are named in commands every account runs: the folder rule on every level, as
// the repair and the uninstaller judge it. A named folder (the download folder), and an install
// folder chosen without elevation, takes a level others may change, or the desktop's user's
// own, as the user's choice; a link or another user's level refuses both. A volume that keeps no
// owners is used as found under Wine only: elsewhere the elevated rule refuses it (a user may
// control such a file system), and a named folder takes it as the user's choice.
TEST(FolderTrust, ChosenAndNamedFolderChains) {
  test::ScratchDir scratch(L"trust");
  const fs::path games = scratch / L"Games";
  const fs::path chosen = games / L"Corvane";
  fs::create_directories(games);
  struct Case {
    const char* what;
    std::wstring games_owner;
    std::optional<std::vector<AccessEntry>> games_entries;
    bool games_link;
    std::wstring probe_owner;
    TrustFault named;            // a named folder, and a chosen one without elevation
    TrustFault chosen_elevated;  // a chosen install folder, elevated
    std::wstring own_user = kDesktopUser;  // the account the process runs as
    bool under_wine = true;
  };
  const std::vector<AccessEntry> modify = {{kAdmins, FILE_ALL_ACCESS, false}, {kAuthenticatedUsers, kModify, false}};
  const Case cases[] = {
      {"others may rename it", kAdmins, modify, false, kAdmins, TrustFault::kNone, TrustFault::kRight},
      {"the desktop's user's own folder", kDesktopUser, modify, false, kAdmins, TrustFault::kNone, TrustFault::kOwner},
      {"the desktop's user's folder, elevated as another account", kDesktopUser, modify, false, kAdmins,
       TrustFault::kOwner, TrustFault::kOwner, kSomeUser},
      {"the elevated account's folder, another user at the desktop", kSomeUser, modify, false, kAdmins,
       TrustFault::kOwner, TrustFault::kOwner, kSomeUser},
      {"another user's folder", kSomeUser, modify, false, kAdmins, TrustFault::kOwner, TrustFault::kOwner},
      {"a link", kAdmins, test::ProgramFilesEntries(), true, kAdmins, TrustFault::kLink, TrustFault::kLink},
      {"an administrators' folder", kAdmins, test::ProgramFilesEntries(), false, kAdmins, TrustFault::kNone,
       TrustFault::kNone},
      {"a volume that keeps no owners, under Wine", kSomeUser, modify, false, kSomeUser, TrustFault::kNone,
       TrustFault::kNone},
      {"a volume that keeps no owners, on Windows", kSomeUser, modify, false, kSomeUser, TrustFault::kNone,
       TrustFault::kOwnersNotKept, kDesktopUser, false},
  };
  for (const Case& c : cases) {
    for (const bool elevated : {true, false}) {
      const std::string what = std::string(c.what) + (elevated ? ", elevated" : ", not elevated");
      test::RecordingFolders folders;
      folders.elevated = elevated;
      folders.own_user = c.own_user;
      folders.owners[test::Key(games.wstring())] = c.games_owner;
      folders.entries[test::Key(games.wstring())] = c.games_entries;
      folders.probe_owner = c.probe_owner;
      folders.under_wine = c.under_wine;
      auto link = base::g_link_attributes.Override([&](const std::wstring& path, DWORD reported) {
        return c.games_link && test::Key(path) == test::Key(games.wstring()) ? reported | FILE_ATTRIBUTE_REPARSE_POINT
                                                                             : reported;
      });
      const base::TrustVerdict named = base::JudgeNamedFolder(chosen.wstring());
      EXPECT_EQ(named.fault, c.named) << what;
      const base::TrustVerdict verdict = base::JudgeChosenFolder(chosen.wstring());
      const TrustFault expected = elevated ? c.chosen_elevated : c.named;
      EXPECT_EQ(verdict.fault, expected) << what;
      if (expected != TrustFault::kNone) {
        EXPECT_EQ(test::Key(verdict.level), test::Key(games.wstring())) << what;
      }
      // Elevated, the chosen folder is the chain the repair and the uninstaller judge.
      if (elevated) {
        EXPECT_EQ(base::JudgeFolderChain(chosen.wstring(), FolderUse::kContents).fault, verdict.fault) << what;
      }
      // What the named folder takes and the chosen one refuses is a choice others may change;
      // a link or another user's folder is not.
      EXPECT_EQ(base::IsChoiceOthersMayChange(verdict), expected != TrustFault::kNone && c.named == TrustFault::kNone)
          << what;
    }
  }
}

// Elevated, a volume that keeps no access lists (FAT, exFAT: no FILE_PERSISTENT_ACLS) refuses
// every level on it, whatever its owners read back as: any user may replace what lies there.
// One that claims access lists yet keeps no owners (Wine's drives, 0x0a) is used as found where
// the program runs under Wine, and refused elsewhere; without elevation nothing changes. A named
// folder takes each as the user's choice.
TEST(FolderTrust, VolumesWithoutAccessLists) {
  test::ScratchDir scratch(L"volume");
  const fs::path games = scratch / L"Games";
  const fs::path product = games / L"Corvane";
  fs::create_directories(games);
  constexpr DWORD kNtfsLike = FILE_CASE_PRESERVED_NAMES | FILE_PERSISTENT_ACLS;  // 0x0a, as Wine's drives
  constexpr DWORD kFatLike = FILE_CASE_PRESERVED_NAMES | FILE_UNICODE_ON_DISK;   // 0x06
  struct Case {
    const char* what;
    DWORD flags;
    DWORD flags_error;
    bool owners_kept;
    bool elevated;
    TrustFault fault;  // the rule's verdict on the folder
    DWORD prepared;    // PrepareProductFolder
    bool under_wine = true;
  };
  const Case cases[] = {
      {"FAT-like, elevated", kFatLike, ERROR_SUCCESS, false, true, TrustFault::kNoAccessLists, ERROR_INVALID_ACL},
      {"FAT-like, owners reading as the administrators', elevated", kFatLike, ERROR_SUCCESS, true, true,
       TrustFault::kNoAccessLists, ERROR_INVALID_ACL},
      {"flags unreadable, elevated", kNtfsLike, ERROR_INVALID_FUNCTION, true, true, TrustFault::kUnreadable,
       ERROR_INVALID_FUNCTION},
      {"FAT-like, not elevated", kFatLike, ERROR_SUCCESS, false, false, TrustFault::kNone, ERROR_SUCCESS},
      {"NTFS-like keeping no owners (Wine), elevated", kNtfsLike, ERROR_SUCCESS, false, true, TrustFault::kNone,
       ERROR_SUCCESS},
      {"NTFS-like keeping no owners, elevated, on Windows", kNtfsLike, ERROR_SUCCESS, false, true,
       TrustFault::kOwnersNotKept, ERROR_INVALID_OWNER, false},
      {"NTFS-like keeping no owners, not elevated", kNtfsLike, ERROR_SUCCESS, false, false, TrustFault::kNone,
       ERROR_SUCCESS},
      {"NTFS-like keeping no owners, not elevated, on Windows", kNtfsLike, ERROR_SUCCESS, false, false,
       TrustFault::kNone, ERROR_SUCCESS, false},
      {"NTFS-like keeping owners, elevated", kNtfsLike, ERROR_SUCCESS, true, true, TrustFault::kNone, ERROR_SUCCESS},
  };
  for (const Case& c : cases) {
    base::RemoveTreeNoFollow(product.wstring());
    test::RecordingFolders folders;
    folders.elevated = c.elevated;
    folders.volume_flags = c.flags;
    folders.volume_flags_error = c.flags_error;
    folders.under_wine = c.under_wine;
    if (!c.owners_kept) {
      // The level's owner is nobody trusted, and a folder made for the administrators does not
      // read back as theirs: the volume keeps no owners.
      folders.owners[test::Key(games.wstring())] = kSomeUser;
      folders.probe_owner = kSomeUser;
    }
    const base::TrustVerdict verdict = base::JudgeFolderChain(product.wstring(), FolderUse::kContents);
    EXPECT_EQ(verdict.fault, c.fault) << c.what;
    if (c.fault == TrustFault::kNoAccessLists) {
      // Refused at the first level, the drive's root, with the flags that refused it.
      EXPECT_EQ(test::Key(verdict.level), test::Key(base::FolderLevels(product.wstring()).front())) << c.what;
      EXPECT_NE(verdict.Describe().find("volume flags 0x6"), std::string::npos) << verdict.Describe();
      EXPECT_EQ(base::TrustErrorCode(verdict), static_cast<DWORD>(ERROR_INVALID_ACL)) << c.what;
    }
    EXPECT_EQ(base::JudgeChosenFolder(product.wstring()).fault, c.fault) << c.what;
    base::ScopedHandle held;
    EXPECT_EQ(base::PrepareProductFolder(L"", product.wstring(), base::FolderRights::kProgramFiles, &held), c.prepared)
        << c.what;
    EXPECT_EQ(static_cast<bool>(held), c.prepared == ERROR_SUCCESS) << c.what;
    EXPECT_EQ(fs::exists(product), c.prepared == ERROR_SUCCESS) << c.what << ": nothing made on a refused volume";
    if (c.fault == TrustFault::kOwnersNotKept) {
      EXPECT_EQ(test::Key(verdict.level), test::Key(games.wstring())) << c.what;
      EXPECT_EQ(base::TrustErrorCode(verdict), static_cast<DWORD>(ERROR_INVALID_OWNER)) << c.what;
    }
    // The download folder's files are only read after their check: the volume is the user's choice.
    if (c.fault == TrustFault::kNoAccessLists || c.fault == TrustFault::kOwnersNotKept) {
      EXPECT_TRUE(base::JudgeNamedFolder(games.wstring()).ok()) << c.what;
    }
  }
}

// Elevated, only a local volume is judged at all: a share (in either form) or a device path is
// refused by its shape, a drive the system lists as remote before its root is opened, and a
// drive letter whose held root turns out remote (a mapping) on that handle; every folder the rule
// judges, holds or makes is refused so, and nothing is made. Not elevated, a remote volume is
// judged as any other.
TEST(FolderTrust, OnlyLocalVolumesWhenElevated) {
  test::ScratchDir scratch(L"local");
  const fs::path product = scratch / L"Games" / L"Corvane";
  const std::wstring root = base::FolderLevels(product.wstring()).front();
  struct Case {
    const char* what;
    std::wstring folder;
    bool remote_drive;
    bool remote_root;
    DWORD remote_error;
    TrustFault fault;  // elevated
    bool before_opening;
  };
  const Case cases[] = {
      {"a share", L"\\\\fileserver\\share\\Corvane", false, false, ERROR_SUCCESS, TrustFault::kNotLocal, true},
      {"a share, long form", L"\\\\?\\UNC\\fileserver\\share\\Corvane", false, false, ERROR_SUCCESS,
       TrustFault::kNotLocal, true},
      {"a device path", L"\\\\.\\pipe\\Corvane", false, false, ERROR_SUCCESS, TrustFault::kNotLocal, true},
      {"a local folder, device form", L"\\\\?\\" + product.wstring(), false, false, ERROR_SUCCESS,
       TrustFault::kNotLocal, true},
      {"a drive listed as remote", product.wstring(), true, false, ERROR_SUCCESS, TrustFault::kNotLocal, true},
      {"a drive whose held root is remote", product.wstring(), false, true, ERROR_SUCCESS, TrustFault::kNotLocal, false},
      {"remote or not cannot be read", product.wstring(), false, false, ERROR_INVALID_FUNCTION, TrustFault::kUnreadable,
       false},
      {"a local drive", product.wstring(), false, false, ERROR_SUCCESS, TrustFault::kNone, false},
  };
  for (const Case& c : cases) {
    for (const bool elevated : {true, false}) {
      const bool local_path = c.folder == product.wstring();
      if (!elevated && !local_path) continue;  // not elevated, a share is asked as before
      const std::string what = std::string(c.what) + (elevated ? ", elevated" : ", not elevated");
      base::RemoveTreeNoFollow((scratch / L"Games").wstring());
      test::RecordingFolders folders;
      folders.elevated = elevated;
      if (c.remote_drive) folders.remote_drives.insert(test::Key(root));
      if (c.remote_root) folders.remote_volumes.insert(test::Key(root));
      folders.remote_volume_error = c.remote_error;
      // Any level judged after it was opened would fail on its flags first.
      if (c.before_opening) folders.volume_flags_error = ERROR_DEV_NOT_EXIST;
      const TrustFault expected = elevated ? c.fault : TrustFault::kNone;
      const base::TrustVerdict chain = base::JudgeFolderChain(c.folder, FolderUse::kContents);
      EXPECT_EQ(chain.fault, expected) << what;
      EXPECT_EQ(base::JudgeNamedFolder(c.folder).fault, expected) << what << ": no user's choice";
      EXPECT_EQ(base::JudgeChosenFolder(c.folder).fault, expected) << what;
      base::HeldFolderChain held_chain;
      EXPECT_EQ(base::HoldNamedFolder(c.folder, &held_chain).fault, expected) << what;
      EXPECT_EQ(held_chain.held(), expected == TrustFault::kNone) << what;
      held_chain.Release();
      base::ScopedHandle held;
      const DWORD prepared = base::PrepareProductFolder(L"", c.folder, base::FolderRights::kProgramFiles, &held);
      EXPECT_EQ(prepared, expected == TrustFault::kNone ? ERROR_SUCCESS : base::TrustErrorCode(chain)) << what;
      if (expected == TrustFault::kNotLocal) {
        EXPECT_EQ(base::TrustErrorCode(chain), static_cast<DWORD>(ERROR_NETWORK_ACCESS_DENIED)) << what;
      }
      if (local_path) {
        EXPECT_EQ(fs::exists(product), expected == TrustFault::kNone) << what << ": made only on a local volume";
      }
      if (c.remote_drive || !local_path) {
        // Told by the path and the drive list alone; a share's server is never asked about its drive.
        EXPECT_EQ(folders.remote_drives_asked.empty(), !local_path || !elevated) << what;
      }
    }
  }
}

// Elevated, a volume that can be carried to another machine refuses every level the rule
// judges, holds or makes: removable media (the volume's flag or its disk's descriptor), a disk on
// a USB or 1394 bus whatever its media says, or a media flag that cannot be read. The SD and MMC
// buses refuse only with removable media (an eMMC system disk answers them with fixed media). A
// volume that names no bus (over two disks) is judged by its disks, and taken with a log line when
// none can say. The volume that holds the Windows directory is never refused so (a USB boot).
// Nothing is made on a refused volume. The download folder (a named folder, whose archives are
// checked before use) takes it as the user's choice. Not elevated nothing changes.
TEST(FolderTrust, RemovableVolumesWhenElevated) {
  test::ScratchDir scratch(L"removable");
  const fs::path product = scratch / L"Games" / L"Corvane";
  const std::wstring root = base::FolderLevels(product.wstring()).front();
  constexpr uint32_t kSata = 11, kUsb = 7, k1394 = 4, kSd = 12, kMmc = 13, kNvme = 17, kUnknown = 0;
  auto disk = [](uint32_t number, uint32_t bus, bool removable = false, DWORD error = ERROR_SUCCESS) {
    return base::DiskAnswer{number, error, base::StorageAnswer{bus, removable}};
  };
  const char* const kNoneCanSay = "and none of its disks can say";
  struct Case {
    const char* what;
    bool removable_media = false;  // the volume's FILE_REMOVABLE_MEDIA
    DWORD media_error = ERROR_SUCCESS;
    std::optional<uint32_t> bus;    // nothing: the system's answer
    bool bus_removable = false;     // the descriptor's RemovableMedia
    DWORD bus_error = ERROR_SUCCESS;
    std::optional<std::vector<base::DiskAnswer>> disks;
    DWORD disks_error = ERROR_SUCCESS;
    std::optional<bool> windows = false;
    bool refused = false;           // elevated
    const char* describes = "";     // in the log line of the refusal
    const char* logged = nullptr;   // in the log, elevated
  };
  const std::vector<Case> cases = {
      {.what = "removable media", .removable_media = true, .bus = kSata, .refused = true,
       .describes = "removable media"},
      {.what = "the media flag cannot be read", .media_error = ERROR_INVALID_FUNCTION, .bus = kSata, .refused = true,
       .describes = "error 1"},
      {.what = "a USB disk with fixed media", .bus = kUsb, .refused = true, .describes = "bus type 7"},
      {.what = "a 1394 disk with fixed media", .bus = k1394, .refused = true, .describes = "bus type 4"},
      {.what = "eMMC on the SD bus, fixed media", .bus = kSd},
      {.what = "eMMC on the MMC bus, fixed media", .bus = kMmc},
      {.what = "an SD card (removable media)", .bus = kSd, .bus_removable = true, .refused = true,
       .describes = "removable media, bus type 12"},
      {.what = "an MMC card (removable media)", .bus = kMmc, .bus_removable = true, .refused = true,
       .describes = "removable media, bus type 13"},
      {.what = "a SATA disk", .bus = kSata},
      {.what = "an NVMe disk", .bus = kNvme},
      {.what = "spanned over two SATA disks", .bus_error = ERROR_INVALID_FUNCTION,
       .disks = std::vector{disk(0, kSata), disk(1, kSata)}, .logged = "judged by its disks"},
      {.what = "spanned over a SATA and a USB disk", .bus_error = ERROR_INVALID_FUNCTION,
       .disks = std::vector{disk(0, kSata), disk(2, kUsb)}, .refused = true, .describes = "bus type 7", .logged = "judged by its disks"},
      {.what = "spanned over a SATA disk and an SD card", .bus = kUnknown,
       .disks = std::vector{disk(0, kSata), disk(3, kSd, true)}, .refused = true,
       .describes = "removable media, bus type 12", .logged = "judged by its disks"},
      {.what = "spanned, one disk answers SATA, one cannot say", .bus_error = ERROR_INVALID_FUNCTION,
       .disks = std::vector{disk(0, kSata), disk(1, 0, false, ERROR_ACCESS_DENIED)}, .logged = "judged by its disks"},
      {.what = "no answer anywhere", .bus_error = ERROR_INVALID_FUNCTION, .disks_error = ERROR_INVALID_FUNCTION,
       .logged = kNoneCanSay},
      {.what = "no bus and no disk answers", .bus = kUnknown,
       .disks = std::vector{disk(0, 0, false, ERROR_ACCESS_DENIED)}, .logged = kNoneCanSay},
      {.what = "the Windows volume on a USB disk", .bus = kUsb, .windows = true},
      {.what = "the Windows volume with removable media", .removable_media = true, .windows = true},
      {.what = "a USB disk, whether it holds Windows not known", .bus = kUsb, .windows = std::nullopt,
       .refused = true, .describes = "bus type 7", .logged = "whether it holds the Windows directory is not known"},
      {.what = "the system's answer (under Wine: not removable, SCSI)"},
  };
  test::ScratchDir temp(L"removable-log");
  {
    test::ScopedTempEnv env(temp.wpath());
    Logger::GetInstance().Init("corvane_install", std::ios_base::app);
  }
  for (const Case& c : cases) {
    for (const bool elevated : {true, false}) {
      const std::string what = std::string(c.what) + (elevated ? ", elevated" : ", not elevated");
      LOG("case: {}", what);
      base::RemoveTreeNoFollow((scratch / L"Games").wstring());
      test::RecordingFolders folders;
      folders.elevated = elevated;
      if (c.removable_media) folders.removable_volumes.insert(test::Key(root));
      folders.removable_media_error = c.media_error;
      folders.volume_bus = c.bus;
      folders.bus_removable_media = c.bus_removable;
      folders.volume_bus_error = c.bus_error;
      folders.volume_disks = c.disks;
      folders.volume_disks_error = c.disks_error;
      folders.windows_volume = c.windows;
      if (!c.windows) folders.windows_volume_error = ERROR_INVALID_FUNCTION;
      const bool refused = elevated && c.refused;
      const TrustFault expected = refused ? TrustFault::kRemovable : TrustFault::kNone;
      const base::TrustVerdict chain = base::JudgeFolderChain(product.wstring(), FolderUse::kContents);
      EXPECT_EQ(chain.fault, expected) << what;
      EXPECT_EQ(base::JudgeChosenFolder(product.wstring()).fault, expected) << what;
      base::HeldFolderChain held_chain;
      EXPECT_EQ(base::HoldChosenFolder(product.wstring(), &held_chain).fault, expected) << what;
      EXPECT_EQ(held_chain.held(), !refused) << what;
      held_chain.Release();
      EXPECT_EQ(fs::exists(product), !refused) << what << ": nothing made on a removable volume";
      base::RemoveTreeNoFollow((scratch / L"Games").wstring());
      base::ScopedHandle held;
      EXPECT_EQ(base::PrepareProductFolder(L"", product.wstring(), base::FolderRights::kProgramFiles, &held),
                refused ? static_cast<DWORD>(ERROR_MEDIA_INCOMPATIBLE) : static_cast<DWORD>(ERROR_SUCCESS))
          << what;
      EXPECT_EQ(fs::exists(product), !refused) << what << ": nothing made on a removable volume";
      held = {};
      if (refused) {
        // Refused at the drive's root, with why in the log line.
        EXPECT_EQ(test::Key(chain.level), test::Key(root)) << what;
        EXPECT_EQ(base::TrustErrorCode(chain), static_cast<DWORD>(ERROR_MEDIA_INCOMPATIBLE)) << what;
        EXPECT_NE(chain.Describe().find(c.describes), std::string::npos) << what << ": " << chain.Describe();
      }
      // The download folder keeps its allowance: its archives are copied and checked before use.
      EXPECT_TRUE(base::JudgeNamedFolder(product.wstring()).ok()) << what;
      base::HeldFolderChain named_chain;
      EXPECT_TRUE(base::HoldNamedFolder(product.wstring(), &named_chain).ok()) << what;
    }
  }
  Logger::GetInstance().Uninit();
  // Each case's part of the log: what it read of the volume, and only that.
  const std::string log = test::ReadFileBytes(temp.path() / L"Pelkrow" / L"Corvane" / L"corvane_install.log");
  for (const Case& c : cases) {
    for (const bool elevated : {true, false}) {
      const std::string what = std::string(c.what) + (elevated ? ", elevated" : ", not elevated");
      const size_t begin = log.find("case: " + what + "\n");
      ASSERT_NE(begin, std::string::npos) << what;
      const std::string part = log.substr(begin, log.find("case: ", begin + 1) - begin);
      for (const char* line : {kNoneCanSay, "judged by its disks", "whether it holds the Windows directory"}) {
        const bool expected = elevated && c.logged && std::string(c.logged).find(line) == 0;
        EXPECT_EQ(part.find(line) != std::string::npos, expected) << what << ": " << line << "\n" << part;
      }
    }
  }
}

// Elevated, each volume's facts are read once per run, by the held handle's volume serial and
// device: the levels of a chain and every later chain on the volume use what was read, from any
// thread. A volume of the same serial on another device is another volume (a disk formatted
// elsewhere can carry any serial): its facts are its own. A read that failed is not kept.
// `folder` judged as one level on its own, as its contents, not in a walk from the root: the
// level reads its own volume key.
base::TrustVerdict JudgeAlone(const fs::path& folder) {
  DWORD attributes = 0;
  base::ScopedHandle held = base::OpenNoFollow(folder.wstring(), FILE_LIST_DIRECTORY | READ_CONTROL | FILE_READ_ATTRIBUTES,
                                               FILE_SHARE_READ | FILE_SHARE_WRITE, &attributes);
  if (!held) {
    base::TrustVerdict verdict;
    verdict.level = folder.wstring();
    verdict.fault = TrustFault::kUnreadable;
    verdict.error = ::GetLastError();
    return verdict;
  }
  return base::JudgeOpenLevel(folder.wstring(), held.get(), attributes, FolderUse::kContents, false);
}

TEST(FolderTrust, VolumeFactsReadOncePerVolume) {
  test::ScratchDir scratch(L"volume-cache");
  const fs::path product = scratch / L"Games" / L"Corvane";
  fs::create_directories(product);
  const size_t levels = base::FolderLevels(product.wstring()).size();
  test::RecordingFolders folders;
  folders.volume_bus = 11;  // SATA
  // Without keys every level asks.
  EXPECT_TRUE(base::JudgeFolderChain(product.wstring(), FolderUse::kContents).ok());
  EXPECT_EQ(folders.volume_flags_asked.load(), static_cast<int>(levels));

  folders.cache_volumes = true;
  folders.volume_flags_asked = 0;
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(base::JudgeFolderChain(product.wstring(), FolderUse::kContents).ok());
  EXPECT_EQ(folders.volume_flags_asked.load(), 1);
  // Every level of a walk from the root lies inside the one above it, on the root's volume: the
  // key is read once a walk, whichever way the walk holds its levels.
  EXPECT_EQ(folders.volume_keys_asked.load(), 3);
  {
    base::HeldFolderChain held;
    EXPECT_TRUE(base::HoldChosenFolder(product.wstring(), &held).ok());
  }
  EXPECT_EQ(folders.volume_keys_asked.load(), 4);
  std::vector<std::thread> threads;
  std::atomic<int> refused{0};
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        if (!base::JudgeFolderChain(product.wstring(), FolderUse::kContents).ok()) ++refused;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(refused.load(), 0);
  EXPECT_EQ(folders.volume_flags_asked.load(), 1);

  // The last level answers as a removable volume of the same serial on another device.
  base::VolumeKey root_key;
  {
    DWORD attributes = 0;
    base::ScopedHandle held = base::OpenNoFollow(base::FolderLevels(product.wstring()).front(), FILE_READ_ATTRIBUTES,
                                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &attributes);
    ASSERT_TRUE(held);
    ASSERT_EQ(base::SystemVolumeKey()(L"", held.get(), &root_key), static_cast<DWORD>(ERROR_SUCCESS));
  }
  // A level judged on its own reads its own key.
  folders.volume_keys[test::Key(product.wstring())] = base::VolumeKey{root_key.serial, root_key.device + L"0"};
  folders.removable_volumes.insert(test::Key(product.wstring()));
  for (int i = 0; i < 2; ++i) {
    const base::TrustVerdict verdict = JudgeAlone(product);
    EXPECT_EQ(verdict.fault, TrustFault::kRemovable);
    EXPECT_EQ(test::Key(verdict.level), test::Key(product.wstring()));
  }
  EXPECT_EQ(folders.volume_flags_asked.load(), 2);

  // A failed read is asked again; once answered, kept.
  test::RecordingFolders failing;
  failing.cache_volumes = true;
  failing.volume_bus = 11;
  failing.volume_flags_error = ERROR_INVALID_FUNCTION;
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(base::JudgeFolderChain(product.wstring(), FolderUse::kContents).fault, TrustFault::kUnreadable);
  }
  EXPECT_EQ(failing.volume_flags_asked.load(), 2);
  failing.volume_flags_error = ERROR_SUCCESS;
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(base::JudgeFolderChain(product.wstring(), FolderUse::kContents).ok());
  EXPECT_EQ(failing.volume_flags_asked.load(), 3);

  // A volume taken while its disks could not say (none of them, or one of a spanned volume: a
  // disk whose device went away while asked) is asked again: once the disk is back under the same
  // key and answers USB, it is refused, and a full answer is kept.
  auto disk = [](uint32_t number, uint32_t bus, DWORD error = ERROR_SUCCESS) {
    return base::DiskAnswer{number, error, base::StorageAnswer{bus, false}};
  };
  struct Unanswered {
    const char* what;
    DWORD disks_error;
    std::vector<base::DiskAnswer> disks;
  };
  for (const Unanswered& c : {Unanswered{"no disk list", ERROR_DEV_NOT_EXIST, {}},
                              Unanswered{"no disk answers", ERROR_SUCCESS, {disk(2, 0, ERROR_DEV_NOT_EXIST)}},
                              Unanswered{"one of two disks answers", ERROR_SUCCESS,
                                         {disk(0, 11), disk(2, 0, ERROR_DEV_NOT_EXIST)}}}) {
    test::RecordingFolders unanswered;
    unanswered.cache_volumes = true;
    unanswered.volume_bus_error = ERROR_INVALID_FUNCTION;  // names no bus
    unanswered.volume_disks_error = c.disks_error;
    unanswered.volume_disks = c.disks;
    for (int i = 0; i < 2; ++i) EXPECT_TRUE(base::JudgeFolderChain(product.wstring(), FolderUse::kContents).ok()) << c.what;
    EXPECT_EQ(unanswered.volume_flags_asked.load(), static_cast<int>(2 * levels)) << c.what;
    unanswered.volume_disks_error = ERROR_SUCCESS;
    unanswered.volume_disks = std::vector{disk(0, 11), disk(2, 7)};  // SATA, USB
    for (int i = 0; i < 2; ++i) {
      const base::TrustVerdict verdict = base::JudgeFolderChain(product.wstring(), FolderUse::kContents);
      EXPECT_EQ(verdict.fault, TrustFault::kRemovable) << c.what;
      EXPECT_EQ(verdict.bus_type, 7u) << c.what;
    }
    EXPECT_EQ(unanswered.volume_flags_asked.load(), static_cast<int>(2 * levels + 1)) << c.what;
  }
}

// A walk from the root opens each level inside the level it holds above, never by its path
// again: a level renamed away while held (and a new folder of its name put in its place) leaves
// the walk in the folder it judged, whose volume is the one it asked about.
TEST(FolderTrust, AWalkOpensEachLevelInsideTheLevelHeldAbove) {
  test::ScratchDir scratch(L"walk-inside");
  const fs::path level = scratch / L"Games";
  const fs::path moved = scratch / L"Games-moved";
  fs::create_directories(level / L"Corvane" / L"judged");
  test::RecordingFolders folders;
  folders.cache_volumes = true;
  folders.volume_bus = 11;  // SATA
  bool swapped = false;
  auto swap = base::g_link_attributes.Override([&](const std::wstring& path, DWORD reported) {
    if (!swapped && test::Key(path) == test::Key(level.wstring())) {
      swapped = true;
      EXPECT_TRUE(::MoveFileW(level.c_str(), moved.c_str())) << ::GetLastError();
      fs::create_directories(level / L"Corvane" / L"planted");
    }
    return reported;
  });
  std::vector<base::ScopedHandle> held;
  const base::TrustVerdict verdict =
      base::JudgeFolderChain((level / L"Corvane").wstring(), FolderUse::kContents, {}, &held);
  ASSERT_TRUE(swapped);
  EXPECT_TRUE(verdict.ok()) << verdict.Describe();
  ASSERT_FALSE(held.empty());
  DWORD error = ERROR_SUCCESS;
  EXPECT_TRUE(base::NtOpenEntry(held.back().get(), L"judged", FILE_READ_ATTRIBUTES, FILE_SHARE_READ, FILE_OPEN,
                                FILE_OPEN_REPARSE_POINT, nullptr, &error))
      << error;
  EXPECT_FALSE(base::NtOpenEntry(held.back().get(), L"planted", FILE_READ_ATTRIBUTES, FILE_SHARE_READ, FILE_OPEN,
                                 FILE_OPEN_REPARSE_POINT, nullptr, &error));
}

// The levels walked are those an open of the whole path reaches, however the path spells them.
TEST(FolderTrust, AWalkJudgesTheLevelsAnOpenOfThePathReaches) {
  test::ScratchDir scratch(L"walk-spelling");
  const fs::path product = scratch / L"Games" / L"Corvane";
  fs::create_directories(product / L"judged");
  const std::wstring base = (scratch / L"Games").wstring();
  for (const std::wstring& spelling : {base + L"\\.\\Corvane", base + L"\\missing\\..\\Corvane", base + L"\\Corvane.",
                                       base + L".\\Corvane", base + L"\\\\Corvane\\"}) {
    std::vector<base::ScopedHandle> held;
    const base::TrustVerdict verdict = base::JudgeFolderChain(spelling, FolderUse::kContents, {}, &held);
    EXPECT_TRUE(verdict.ok()) << WideToUtf8(spelling) << ": " << verdict.Describe();
    ASSERT_EQ(held.size(), base::FolderLevels(product.wstring()).size()) << WideToUtf8(spelling);
    // What callers compare `held` with to tell that the folder itself is there.
    EXPECT_EQ(base::ChainLevels(spelling), base::FolderLevels(product.wstring())) << WideToUtf8(spelling);
    DWORD error = ERROR_SUCCESS;
    EXPECT_TRUE(base::NtOpenEntry(held.back().get(), L"judged", FILE_READ_ATTRIBUTES, FILE_SHARE_READ, FILE_OPEN,
                                  FILE_OPEN_REPARSE_POINT, nullptr, &error))
        << WideToUtf8(spelling) << ": " << error;
  }
  // A path without a root is still refused, never read against the working folder.
  EXPECT_EQ(base::JudgeFolderChain(L"Games\\Corvane", FolderUse::kContents).fault, TrustFault::kUnreadable);

  // Callers open what lies in the folder by its path and a name. A last name that the system
  // reads otherwise with a name after it (the trailing spaces and dots it drops only from a last
  // name, a device's name) would have one folder judged and another used: such a folder is
  // refused before anything is opened, elevated or not.
  struct Spaced {  // made and removed by its full name (the library's removal would loop on it)
    std::wstring folder;
    ~Spaced() {
      ::RemoveDirectoryW((folder + L"\\planted").c_str());
      ::RemoveDirectoryW(folder.c_str());
    }
  } spaced{L"\\\\?\\" + base + L"\\Corvane  "};
  ASSERT_TRUE(::CreateDirectoryW(spaced.folder.c_str(), nullptr)) << ::GetLastError();
  ASSERT_TRUE(::CreateDirectoryW((spaced.folder + L"\\planted").c_str(), nullptr)) << ::GetLastError();
  EXPECT_NE(::GetFileAttributesW((base + L"\\Corvane  \\planted").c_str()), INVALID_FILE_ATTRIBUTES)
      << "a name inside is opened in the folder with the spaces";
  for (const bool elevated : {true, false}) {
    for (const std::wstring& spelling : {base + L"\\Corvane  ", base + L"\\Corvane..", base + L"\\Corvane\\ ",
                                         base + L"\\NUL", base + L"\\CON.txt"}) {
      const std::string what = WideToUtf8(spelling) + (elevated ? ", elevated" : ", not elevated");
      test::RecordingFolders folders;
      folders.elevated = elevated;
      std::vector<std::wstring> opened;
      auto seen = base::g_link_attributes.Override([&](const std::wstring& path, DWORD reported) {
        opened.push_back(path);
        return reported;
      });
      std::vector<base::ScopedHandle> held;
      const base::TrustVerdict verdict = base::JudgeFolderChain(spelling, FolderUse::kContents, {}, &held);
      EXPECT_EQ(verdict.fault, TrustFault::kUnreadable) << what;
      EXPECT_EQ(verdict.error, static_cast<DWORD>(ERROR_BAD_PATHNAME)) << what;
      EXPECT_TRUE(held.empty()) << what;
      EXPECT_TRUE(opened.empty()) << what << ": " << (opened.empty() ? "" : WideToUtf8(opened.front()));
      EXPECT_TRUE(base::ChainLevels(spelling).empty()) << what;
    }
  }
}

// The names under the folder `held` holds as they lie there ("a", "a\b"), read through handles:
// a name no path reaches ("inst.", "NUL") is seen as itself.
void ListTree(HANDLE held, const std::wstring& prefix, std::vector<std::wstring>* names) {
  for (const std::wstring& name : base::ListFolder(held, 64)) {
    names->push_back(prefix + name);
    DWORD error = ERROR_SUCCESS;
    const base::ScopedHandle child =
        base::NtOpenEntry(held, name, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_OPEN,
                          FILE_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT, nullptr, &error);
    if (child) ListTree(child.get(), prefix + name + L"\\", names);
  }
}

// A folder is made, held and handed back as the path reads, by one reading of it: that of the
// walk. The hold of a chosen or named folder and a product folder made by its levels' paths make
// "inst." as "inst" and hand back "...\inst" (the folder a later open of the path, a write, the
// uninstall entry reach), and refuse a path with a name the system reads otherwise alone than with
// a name after it (trailing spaces, more than one trailing dot, a device's name, at the last level
// or above) before anything is made, with the walk's own error; "." and ".." levels and doubled
// separators are read as the system reads them, nothing made on the way. Elevated or not alike.
TEST(FolderTrust, AFolderIsMadeAndHeldAsItsPathReads) {
  test::ScratchDir scratch(L"hold-spelling");
  struct Row {
    const wchar_t* below;  // after "<scratch>\<row>\"
    DWORD error;
    const wchar_t* held;                // the folder handed back, below the row's folder
    std::vector<std::wstring> tree;     // what lies in the row's folder after it
  };
  constexpr DWORD kBad = ERROR_BAD_PATHNAME;
  const Row rows[] = {
      {L"inst.", ERROR_SUCCESS, L"inst", {L"inst"}},
      {L"inst.\\sub", ERROR_SUCCESS, L"inst\\sub", {L"inst", L"inst\\sub"}},
      {L".\\inst", ERROR_SUCCESS, L"inst", {L"inst"}},
      {L"x\\..\\inst", ERROR_SUCCESS, L"inst", {L"inst"}},
      {L"\\inst\\\\sub\\", ERROR_SUCCESS, L"inst\\sub", {L"inst", L"inst\\sub"}},
      {L"inst  ", kBad, nullptr, {}},
      {L"inst..", kBad, nullptr, {}},
      {L"inst3\\NUL", kBad, nullptr, {}},
      {L"inst3\\CON.txt", kBad, nullptr, {}},
      {L"NUL\\inst", kBad, nullptr, {}},
      {L"a  \\inst", kBad, nullptr, {}},
      {L"a..\\inst", kBad, nullptr, {}},
  };
  int number = 0;
  for (const Row& row : rows) {
    const std::wstring top = (scratch / (L"row" + std::to_wstring(number++))).wstring();
    fs::create_directories(top);
    base::HeldFolderChain top_held;
    ASSERT_EQ(top_held.Open(top, {}, false), 0u);
    const std::wstring folder = top + L"\\" + row.below;
    auto tree = [&] {
      std::vector<std::wstring> names;
      ListTree(top_held.folder(), L"", &names);
      std::sort(names.begin(), names.end());
      return names;
    };
    auto clear = [&] {
      for (const std::wstring& name : top_held.List()) base::RemoveTreeAt(top_held.folder(), top, name);
    };
    for (const bool elevated : {true, false}) {
      const std::string what = WideToUtf8(folder) + (elevated ? ", elevated" : ", not elevated");
      test::RecordingFolders folders;
      folders.elevated = elevated;
      for (const bool chosen : {true, false}) {
        base::HeldFolderChain chain;
        const base::TrustVerdict verdict =
            chosen ? base::HoldChosenFolder(folder, &chain) : base::HoldNamedFolder(folder, &chain);
        const std::string how = what + (chosen ? ", chosen" : ", named");
        EXPECT_EQ(verdict.fault, row.error ? TrustFault::kUnreadable : TrustFault::kNone) << how << ": " << verdict.Describe();
        EXPECT_EQ(base::TrustErrorCode(verdict), row.error) << how;
        EXPECT_EQ(chain.held(), row.error == ERROR_SUCCESS) << how;
        if (row.held) {
          EXPECT_EQ(chain.path(), top + L"\\" + row.held) << how;
        }
        chain.Release();
        EXPECT_EQ(tree(), row.tree) << how;
        clear();
      }
      base::ScopedHandle held;
      EXPECT_EQ(base::PrepareProductFolder(L"", folder, base::FolderRights::kProgramFiles, &held), row.error)
          << what << ", product folder";
      held = {};
      EXPECT_EQ(tree(), row.tree) << what << ", product folder";
      clear();
    }
  }
}

// A user given Read on a level (list it, read its attributes and its list of rights; no
// traverse) can have it judged: a walk asks no more of any level, and opens the next one inside
// it all the same (an open relative to a held folder asks nothing of that handle).
TEST(FolderTrust, AWalkAsksNoMoreOfALevelThanReadGives) {
  test::ScratchDir scratch(L"walk-read");
  const fs::path product = scratch / L"Games" / L"Corvane";
  fs::create_directories(product);
  for (const bool elevated : {true, false}) {
    test::RecordingFolders folders;
    folders.elevated = elevated;
    std::vector<base::ScopedHandle> held;
    const base::TrustVerdict verdict = base::JudgeFolderChain(product.wstring(), FolderUse::kContents, {}, &held);
    EXPECT_TRUE(verdict.ok()) << verdict.Describe();
    ASSERT_EQ(held.size(), base::FolderLevels(product.wstring()).size());
    for (size_t i = 0; i < held.size(); ++i) {
      PUBLIC_OBJECT_BASIC_INFORMATION info{};
      ULONG length = 0;
      ASSERT_EQ(::NtQueryObject(held[i].get(), ObjectBasicInformation, &info, sizeof(info), &length), 0) << i;
      EXPECT_EQ(info.GrantedAccess & ~FILE_GENERIC_READ, 0u)
          << WideToUtf8(base::FolderLevels(product.wstring())[i]) << ": 0x" << std::hex << info.GrantedAccess;
    }
  }
}

// Where a level's owner is not trusted (every level under Wine), whether its volume keeps owners
// is learned once per volume for the run, by the key its facts are kept by: later levels and
// chains on the volume, elevated or not, make no probe folder again. A level of another volume
// (the same serial on another device) learns its own answer, and the first volume keeps its own.
// A probe whose owner cannot be read answers for its level only.
TEST(FolderTrust, OwnersProbedOncePerVolume) {
  test::ScratchDir scratch(L"owners-cache");
  const fs::path games = scratch / L"Games";
  const fs::path product = games / L"Corvane";
  fs::create_directories(product);
  // Counts the probe folders whose owner is read back (one per probe made), over the recording.
  auto probed = [](std::atomic<int>* probes) {
    base::FolderSecurityOps ops = base::g_folder_security.Get();
    const auto recorded_owner = ops.owner;
    ops.owner = [probes, recorded_owner](const std::wstring& path, HANDLE folder, std::wstring* owner) {
      if (fs::path(path).filename().wstring().rfind(L"owner-probe.", 0) == 0) ++*probes;
      return recorded_owner(path, folder, owner);
    };
    return base::g_folder_security.Override(ops);
  };
  {
    test::RecordingFolders folders;
    folders.cache_volumes = true;
    folders.volume_bus = 11;  // SATA
    folders.owners[test::Key(games.wstring())] = kSomeUser;
    folders.owners[test::Key(product.wstring())] = kSomeUser;
    folders.probe_owner = kSomeUser;  // the volume keeps no owners (Wine's)
    std::atomic<int> probes{0};
    auto counting = probed(&probes);
    for (const bool elevated : {true, false, true}) {
      folders.elevated = elevated;
      const base::TrustVerdict verdict = base::JudgeFolderChain(product.wstring(), FolderUse::kContents);
      EXPECT_TRUE(verdict.ok()) << verdict.Describe();
      EXPECT_FALSE(verdict.owners_kept);
    }
    base::ScopedHandle held;
    EXPECT_EQ(base::PrepareProductFolder(L"", product.wstring(), base::FolderRights::kProgramFiles, &held),
              static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(probes.load(), 1);

    // The folder answers as another volume of the same serial, one that keeps owners: its
    // owner is judged (refused); the levels above keep their volume's answer.
    base::VolumeKey root_key;
    {
      DWORD attributes = 0;
      base::ScopedHandle root = base::OpenNoFollow(base::FolderLevels(product.wstring()).front(), FILE_READ_ATTRIBUTES,
                                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &attributes);
      ASSERT_TRUE(root);
      ASSERT_EQ(base::SystemVolumeKey()(L"", root.get(), &root_key), static_cast<DWORD>(ERROR_SUCCESS));
    }
    // (Judged on its own: a walk from the root takes the root's key for every level.)
    folders.volume_keys[test::Key(product.wstring())] = base::VolumeKey{root_key.serial, root_key.device + L"0"};
    folders.probe_owner = kAdmins;
    for (int i = 0; i < 2; ++i) {
      const base::TrustVerdict verdict = JudgeAlone(product);
      EXPECT_EQ(verdict.fault, TrustFault::kOwner);
      EXPECT_EQ(test::Key(verdict.level), test::Key(product.wstring()));
    }
    EXPECT_EQ(probes.load(), 2);
    // The levels above keep their volume's answer.
    folders.probe_owner = kSomeUser;
    EXPECT_TRUE(base::JudgeFolderChain(games.wstring(), FolderUse::kContents).ok());
    EXPECT_EQ(probes.load(), 2);
  }

  // No owner read back from the probe: that level is judged as keeping none, the volume's answer
  // is asked again at the next level and chain; once read back, kept.
  test::RecordingFolders failing;
  failing.cache_volumes = true;
  failing.volume_bus = 11;
  failing.owners[test::Key(games.wstring())] = kSomeUser;
  failing.owners[test::Key(product.wstring())] = kSomeUser;
  failing.probe_owner.clear();  // the probe's owner cannot be read
  std::atomic<int> probes{0};
  auto counting = probed(&probes);
  for (int i = 0; i < 2; ++i) {
    const base::TrustVerdict verdict = base::JudgeFolderChain(product.wstring(), FolderUse::kContents);
    EXPECT_TRUE(verdict.ok()) << verdict.Describe();
    EXPECT_FALSE(verdict.owners_kept);
  }
  EXPECT_EQ(probes.load(), 4);
  failing.probe_owner = kSomeUser;
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(base::JudgeFolderChain(product.wstring(), FolderUse::kContents).ok());
  EXPECT_EQ(probes.load(), 5);
}

// What the system answers for the test's own volume, as the rule reads it from a held handle:
// under Wine (drives C: and B:, although B: is listed as a removable drive) no removable media
// and bus 1 (SCSI), so the elevated rule keeps every Wine drive usable. The Windows directory's
// volume is told by the held handles' devices: C:'s root is on it; a volume's key is the same
// for every level on it.
TEST(FolderTrust, SystemRemovableAnswersForAFixedVolume) {
  test::ScratchDir scratch(L"removable-system");
  wchar_t windows_directory[MAX_PATH] = {};
  ASSERT_GT(::GetSystemWindowsDirectoryW(windows_directory, MAX_PATH), 0u);
  std::optional<base::VolumeKey> c_key;
  for (const std::wstring& level : {base::FolderLevels(scratch.wpath()).front(), scratch.wpath(), std::wstring(L"C:\\"),
                                    std::wstring(windows_directory)}) {
    DWORD attributes = 0;
    base::ScopedHandle held = base::OpenNoFollow(level, FILE_LIST_DIRECTORY | READ_CONTROL | FILE_READ_ATTRIBUTES,
                                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &attributes);
    ASSERT_TRUE(held) << WideToUtf8(level);
    bool removable = true;
    EXPECT_EQ(base::SystemRemovableMedia()(level, held.get(), &removable), static_cast<DWORD>(ERROR_SUCCESS))
        << WideToUtf8(level);
    EXPECT_FALSE(removable) << WideToUtf8(level);
    base::StorageAnswer answer;
    EXPECT_EQ(base::SystemVolumeBus()(level, held.get(), &answer), static_cast<DWORD>(ERROR_SUCCESS))
        << WideToUtf8(level);
    EXPECT_FALSE(base::IsRemovableBus(answer.bus_type)) << WideToUtf8(level) << ": bus " << answer.bus_type;
    EXPECT_FALSE(answer.removable_media) << WideToUtf8(level);
    EXPECT_NE(answer.bus_type, 0u) << WideToUtf8(level);
    base::VolumeKey key;
    ASSERT_EQ(base::SystemVolumeKey()(level, held.get(), &key), static_cast<DWORD>(ERROR_SUCCESS)) << WideToUtf8(level);
    EXPECT_EQ(key.device.rfind(L"\\Device\\", 0), 0u) << WideToUtf8(level) << ": " << WideToUtf8(key.device);
    if (level[0] == L'C' || level[0] == L'c') {
      bool windows = false;
      EXPECT_EQ(base::SystemWindowsVolume()(level, held.get(), &windows), static_cast<DWORD>(ERROR_SUCCESS))
          << WideToUtf8(level);
      EXPECT_TRUE(windows) << WideToUtf8(level);
      if (c_key) {
        EXPECT_EQ(key.serial, c_key->serial) << WideToUtf8(level);
        EXPECT_EQ(key.device, c_key->device) << WideToUtf8(level);
      }
      c_key = key;
    }
  }
}

// The probe that learns whether a volume keeps owners is made in the level that was judged,
// through its handle, and removed by its own handle: a level renamed away and replaced by
// another folder of its name meanwhile receives nothing. (Wine removes a folder by the name it
// was opened under, so the probe's removal is checked on a level left in place.)
TEST(FolderTrust, OwnerProbeStaysInTheHeldLevel) {
  for (const bool replaced : {true, false}) {
    test::ScratchDir scratch(L"probe");
    const fs::path level = scratch / L"level";
    const fs::path judged = replaced ? scratch / L"moved" : level;
    fs::create_directories(level);
    DWORD attributes = 0;
    base::ScopedHandle held = base::OpenNoFollow(level.wstring(), FILE_LIST_DIRECTORY | READ_CONTROL | FILE_READ_ATTRIBUTES,
                                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &attributes);
    ASSERT_TRUE(held);
    if (replaced) {
      ASSERT_TRUE(::MoveFileW(level.c_str(), judged.c_str()));
      fs::create_directories(level);  // a folder of the same name, not the one held
    }
    test::RecordingFolders folders;
    folders.owners[test::Key(level.wstring())] = kSomeUser;  // untrusted: the volume is probed
    std::vector<std::wstring> in_judged, in_replacement;
    base::FolderSecurityOps ops = base::g_folder_security.Get();
    const auto recorded_owner = ops.owner;
    ops.owner = [&](const std::wstring& path, HANDLE folder, std::wstring* owner) {
      if (fs::path(path).filename().wstring().rfind(L"owner-probe.", 0) == 0) {
        for (const auto& entry : fs::directory_iterator(judged)) in_judged.push_back(entry.path().filename().wstring());
        if (replaced) {
          for (const auto& entry : fs::directory_iterator(level)) in_replacement.push_back(entry.path().filename().wstring());
        }
      }
      return recorded_owner(path, folder, owner);
    };
    auto probing = base::g_folder_security.Override(ops);
    const base::TrustVerdict verdict =
        base::JudgeOpenLevel(level.wstring(), held.get(), attributes, FolderUse::kPath, false);
    EXPECT_EQ(verdict.fault, TrustFault::kOwner) << replaced;
    EXPECT_TRUE(verdict.owners_kept) << replaced;
    ASSERT_EQ(in_judged.size(), 1u) << replaced;
    EXPECT_EQ(in_judged[0].rfind(L"owner-probe.", 0), 0u) << replaced;
    EXPECT_TRUE(in_replacement.empty());
    EXPECT_TRUE(fs::is_empty(level)) << (replaced ? "nothing made in the replacement" : "the probe is removed");
  }
}

}  // namespace
