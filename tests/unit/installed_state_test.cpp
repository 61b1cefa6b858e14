// Whether the store counts as absent, complete or incomplete, and that each answer is kept.
#include "product/installed_state.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>

#include "base/registry.h"
#include "product/multi_inst.h"
#include "registry_redirect.h"
#include "scratch.h"

namespace {

namespace fs = std::filesystem;

constexpr wchar_t kKey[] = L"SOFTWARE\\Pelkrow\\Corvane";

// A product environment whose install folder is a scratch folder.
class StoreOnDisk {
 public:
  explicit StoreOnDisk(const test::ScratchDir& dir) : dir_(dir) {
    RegSetString(HKEY_LOCAL_MACHINE, kKey, L"InstallPath", dir_.wpath());
  }
  // Main version, component version and the two executables of an installed store.
  void Install(const std::wstring& version) {
    RegSetString(HKEY_LOCAL_MACHINE, kKey, L"Version", version);
    RegSetString(HKEY_LOCAL_MACHINE, std::wstring(kKey) + L"\\Corvane", L"Version", version);
    const fs::path folder = VersionDir(version);
    fs::create_directories(folder);
    test::WriteFileBytes(folder / L"CorvaneStore.exe", "MZ");
    test::WriteFileBytes(folder / L"Corvane.exe", "MZ");
  }
  fs::path VersionDir(const std::wstring& version) const { return dir_.path() / L"Application" / version; }
  void Uninstall() {
    ::RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, kKey, L"Version");
    ::RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, (std::wstring(kKey) + L"\\Corvane").c_str(), L"Version");
    fs::remove_all(dir_.path() / L"Application");
  }

 private:
  const test::ScratchDir& dir_;
};

struct Case {
  const char* name;
  const wchar_t* version;  // nullptr: nothing installed
  bool ui_library;
  std::optional<uint64_t> brand_code;
  bool installed, fully;
};

TEST(InstalledState, RulesOnTheMachineAsFound) {
  const Case cases[] = {
      {"nothing installed", nullptr, false, std::nullopt, false, false},
      {"version 1.0.0.0 counts as none", L"1.0.0.0", true, std::nullopt, false, false},
      {"ui library present", L"3.2.0.0", true, std::nullopt, true, true},
      {"old install without library", L"3.0.86.9", false, std::nullopt, true, true},
      {"threshold version without library", L"3.0.87.0", false, std::nullopt, true, false},
      {"brand 10 without library", L"2.0.0.0", false, 10, true, false},
      {"brand 10 in the low bits", L"2.0.0.0", false, (uint64_t{1} << 32) | 10, true, false},
      {"brand 10 with library", L"3.2.0.0", true, 10, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScopedRegistryRedirect redirect;
    test::ScratchDir dir(L"state");
    StoreOnDisk store(dir);
    if (c.version) store.Install(c.version);
    if (c.version && c.ui_library) test::WriteFileBytes(store.VersionDir(c.version) / L"store_ui_dll.dll", "MZ");
    if (c.brand_code) RegSetQword(HKEY_CURRENT_USER, std::wstring(kKey) + L"\\Corvane", L"BrandCode", *c.brand_code);

    MultiInst product;
    product.InitWithExePath(L"Corvane", (dir.path() / L"CorvaneInstaller.exe").wstring());
    const bool installed = ComputeCvnInstalled(product);
    EXPECT_EQ(installed, c.installed);
    EXPECT_EQ(ComputeCvnFullyInstalled(product, installed), c.fully);
    if (c.version) {
      EXPECT_EQ(StoreUiDllPath(product), (store.VersionDir(c.version) / L"store_ui_dll.dll").wstring());
    }
  }
}

// Starts installed (incomplete) and uninstalls midway: the process's answers are those of its
// first look, so neither a constant answer nor a fresh look each time passes.
TEST(InstalledState, ProcessAnswersKeepTheirFirstValue) {
  test::ScopedRegistryRedirect redirect;
  test::ScratchDir dir(L"state");
  StoreOnDisk store(dir);
  store.Install(L"3.0.87.0");  // installed, no ui library: incomplete
  MultiInst::GetInstance().InitWithExePath(L"Corvane", (dir.path() / L"CorvaneInstaller.exe").wstring());
  EXPECT_TRUE(IsCvnInstalled());
  EXPECT_FALSE(IsCvnFullyInstalled());
  EXPECT_TRUE(IsCvnPartlyInstalled());

  store.Uninstall();
  ASSERT_FALSE(ComputeCvnInstalled(MultiInst::GetInstance()));
  EXPECT_TRUE(IsCvnInstalled());
  EXPECT_FALSE(IsCvnFullyInstalled());
  EXPECT_TRUE(IsCvnPartlyInstalled());
}

}  // namespace
