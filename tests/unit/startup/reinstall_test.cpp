// Purpose: the repair copies the store's UI library only from a backup no user could have written
// or swapped, and runs and registers nothing from a versioned folder the folder rule refuses.

#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/entry_guard.h"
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
  struct Case {
    const char* what;
    bool exists;
    std::optional<std::wstring> owner;
    DWORD extra_attributes;
    DWORD links;
    bool restored;  // else the library is made empty and the repair goes on
  };
  const Case cases[] = {
      {"the administrators' backup", true, test::kAdmins, 0, 1, true},
      {"TrustedInstaller's backup", true, test::kTrustedInstaller, 0, 1, true},
      {"a backup the user wrote", true, test::kSomeUser, 0, 1, false},
      {"owner unreadable", true, std::nullopt, 0, 1, false},
      {"a link at the backup's name", true, test::kAdmins, FILE_ATTRIBUTE_REPARSE_POINT, 1, false},
      {"a second name of another file", true, test::kAdmins, 0, 2, false},
      {"no backup", false, test::kAdmins, 0, 1, false},
  };
  for (const Case& c : cases) {
    base::RemoveTreeNoFollow(backup.wstring());
    base::RemoveTreeNoFollow(library.parent_path().wstring());
    fs::create_directories(library.parent_path());
    if (c.exists) test::WriteFileBytes(backup, "library bytes");
    auto owner = base::g_entry_owner.Override([&](HANDLE) { return c.owner; });
    auto facts = base::g_entry_facts.Override([&](HANDLE entry) -> std::optional<base::EntryFacts> {
      BY_HANDLE_FILE_INFORMATION info{};
      if (!::GetFileInformationByHandle(entry, &info)) return std::nullopt;
      const bool folder = info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY;
      return base::EntryFacts{info.dwFileAttributes | (folder ? 0 : c.extra_attributes), folder ? 1 : c.links};
    });
    EXPECT_TRUE(store_ui::support::RestoreStoreUiDllFrom(backup.wstring(), library.wstring())) << c.what;
    EXPECT_EQ(test::ReadFileBytes(library), c.restored ? "library bytes" : "") << c.what;
  }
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
  } cases[] = {
      {"the administrators' folder", test::kAdmins, test::ProgramFilesEntries(), true},
      {"a user's folder", test::kSomeUser, test::ProgramFilesEntries(), false},
      {"users may write into it", test::kAdmins,
       std::vector<base::AccessEntry>{{test::kAdmins, FILE_ALL_ACCESS, false}, {test::kUsers, 0x1200af, false}},
       false},
  };
  for (const auto& c : cases) {
    test::RecordingFolders folders;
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
  MultiInst::GetInstance().SetInstallPath(L"");
}

}  // namespace
