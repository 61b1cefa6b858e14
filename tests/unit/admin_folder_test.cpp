// Purpose: folders are made with their rights given at creation and held, and an existing folder
// is used only when the administrators or the system own it (never taken over).

#include "base/admin_folder.h"

#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <algorithm>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/no_follow_tree.h"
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

// The product's folders: each missing one is made with the rights at creation; an existing one
// below the base is used only when the administrators or the system own it, and then gets the
// same rights; the base and what lies above it are left as they are.
TEST(ProtectedFolder, ProductFolderTakesOverNothing) {
  test::ScratchDir scratch(L"pf");
  const fs::path base = scratch / L"Program Files";
  const fs::path maker = base / L"Maker";
  const fs::path product = maker / L"Product";
  struct Case {
    const char* what;
    bool maker_exists, product_exists;
    std::wstring maker_owner, product_owner;
    std::wstring probe_owner;  // what a folder made for the administrators reads back as
    DWORD expected;
  };
  const Case cases[] = {
      {"nothing there", false, false, kAdmins, kAdmins, kAdmins, ERROR_SUCCESS},
      {"the administrators' folders", true, true, kAdmins, kSystem, kAdmins, ERROR_SUCCESS},
      {"install folder of a user", true, true, kAdmins, kSomeUser, kAdmins, ERROR_INVALID_OWNER},
      {"maker folder of a user", true, false, kSomeUser, kAdmins, kAdmins, ERROR_INVALID_OWNER},
      {"a volume that keeps no owners", true, true, kSomeUser, kSomeUser, kSomeUser, ERROR_SUCCESS},
      {"owner not readable where owners are kept", true, true, kAdmins, L"", kAdmins, ERROR_INVALID_OWNER},
      {"a volume without security", true, true, L"", L"", L"", ERROR_SUCCESS},
  };
  for (const Case& c : cases) {
    RecordingFolders folders;
    base::RemoveTreeNoFollow(base.wstring());
    fs::create_directories(base);
    folders.owners[Key(base.wstring())] = kSomeUser;  // above the product: not judged
    if (c.maker_exists) fs::create_directories(maker);
    if (c.product_exists) fs::create_directories(product);
    folders.owners[Key(maker.wstring())] = c.maker_owner;
    folders.owners[Key(product.wstring())] = c.product_owner;
    folders.probe_owner = c.probe_owner;
    base::ScopedHandle held;
    EXPECT_EQ(base::PrepareProductFolder(base.wstring(), product.wstring(), base::FolderRights::kProgramFiles, &held),
              c.expected)
        << c.what;
    EXPECT_EQ(static_cast<bool>(held), c.expected == ERROR_SUCCESS) << c.what;
    EXPECT_FALSE(folders.made.count(Key(base.wstring()))) << c.what;
    EXPECT_FALSE(folders.rights_set.count(Key(base.wstring()))) << c.what;
    for (const auto& [path, exists] : {std::pair{maker, c.maker_exists}, std::pair{product, c.product_exists}}) {
      const std::wstring key = Key(path.wstring());
      if (c.expected != ERROR_SUCCESS) {
        // Refused: the folder of another owner keeps the rights it had.
        if (folders.owners[key] != kAdmins && folders.owners[key] != kSystem) {
          EXPECT_FALSE(folders.rights_set.count(key)) << c.what;
        }
        continue;
      }
      if (exists) {
        EXPECT_EQ(folders.rights_set[key], kProgramFiles) << c.what;
        EXPECT_FALSE(folders.made.count(key)) << c.what;
      } else {
        EXPECT_EQ(folders.made[key], kProgramFiles) << c.what;
      }
    }
    if (held) {
      EXPECT_FALSE(Renames(product)) << c.what;
    }
  }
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
  EXPECT_EQ(base::PrepareProductFolder(scratch.wpath(), product.wstring(), base::FolderRights::kAdminOnly, &held),
            static_cast<DWORD>(ERROR_CANT_ACCESS_FILE));
  EXPECT_FALSE(held);
  EXPECT_TRUE(folders.rights_set.empty());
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
  EXPECT_FALSE(folders.rights_set.count(Key(parent)));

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

}  // namespace
