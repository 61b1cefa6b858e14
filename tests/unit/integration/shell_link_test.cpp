// The store's desktop and Start-menu links: real .lnk files read back through the shell.
#include "integration/shell_link.h"

#include <windows.h>
#include <objbase.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <gtest/gtest.h>

#include "base/no_follow_tree.h"
#include "base/scoped_handle.h"
#include "integration_fixture.h"
#include "product/reg_mark.h"

namespace fs = std::filesystem;

namespace {

struct LinkContents {
  std::wstring target;
  std::wstring arguments;
};

LinkContents ReadLink(const fs::path& path) {
  base::ComPtr<IShellLinkW> link;
  EXPECT_HRESULT_SUCCEEDED(::CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW, link.put_void()));
  auto file = link.As<IPersistFile>(IID_IPersistFile);
  EXPECT_HRESULT_SUCCEEDED(file->Load(path.c_str(), STGM_READ)) << path;
  wchar_t target[MAX_PATH] = {}, arguments[1024] = {};
  link->GetPath(target, MAX_PATH, nullptr, SLGP_RAWPATH);
  link->GetArguments(arguments, 1024);
  return {target, arguments};
}

const std::wstring kDefaultName = std::wstring(kStoreShortcutName) + L".lnk";
const std::wstring kOtherName = std::wstring(kStoreShortcutName) + L"-\u624b\u673a\u7248.lnk";  // "-手机版"

class ShellLinks : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_HRESULT_SUCCEEDED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
    fs::create_directories(desktop_);
    fs::create_directories(start_menu_);
  }
  void TearDown() override { ::CoUninitialize(); }

  std::wstring LastLnk() {
    return RegGetString(HKEY_CURRENT_USER, MultiInst::GetInstance().GetEnvRegKey() + L"\\Values", L"LastLnk", L"<none>");
  }

  test::ProductEnvironment env_;
  fs::path desktop_ = env_.scratch() / L"Desktop";
  fs::path start_menu_ = env_.scratch() / L"Programs";
  bool desktop_available_ = true;
  base::Seam<LinkFolderQuery>::ScopedOverride folders_ = g_link_folder_query.Override([this](int csidl) {
    if (csidl == CSIDL_DESKTOP) return desktop_available_ ? std::optional<std::wstring>(desktop_.wstring()) : std::nullopt;
    EXPECT_EQ(csidl, CSIDL_COMMON_PROGRAMS);
    return std::optional<std::wstring>(start_menu_.wstring());
  });
};

// First links: the launcher with "from" 2 on the desktop and 4 in the Start menu, the mark set.
TEST_F(ShellLinks, CreatesBothLinksWithTheirEntryCodes) {
  RegMark mark(L"pccvn.sdk.desktop_link.mark");
  ASSERT_FALSE(mark.IsSet());
  CreateStoreDesktopLink();
  EXPECT_TRUE(CreateStoreStartMenuLink());

  const LinkContents desktop = ReadLink(desktop_ / kDefaultName);
  EXPECT_EQ(desktop.target, env_.Launcher());
  EXPECT_EQ(desktop.arguments, L"--from \"2\" --launch-proc-name \"CorvaneStore.exe\" ");
  const LinkContents start = ReadLink(start_menu_ / kDefaultName);
  EXPECT_EQ(start.target, env_.Launcher());
  EXPECT_EQ(start.arguments, L"--from \"4\" --launch-proc-name \"CorvaneStore.exe\" ");
  EXPECT_TRUE(mark.IsSet());
  EXPECT_EQ(LastLnk(), kStoreShortcutName);
}

// The desktop's folder comes from the user's settings: a junction at it or at a folder above it
// (reported through the seam: wine makes none) refuses the link, and nothing is written or
// removed behind it, under the store's name or under the name of its own.
TEST_F(ShellLinks, NoLinkIsWrittenOrRemovedThroughAJunction) {
  test::WriteFileBytes(desktop_ / kOtherName, "precious");
  for (const fs::path& junction : {desktop_, desktop_.parent_path()}) {
    SCOPED_TRACE(junction.string());
    test::WriteFileBytes(desktop_ / kDefaultName, "foreign");  // not a link: the store takes its own name
    auto marked = base::g_link_attributes.Override([&](const std::wstring& path, DWORD reported) {
      return fs::path(path).lexically_normal() == junction.lexically_normal() ? reported | FILE_ATTRIBUTE_REPARSE_POINT
                                                                             : reported;
    });
    ShellLinkSpec spec;
    spec.target = env_.Launcher();
    spec.link_path = kDefaultName;
    EXPECT_FALSE(CreateDesktopShortcut(spec));
    EXPECT_EQ(test::ReadFileBytes(desktop_ / kDefaultName), "foreign");
    EXPECT_EQ(test::ReadFileBytes(desktop_ / kOtherName), "precious");
  }
  // Without the junction the link is written (through the held folder) and reads back.
  ShellLinkSpec spec;
  spec.target = env_.Launcher();
  spec.link_path = kDefaultName;
  EXPECT_TRUE(CreateDesktopShortcut(spec));
  EXPECT_EQ(ReadLink(desktop_ / kOtherName).target, env_.Launcher());
}

