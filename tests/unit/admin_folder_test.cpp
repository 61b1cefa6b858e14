// Purpose: folders are made with their rights given at creation and held, and an existing folder
// is used as it is only when the folder rule trusts it (never taken over or re-permissioned).

#include "base/admin_folder.h"

#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/folder_trust.h"
#include "base/held_chain.h"
#include "base/no_follow_tree.h"
#include "base/system_helpers.h"
#include "recording_folders.h"
#include "scratch.h"

namespace fs = std::filesystem;

namespace {

using test::Key;
using test::kAdminOnly;
using test::kAdmins;
using test::kProgramFiles;
using test::kSomeUser;
using test::kSystem;
using test::RecordingFolders;

bool Renames(const fs::path& folder) {
  const std::wstring moved = folder.wstring() + L"-moved";
  if (!::MoveFileExW(folder.c_str(), moved.c_str(), 0)) return false;
  ::MoveFileExW(moved.c_str(), folder.c_str(), 0);
  return true;
}

TEST(ProtectedFolder, MadeWithItsRightsAtCreationAndHeld) {
  RecordingFolders folders;
  test::ScratchDir scratch(L"pf");
  for (const auto& [rights, text] : {std::pair{base::FolderRights::kAdminOnly, kAdminOnly},
                                     std::pair{base::FolderRights::kProgramFiles, kProgramFiles},
                                     std::pair{base::FolderRights::kPrivate, kAdminOnly}}) {
    const fs::path folder = scratch / (L"f" + std::to_wstring(static_cast<int>(rights)));
    base::ScopedHandle held;
    ASSERT_EQ(base::CreateProtectedFolder(folder.wstring(), rights, &held), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(folders.made[Key(folder.wstring())], text);
    EXPECT_TRUE(base::IsPlainFolder(base::PathAttributesNoFollow(folder.wstring())));
    // Held without delete sharing: it cannot be renamed (and a link put at its name) until let go.
    EXPECT_FALSE(Renames(folder));
    // Anything at the name already: nothing is made and nothing is held.
    base::ScopedHandle second;
    EXPECT_EQ(base::CreateProtectedFolder(folder.wstring(), rights, &second), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    EXPECT_FALSE(second);
    held.reset();
    EXPECT_TRUE(Renames(folder));
  }
  // Not elevated, a private folder is the user's own, with the rights it gets anyway.
  folders.elevated = false;
  const fs::path own = scratch / L"own";
  base::ScopedHandle held;
  ASSERT_EQ(base::CreateProtectedFolder(own.wstring(), base::FolderRights::kPrivate, &held), static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(folders.made[Key(own.wstring())], L"(none)");
}

TEST(ProtectedFolder, UniqueFoldersNeverReuseAName) {
  RecordingFolders folders;
  test::ScratchDir scratch(L"pf");
  fs::create_directories(scratch / L"stem");  // a folder at the plain name is never entered
  std::wstring first, second;
  base::ScopedHandle held_first, held_second;
  ASSERT_EQ(base::CreateUniqueFolder(scratch.wpath(), L"stem", base::FolderRights::kAdminOnly, &first, &held_first),
            static_cast<DWORD>(ERROR_SUCCESS));
  ASSERT_EQ(base::CreateUniqueFolder(scratch.wpath(), L"stem", base::FolderRights::kAdminOnly, &second, &held_second),
            static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_NE(first, second);
  for (const std::wstring& made : {first, second}) {
    EXPECT_EQ(fs::path(made).parent_path(), scratch.path());
    EXPECT_EQ(fs::path(made).filename().wstring().rfind(L"stem.", 0), 0u) << fs::path(made).filename();
    EXPECT_EQ(fs::path(made).filename().wstring().size(), 5u + 32u);
    EXPECT_EQ(folders.made[Key(made)], kAdminOnly);
  }
}

// The product's folders, judged from the drive root down: each missing one is made with the
// rights at creation; an existing one is used as it is when the rule trusts it, refused
// otherwise, and never given other rights (there is no way left to change an existing folder's
// list). A user's "Program Files" above the maker's folder is judged too.
TEST(ProtectedFolder, ProductFolderChainJudgedFromTheRoot) {
  test::ScratchDir scratch(L"pf");
  const fs::path program_files = scratch / L"Program Files";
  const fs::path maker = program_files / L"Maker";
  const fs::path product = maker / L"Product";
  using Entries = std::optional<std::vector<base::AccessEntry>>;
  const Entries trusted = test::ProgramFilesEntries();
  const Entries users_modify = std::vector<base::AccessEntry>{
      {kSystem, FILE_ALL_ACCESS, false}, {kAdmins, FILE_ALL_ACCESS, false}, {test::kAuthenticatedUsers, 0x1301bf, false}};
  const Entries users_add = std::vector<base::AccessEntry>{
      {kSystem, FILE_ALL_ACCESS, false}, {kAdmins, FILE_ALL_ACCESS, false}, {test::kUsers, 0x1200af, false}};
  struct Level {
    bool exists;
    std::wstring owner;
    Entries entries;
  };
  struct Case {
    const char* what;
    Level program_files, maker, product;
    std::wstring probe_owner;  // what a folder made for the administrators reads back as
    std::wstring chosen;       // the folder the user chose; empty: the product's own layout
    DWORD expected;
    std::wstring own_user = test::kDesktopUser;  // the account this process runs as
    bool elevated = true;
  };
  const Level absent{false, kAdmins, trusted};
  const Case cases[] = {
      {"nothing there", {true, kAdmins, trusted}, absent, absent, kAdmins, L"", ERROR_SUCCESS},
      {"the administrators' folders", {true, kAdmins, trusted}, {true, kAdmins, trusted}, {true, kSystem, trusted},
       kAdmins, L"", ERROR_SUCCESS},
      {"the system's Program Files, owned by TrustedInstaller", {true, test::kTrustedInstaller, trusted}, absent,
       absent, kAdmins, L"", ERROR_SUCCESS},
      {"a Program Files a user made", {true, kSomeUser, trusted}, absent, absent, kAdmins, L"",
       ERROR_INVALID_OWNER},
      {"a Program Files others may rename", {true, kAdmins, users_modify}, absent, absent, kAdmins, L"",
       ERROR_INVALID_ACL},
      {"a maker folder users may add to, used as it is", {true, kAdmins, trusted}, {true, kAdmins, users_add}, absent,
       kAdmins, L"", ERROR_SUCCESS},
      {"maker folder of a user", {true, kAdmins, trusted}, {true, kSomeUser, trusted}, absent, kAdmins, L"",
       ERROR_INVALID_OWNER},
      {"install folder of a user", {true, kAdmins, trusted}, {true, kAdmins, trusted}, {true, kSomeUser, trusted},
       kAdmins, L"", ERROR_INVALID_OWNER},
      {"install folder of the administrators that users may write", {true, kAdmins, trusted},
       {true, kAdmins, trusted}, {true, kAdmins, users_add}, kAdmins, L"", ERROR_INVALID_ACL},
      {"a volume that keeps no owners", {true, kSomeUser, users_modify}, {true, kSomeUser, trusted},
       {true, kSomeUser, trusted}, kSomeUser, L"", ERROR_SUCCESS},
      {"owner not readable where owners are kept", {true, kAdmins, trusted}, {true, kAdmins, trusted},
       {true, L"", trusted}, kAdmins, L"", ERROR_NOT_SUPPORTED},
      {"a volume without security", {true, L"", trusted}, {true, L"", trusted}, {true, L"", trusted}, L"", L"",
       ERROR_SUCCESS},
      {"chosen: the system's Program Files itself", {true, test::kTrustedInstaller, trusted}, absent, absent, kAdmins,
       L"Program Files", ERROR_SUCCESS},
      // Elevated, the programs of a chosen folder are named in commands every account runs: it is
      // judged as the product's own layout is.
      {"chosen, elevated: a folder others may rename", {true, kAdmins, users_modify}, {true, kAdmins, users_modify},
       absent, kAdmins, L"Maker", ERROR_INVALID_ACL},
      {"chosen, elevated: the desktop's user's own folder", {true, kAdmins, trusted},
       {true, test::kDesktopUser, users_modify}, absent, kAdmins, L"Maker", ERROR_INVALID_OWNER},
      {"chosen, not elevated: a folder others may rename", {true, kAdmins, users_modify},
       {true, kAdmins, users_modify}, absent, kAdmins, L"Maker", ERROR_SUCCESS, test::kDesktopUser, false},
      {"chosen, not elevated: the desktop's user's own folder", {true, kAdmins, trusted},
       {true, test::kDesktopUser, users_modify}, absent, kAdmins, L"Maker", ERROR_SUCCESS, test::kDesktopUser, false},
      {"chosen: another user's folder", {true, kAdmins, trusted}, {true, kSomeUser, trusted}, absent, kAdmins,
       L"Maker", ERROR_INVALID_OWNER},
      {"chosen: the desktop's user's folder, elevated as another account", {true, kAdmins, trusted},
       {true, test::kDesktopUser, users_modify}, absent, kAdmins, L"Maker", ERROR_INVALID_OWNER, kSomeUser},
      {"chosen above, but the install folder is below the choice", {true, kAdmins, trusted},
       {true, kAdmins, trusted}, {true, kAdmins, users_add}, kAdmins, L"Maker", ERROR_INVALID_ACL},
  };
  for (const Case& c : cases) {
    RecordingFolders folders;
    base::RemoveTreeNoFollow(program_files.wstring());
    const fs::path chosen = c.chosen == L"Program Files" ? program_files
                            : c.chosen == L"Maker"       ? maker
                                                         : fs::path();
    const fs::path folder = c.chosen == L"Program Files" ? program_files : product;
    for (const auto& [path, level] : {std::pair{program_files, c.program_files}, std::pair{maker, c.maker},
                                      std::pair{product, c.product}}) {
      if (level.exists) fs::create_directories(path);
      folders.owners[Key(path.wstring())] = level.owner;
      folders.entries[Key(path.wstring())] = level.entries;
    }
    folders.probe_owner = c.probe_owner;
    folders.own_user = c.own_user;
    folders.elevated = c.elevated;
    base::ScopedHandle held;
    EXPECT_EQ(base::PrepareProductFolder(chosen.wstring(), folder.wstring(), base::FolderRights::kProgramFiles, &held),
              c.expected)
        << c.what;
    EXPECT_EQ(static_cast<bool>(held), c.expected == ERROR_SUCCESS) << c.what;
    for (const auto& [path, level] : {std::pair{program_files, c.program_files}, std::pair{maker, c.maker},
                                      std::pair{product, c.product}}) {
      if (level.exists) {
        EXPECT_FALSE(folders.made.count(Key(path.wstring()))) << c.what;  // used as it was
      } else if (c.expected == ERROR_SUCCESS && folder.wstring().rfind(path.wstring(), 0) == 0) {
        EXPECT_EQ(folders.made[Key(path.wstring())], kProgramFiles) << c.what;
      }
    }
    if (held) {
      EXPECT_FALSE(Renames(folder)) << c.what;
    }
  }
}

// An existing folder the product did not make keeps its list exactly: what the system reads back
// is the same before and after the folder is used (on a system that keeps no list, the mode it
// keeps in its place).
TEST(ProtectedFolder, ExistingFolderKeepsItsList) {
  test::ScratchDir scratch(L"pf");
  const fs::path maker = scratch / L"ProgramData" / L"Maker";
  fs::create_directories(maker);
  auto list_text = [](const fs::path& folder) {
    DWORD found = 0;
    base::ScopedHandle handle = base::OpenNoFollow(folder.wstring(), READ_CONTROL | FILE_READ_ATTRIBUTES,
                                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &found);
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!handle || ::GetSecurityInfo(handle.get(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr,
                                     nullptr, &descriptor) != ERROR_SUCCESS) {
      return std::wstring(L"(unreadable)");
    }
    const std::wstring text = test::DescriptorText(descriptor);
    ::LocalFree(descriptor);
    return text;
  };
  const std::wstring before = list_text(maker);
  // The system's own folder work; only where program data lies and the elevation are answered.
  base::FolderSecurityOps ops = base::FolderSecurityOps::System();
  ops.elevated = [] { return true; };
  ops.program_data = [&] { return (scratch / L"ProgramData").wstring(); };
  auto restore = base::g_folder_security.Override(ops);
  DWORD error = 0;
  const std::wstring parent = base::PrivateFoldersParent(L"Maker\\Name", L"C:\\user\\temp", &error);
  ASSERT_EQ(error, static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(Key(parent), Key((maker / L"Name").wstring()));
  EXPECT_EQ(list_text(maker), before);
}

// A link (or a file) standing at a product folder's name is refused, never entered.
TEST(ProtectedFolder, ProductFolderRefusesALink) {
  RecordingFolders folders;
  test::ScratchDir scratch(L"pf");
  const fs::path product = scratch / L"Product";
  fs::create_directories(product);
  auto link = base::g_link_attributes.Override([&](const std::wstring& path, DWORD reported) {
    return Key(path) == Key(product.wstring()) ? reported | FILE_ATTRIBUTE_REPARSE_POINT : reported;
  });
  base::ScopedHandle held;
  EXPECT_EQ(base::PrepareProductFolder(L"", product.wstring(), base::FolderRights::kAdminOnly, &held),
            static_cast<DWORD>(ERROR_CANT_ACCESS_FILE));
  EXPECT_FALSE(held);
}

// Elevated, private folders go under the program data's "<maker>\<name>", administrators only;
// else under the user's own folder.
TEST(ProtectedFolder, PrivateFoldersParent) {
  RecordingFolders folders;
  test::ScratchDir scratch(L"pf");
  folders.program_data = (scratch / L"ProgramData").wstring();
  fs::create_directories(folders.program_data);
  DWORD error = 0;
  const std::wstring parent = base::PrivateFoldersParent(L"Maker\\Name", L"C:\\user\\temp", &error);
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(Key(parent), Key((scratch / L"ProgramData" / L"Maker" / L"Name").wstring()));
  EXPECT_EQ(folders.made[Key(parent)], kAdminOnly);
  EXPECT_EQ(folders.made[Key((scratch / L"ProgramData" / L"Maker").wstring())], kProgramFiles);

  // One of another owner is not used, nor does it stop the run: a parent of a new name,
  // made for the administrators, serves instead.
  folders.owners[Key(parent)] = kSomeUser;
  const std::wstring instead = base::PrivateFoldersParent(L"Maker\\Name", L"C:\\user\\temp", &error);
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(Key(fs::path(instead).parent_path().wstring()), Key(folders.program_data));
  EXPECT_EQ(fs::path(instead).filename().wstring().rfind(L"Maker.Name.", 0), 0u) << instead;
  EXPECT_EQ(folders.made[Key(instead)], kAdminOnly);

  // So does one of the administrators that users may write into.
  folders.owners[Key(parent)] = kAdmins;
  folders.entries[Key(parent)] = std::vector<base::AccessEntry>{{kAdmins, FILE_ALL_ACCESS, false},
                                                                {test::kUsers, 0x1200af, false}};
  const std::wstring writable = base::PrivateFoldersParent(L"Maker\\Name", L"C:\\user\\temp", &error);
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_NE(Key(writable), Key(parent));
  EXPECT_EQ(fs::path(writable).filename().wstring().rfind(L"Maker.Name.", 0), 0u) << writable;

  // Program data on a volume that can be carried away: no parent at all (one of a new name would
  // lie on the same volume), the rule's error.
  folders.entries.clear();
  folders.removable_volumes.insert(Key(base::FolderLevels(folders.program_data).front()));
  const size_t made_before = folders.made.size();
  EXPECT_EQ(base::PrivateFoldersParent(L"Maker\\Name", L"C:\\user\\temp", &error), L"");
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_MEDIA_INCOMPATIBLE));
  EXPECT_EQ(folders.made.size(), made_before) << "nothing made there";

  folders.elevated = false;
  EXPECT_EQ(base::PrivateFoldersParent(L"Maker\\Name", L"C:\\user\\temp", &error), L"C:\\user\\temp");
}

}  // namespace

namespace {

// What the system keeps of the rights given at creation, read back without the recording seam:
// a real Windows keeps the whole descriptor; wine keeps no descriptor but turns the list into
// the file's mode. Either way an administrators-only folder reads back with no entry for
// everyone or for users, where a folder made without rights reads back open to everyone.
TEST(ProtectedFolder, RightsGivenAtCreationAreWhatReadsBack) {
  test::ScratchDir scratch(L"pf");
  auto entries = [](HANDLE folder) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    PACL dacl = nullptr;
    std::vector<std::wstring> sids;
    if (::GetSecurityInfo(folder, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                          &descriptor) != ERROR_SUCCESS) {
      return sids;
    }
    for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
      ACCESS_ALLOWED_ACE* ace = nullptr;
      wchar_t* text = nullptr;
      if (::GetAce(dacl, i, reinterpret_cast<void**>(&ace)) && ::ConvertSidToStringSidW(&ace->SidStart, &text)) {
        sids.push_back(text);
        ::LocalFree(text);
      }
    }
    ::LocalFree(descriptor);
    return sids;
  };
  base::ScopedHandle admin_only;
  ASSERT_EQ(base::CreateProtectedFolder((scratch / L"admin").wstring(), base::FolderRights::kAdminOnly, &admin_only),
            static_cast<DWORD>(ERROR_SUCCESS));
  const std::vector<std::wstring> read_back = entries(admin_only.get());
  ASSERT_FALSE(read_back.empty());
  for (const std::wstring& sid : read_back) {
    EXPECT_NE(sid, L"S-1-1-0") << "everyone";
    EXPECT_NE(sid, L"S-1-5-32-545") << "users";
  }
  // A system that keeps the whole descriptor shows it all; else the mode is all there is, and a
  // folder made without rights must read back open to others for the check above to mean anything.
  if (base::IsAdminOnlyFolder(admin_only.get())) return;

  fs::create_directories(scratch / L"plain");
  DWORD found = 0;
  base::ScopedHandle plain = base::OpenNoFollow((scratch / L"plain").wstring(), READ_CONTROL | FILE_READ_ATTRIBUTES,
                                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &found);
  ASSERT_TRUE(plain);
  const std::vector<std::wstring> open = entries(plain.get());
  EXPECT_TRUE(std::find(open.begin(), open.end(), L"S-1-1-0") != open.end() ||
              std::find(open.begin(), open.end(), L"S-1-5-32-545") != open.end())
      << "a folder made without rights reads back closed here too: the check above shows nothing";
}

// The rule asks at every level whether this process is elevated: the system's ops read the
// token's answer once for the run, shared by every copy of them (each use of the rule takes a
// copy); a read that failed is not kept and counts as elevated.
TEST(ProtectedFolder, ElevationReadOncePerRun) {
  test::ScratchDir scratch(L"elevation-once");
  const fs::path product = scratch / L"Games" / L"Corvane";
  fs::create_directories(product);
  std::atomic<int> reads{0};
  bool fails = true;
  auto reader = ElevationSeams::ReadTokenElevation().Override([&](TOKEN_ELEVATION* elevation) -> BOOL {
    ++reads;
    if (fails) {
      ::SetLastError(ERROR_ACCESS_DENIED);
      return FALSE;
    }
    elevation->TokenIsElevated = 1;
    return TRUE;
  });
  auto system = base::g_folder_security.Override(base::FolderSecurityOps::System());
  EXPECT_TRUE(base::g_folder_security.Get().elevated());
  EXPECT_TRUE(base::g_folder_security.Get().elevated());
  EXPECT_EQ(reads.load(), 2);
  fails = false;
  // Wine's drives: the Windows volume, keeping no owners, used as found under Wine.
  for (int i = 0; i < 3; ++i) {
    const base::TrustVerdict verdict = base::JudgeFolderChain(product.wstring(), base::FolderUse::kContents);
    EXPECT_TRUE(verdict.ok()) << verdict.Describe();
  }
  EXPECT_TRUE(base::g_folder_security.Get().elevated());
  EXPECT_EQ(reads.load(), 3);
}

// The one NtCreateFile call both ways: a full native path without a root, one name under a held
// folder. A name that does not fit its root never reaches the system: a path under a root would
// leave the held folder, a bare name without one would be looked up nowhere in particular.
TEST(NtOpenEntry, FullPathWithoutARootAndOneNameUnderOne) {
  constexpr ULONG kCreate = 2, kFolder = 1, kFile = 0x40;  // FILE_CREATE, FILE_DIRECTORY_FILE, FILE_NON_DIRECTORY_FILE
  constexpr ULONG kShare = FILE_SHARE_READ | FILE_SHARE_WRITE;
  test::ScratchDir scratch(L"nt-entry");
  DWORD error = ERROR_SUCCESS;
  const base::ScopedHandle top = base::NtOpenEntry(nullptr, L"\\??\\" + (scratch / L"top").wstring(),
                                                   FILE_LIST_DIRECTORY, kShare, kCreate, kFolder, nullptr, &error);
  ASSERT_TRUE(top) << error;
  ASSERT_TRUE(base::NtOpenEntry(top.get(), L"a.txt", GENERIC_WRITE, kShare, kCreate, kFile, nullptr, &error)) << error;
  EXPECT_TRUE(fs::is_regular_file(scratch / L"top" / L"a.txt"));
  // The system's own refusal comes back as its error.
  EXPECT_FALSE(base::NtOpenEntry(top.get(), L"a.txt", GENERIC_WRITE, kShare, kCreate, kFile, nullptr, &error));
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_ALREADY_EXISTS));

  const std::wstring full = L"\\??\\" + (scratch / L"b.txt").wstring();
  const std::pair<HANDLE, std::wstring> unfit[] = {
      {top.get(), L"..\\b.txt"}, {top.get(), L"sub/b.txt"}, {top.get(), full}, {top.get(), L""},
      {nullptr, L"b.txt"},       {nullptr, L""},
  };
  for (const auto& [root, name] : unfit) {
    error = ERROR_SUCCESS;
    EXPECT_FALSE(base::NtOpenEntry(root, name, GENERIC_WRITE, kShare, kCreate, kFile, nullptr, &error)) << name;
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_BAD_PATHNAME)) << name;
  }
  EXPECT_FALSE(fs::exists(scratch / L"b.txt"));
}

}  // namespace
