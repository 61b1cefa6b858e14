// Purpose: the repair copies the store's UI library only from a backup no user could have written
// or swapped, and runs and registers nothing from a versioned folder the folder rule refuses.

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/entry_guard.h"
#include "base/held_chain.h"
#include "base/no_follow_tree.h"
#include "engine_test_support.h"
#include "impl/reinstall.h"
#include "product/multi_inst.h"
#include "recording_folders.h"
#include "scratch.h"

namespace fs = std::filesystem;

namespace {

TEST(Reinstall, LibraryRestoredOnlyFromATrustedBackup) {
  test::ScratchDir scratch(L"ri");
  const fs::path backup = scratch / L"corvane.bak";
  const fs::path library = scratch / L"version" / L"store_ui_dll.dll";
  auto pause = g_restore_pause.Override([](std::chrono::milliseconds) {});
  using Entries = std::optional<std::vector<base::AccessEntry>>;
  const Entries admins_only = std::vector<base::AccessEntry>{{test::kSystem, FILE_ALL_ACCESS, false},
                                                             {test::kAdmins, FILE_ALL_ACCESS, false}};
  auto with = [&](base::AccessEntry more) {
    std::vector<base::AccessEntry> list = *admins_only;
    list.push_back(more);
    return Entries(list);
  };
  struct Case {
    const char* what;
    bool exists;
    std::optional<std::wstring> owner;
    DWORD extra_attributes;
    DWORD links;
    bool restored;  // else the library is made empty and the repair goes on
    Entries entries = test::ProgramFilesEntries();
    bool folder_link = false;  // the backup's folder is a link
  };
  const Case cases[] = {
      {"the administrators' backup", true, test::kAdmins, 0, 1, true},
      {"TrustedInstaller's backup", true, test::kTrustedInstaller, 0, 1, true},
      {"the administrators' file only they may change", true, test::kAdmins, 0, 1, true, admins_only},
      {"a backup the user wrote", true, test::kSomeUser, 0, 1, false},
      {"owner unreadable", true, std::nullopt, 0, 1, false},
      {"a link at the backup's name", true, test::kAdmins, FILE_ATTRIBUTE_REPARSE_POINT, 1, false},
      {"a second name of another file", true, test::kAdmins, 0, 2, false},
      {"no backup", false, test::kAdmins, 0, 1, false},
      {"the administrators' file the user may rewrite", true, test::kAdmins, 0, 1, false,
       with({test::kSomeUser, FILE_GENERIC_WRITE | FILE_GENERIC_READ, false})},
      {"users may append to it", true, test::kAdmins, 0, 1, false, with({test::kUsers, FILE_APPEND_DATA, false})},
      {"everyone may delete it", true, test::kAdmins, 0, 1, false, with({L"S-1-1-0", DELETE, false})},
      {"the user may re-permission it", true, test::kAdmins, 0, 1, false, with({test::kSomeUser, WRITE_DAC, false})},
      {"the user may take it over", true, test::kAdmins, 0, 1, false, with({test::kSomeUser, WRITE_OWNER, false})},
      {"no list at all", true, test::kAdmins, 0, 1, false, std::nullopt},
      {"its folder is a link", true, test::kAdmins, 0, 1, false, test::ProgramFilesEntries(), true},
  };
  for (const Case& c : cases) {
    base::RemoveTreeNoFollow(backup.wstring());
    base::RemoveTreeNoFollow(library.parent_path().wstring());
    fs::create_directories(library.parent_path());
    if (c.exists) test::WriteFileBytes(backup, "library bytes");
    test::RecordingFolders folders;
    folders.entries[test::Key(backup.wstring())] = c.entries;
    auto owner = base::g_entry_owner.Override([&](HANDLE) { return c.owner; });
    auto facts = base::g_entry_facts.Override([&](HANDLE entry) -> std::optional<base::EntryFacts> {
      BY_HANDLE_FILE_INFORMATION info{};
      if (!::GetFileInformationByHandle(entry, &info)) return std::nullopt;
      const bool folder = info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY;
      return base::EntryFacts{info.dwFileAttributes | (folder ? 0 : c.extra_attributes), folder ? 1 : c.links};
    });
    auto link = base::g_link_attributes.Override([&](const std::wstring& path, DWORD reported) {
      return c.folder_link && test::Key(path) == test::Key(scratch.wpath()) ? reported | FILE_ATTRIBUTE_REPARSE_POINT
                                                                           : reported;
    });
    EXPECT_TRUE(store_ui::support::RestoreStoreUiDllFrom(backup.wstring(), library.wstring())) << c.what;
    EXPECT_EQ(test::ReadFileBytes(library), c.restored ? "library bytes" : "") << c.what;
  }
}

// Each attempt reads the backup and writes the library: a backup locked at the first attempt is
// read at the next; a missing one leaves the library empty after three attempts 1 s apart.
TEST(Reinstall, BackupReadRetriedWithTheWrite) {
  test::ScratchDir scratch(L"ri");
  const fs::path backup = scratch / L"corvane.bak";
  const fs::path library = scratch / L"version" / L"store_ui_dll.dll";
  fs::create_directories(library.parent_path());
  test::RecordingFolders folders;
  auto owner = base::g_entry_owner.Override([](HANDLE) { return std::optional<std::wstring>(test::kAdmins); });
  std::vector<std::chrono::milliseconds> pauses;
  std::function<void()> on_pause;
  auto pause = g_restore_pause.Override([&](std::chrono::milliseconds ms) {
    pauses.push_back(ms);
    if (on_pause) on_pause();
  });

  EXPECT_TRUE(store_ui::support::RestoreStoreUiDllFrom(backup.wstring(), library.wstring()));
  EXPECT_EQ(test::ReadFileBytes(library), "");
  EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>(3, std::chrono::milliseconds(1000)));