// Client type 4 names the desktop link differently; the Start-menu link keeps its name.
TEST_F(ShellLinks, ClientTypeFourRenamesOnlyTheDesktopLink) {
  env_.SetClientTypeValue(4);
  const std::wstring box = L"Pavoro\uff1a\u5c0f\u6e38\u620f\u76d2\u5b50";  // "Pavoro：小游戏盒子"
  EXPECT_EQ(GetStoreShortcutName(), box);
  CreateStoreDesktopLink();
  EXPECT_TRUE(CreateStoreStartMenuLink());
  EXPECT_TRUE(fs::exists(desktop_ / (box + L".lnk")));
  EXPECT_FALSE(fs::exists(desktop_ / kDefaultName));
  EXPECT_TRUE(fs::exists(start_menu_ / kDefaultName));
  EXPECT_EQ(LastLnk(), box);
}

// What already holds the name decides: the product's own link is replaced, anything else stays
// and the store's link takes the "-手机版" name (replacing an older file of that name).
TEST_F(ShellLinks, ReplacesOnlyTheProductsOwnLink) {
  enum Kind { kProductLink, kForeignLink, kOtherCaseLink, kPlainFile, kFolder };
  const struct {
    Kind kind;
    const wchar_t* target;
    bool replaced;
  } cases[] = {
      {kProductLink, L"C:\\Program Files\\Pelkrow\\Corvane\\Application\\old.exe", true},
      {kForeignLink, L"C:\\Games\\Other\\other.exe", false},
      {kOtherCaseLink, L"C:\\Program Files\\Pelkrow\\corvane\\other.exe", false},
      {kPlainFile, nullptr, false},
      {kFolder, nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    fs::remove_all(desktop_);
    fs::create_directories(desktop_);
    const fs::path taken = desktop_ / kDefaultName;
    if (c.target) {
      ShellLinkSpec foreign{c.target, taken.wstring(), L"", L"", L""};
      ASSERT_TRUE(CreateShellLink(foreign));
    } else if (c.kind == kPlainFile) {
      test::WriteFileBytes(taken, "not a link");
    } else {
      fs::create_directories(taken);
    }
    test::WriteFileBytes(desktop_ / kOtherName, "older file of the new name");

    ShellLinkSpec spec;
    spec.target = env_.Launcher();
    spec.link_path = kDefaultName;
    ASSERT_TRUE(CreateDesktopShortcut(spec));
    if (c.replaced) {
      EXPECT_EQ(fs::path(spec.link_path), taken);
      EXPECT_EQ(ReadLink(taken).target, env_.Launcher());
      EXPECT_EQ(test::ReadFileBytes(desktop_ / kOtherName), "older file of the new name");
    } else {
      EXPECT_EQ(fs::path(spec.link_path), desktop_ / kOtherName);
      EXPECT_EQ(ReadLink(desktop_ / kOtherName).target, env_.Launcher());
      if (c.target) {
        EXPECT_EQ(ReadLink(taken).target, c.target);
      } else if (c.kind == kPlainFile) {
        EXPECT_EQ(test::ReadFileBytes(taken), "not a link");
      } else {
        EXPECT_TRUE(fs::is_directory(taken));
      }
    }
  }
}

// Without a desktop folder nothing is saved, "LastLnk" is still written and the mark stays unset.
TEST_F(ShellLinks, MissingDesktopFolderLeavesTheMarkUnset) {
  desktop_available_ = false;
  CreateStoreDesktopLink();
  EXPECT_FALSE(RegMark(L"pccvn.sdk.desktop_link.mark").IsSet());
  EXPECT_EQ(LastLnk(), kStoreShortcutName);
  EXPECT_TRUE(fs::is_empty(desktop_));
}

}  // namespace