  test::WriteFileBytes(backup, "library bytes");
  base::ScopedHandle lock(::CreateFileW(backup.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(lock);
  pauses.clear();
  on_pause = [&] { lock.reset(); };
  EXPECT_TRUE(store_ui::support::RestoreStoreUiDllFrom(backup.wstring(), library.wstring()));
  EXPECT_EQ(test::ReadFileBytes(library), "library bytes");
  EXPECT_EQ(pauses.size(), 1u);
}

// The repair makes no folder for the library: it lies in the versioned folder judged before, and
// with that folder gone nothing is made or written and the restore fails.
TEST(Reinstall, RestoreMakesNoFolder) {
  test::ScratchDir scratch(L"ri");
  const fs::path backup = scratch / L"corvane.bak";
  const fs::path library = scratch / L"version" / L"store_ui_dll.dll";
  test::RecordingFolders folders;
  auto pause = g_restore_pause.Override([](std::chrono::milliseconds) {});
  EXPECT_FALSE(store_ui::support::RestoreStoreUiDllFrom(backup.wstring(), library.wstring()));
  EXPECT_FALSE(fs::exists(library.parent_path()));
  EXPECT_TRUE(folders.made.empty());
}

// The repair's folder is judged before anything is restored, run or registered; a refused one
// fails the repair.
TEST(Reinstall, RepairRefusesAnUntrustedVersionFolder) {
  test::ScopedGConfig config;
  test::ScratchDir scratch(L"ri");
  MultiInst::GetInstance().SetInstallPath(scratch.wpath());
  const std::wstring version_dir = MultiInst::GetInstance().GetComponentVersionDir(1, false);
  fs::create_directories(version_dir);
  const struct {
    const char* what;
    std::wstring owner;
    std::optional<std::vector<base::AccessEntry>> entries;
    bool trusted;
    bool removable = false;  // on a volume that can be carried away
  } cases[] = {
      {"the administrators' folder", test::kAdmins, test::ProgramFilesEntries(), true},
      {"a user's folder", test::kSomeUser, test::ProgramFilesEntries(), false},
      {"users may write into it", test::kAdmins,
       std::vector<base::AccessEntry>{{test::kAdmins, FILE_ALL_ACCESS, false}, {test::kUsers, 0x1200af, false}},
       false},
      {"the administrators' folder on a removable volume", test::kAdmins, test::ProgramFilesEntries(), false, true},
  };
  for (const auto& c : cases) {
    test::RecordingFolders folders;
    if (c.removable) folders.volume_bus = 7;  // a USB disk
    folders.owners[test::Key(version_dir)] = c.owner;
    folders.entries[test::Key(version_dir)] = c.entries;
    EXPECT_EQ(IsRepairFolderTrusted(version_dir), c.trusted) << c.what;
    if (c.trusted) continue;
    std::vector<std::wstring> runs;
    auto run = g_context_menu_run.Override([&](const std::wstring& file, const std::wstring&) {
      runs.push_back(file);
      return true;
    });
    EXPECT_FALSE(SwitchToNormalMode(L"1.0.0", ReinstallOptions{})) << c.what;
    EXPECT_TRUE(runs.empty()) << c.what;
    EXPECT_FALSE(fs::exists(fs::path(version_dir) / L"store_ui_dll.dll")) << c.what;
  }
  {
    // Gone when the rule walks to it: nothing was judged where the repair would write, run and
    // register by path (a folder made there after the walk may be anyone's).
    test::RecordingFolders folders;
    test::FolderGoneWhileWalked gone(version_dir);
    EXPECT_FALSE(IsRepairFolderTrusted(version_dir));
    EXPECT_TRUE(gone.moved());
  }
  MultiInst::GetInstance().SetInstallPath(L"");
}

// The Windows 11 context-menu program is run as administrator from a folder below the versioned
// one: that folder is judged as well, and held while the program runs; from a refused one nothing
// is run (the other helpers still are) and the step fails.
TEST(Reinstall, ContextMenuProgramRunsOnlyFromAJudgedFolder) {
  test::ScopedGConfig config;
  test::ScratchDir scratch(L"ri");
  MultiInst::GetInstance().SetInstallPath(scratch.wpath());
  const std::wstring version_dir = MultiInst::GetInstance().GetComponentVersionDir(1, false);
  const fs::path menu = fs::path(version_dir) / L"win11_context_menu";
  fs::create_directories(menu);
  auto windows11 = g_windows_version.Override([](DWORD* major, DWORD* minor, DWORD* build) {
    *major = 10;
    *minor = 0;
    *build = 22631;
    return true;
  });
  const struct {
    const char* what;
    std::wstring owner;
    std::optional<std::vector<base::AccessEntry>> entries;
    bool run;
  } cases[] = {
      {"the administrators' folder", test::kAdmins, test::ProgramFilesEntries(), true},
      {"a user's folder", test::kSomeUser, test::ProgramFilesEntries(), false},
      {"users may write into it", test::kAdmins,
       std::vector<base::AccessEntry>{{test::kAdmins, FILE_ALL_ACCESS, false}, {test::kUsers, 0x1200af, false}},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::RecordingFolders folders;
    folders.owners[test::Key(menu.wstring())] = c.owner;
    folders.entries[test::Key(menu.wstring())] = c.entries;
    std::vector<std::wstring> runs;
    bool menu_held = false;
    auto run = g_context_menu_run.Override([&](const std::wstring& file, const std::wstring&) {
      runs.push_back(file);
      if (fs::path(file).parent_path() == menu) {
        // Held while it runs: the folder cannot be renamed away and replaced.
        menu_held = !::MoveFileExW(menu.c_str(), (menu.wstring() + L".moved").c_str(), 0);
        if (!menu_held) ::MoveFileExW((menu.wstring() + L".moved").c_str(), menu.c_str(), 0);
      }
      return true;
    });
    EXPECT_EQ(RegisterContextMenu(), c.run);
    const bool menu_ran =
        std::find(runs.begin(), runs.end(), (menu / L"PCcvnContextMenuApp.exe").wstring()) != runs.end();
    EXPECT_EQ(menu_ran, c.run);
    if (c.run) {
      EXPECT_TRUE(menu_held);
    }
    EXPECT_EQ(runs.size(), c.run ? 2u : 1u) << "regsvr32 runs either way";
  }
  {
    // Gone when the rule walks to it (and back, maybe, by the time the program would start):
    // nothing was judged there, nothing is run from it.
    test::RecordingFolders folders;
    test::FolderGoneWhileWalked gone(menu.wstring());
    std::vector<std::wstring> runs;
    auto run = g_context_menu_run.Override([&](const std::wstring& file, const std::wstring&) {
      runs.push_back(file);
      return true;
    });
    EXPECT_FALSE(RegisterContextMenu());
    EXPECT_TRUE(gone.moved());
    EXPECT_EQ(runs.size(), 1u) << "regsvr32 alone";
  }
  MultiInst::GetInstance().SetInstallPath(L"");
}

}  // namespace
