// Values a user can write, planted where the user's own processes would put them, and what an
// elevated run and the user's own run decide from them. Elevated, a user's copy may still be
// shown or written back for the user's peers, but never picks what is fetched, run or loaded.
//
// One row per value: add a row for another value the user controls.
#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/registry.h"
#include "base/seam.h"
#include "base/system_helpers.h"
#include "base/text_helpers.h"
#include "base/user_rights.h"
#include "engine_test_support.h"
#include "impl/install.h"
#include "portable/sqlite/core/sqlite_database.h"
#include "portable/sqlite/oem_table.h"
#include "product/multi_inst.h"
#include "registry_redirect.h"
#include "scratch.h"

namespace {

namespace fs = std::filesystem;

constexpr wchar_t kProductKey[] = L"SOFTWARE\\Pelkrow\\Corvane";
constexpr wchar_t kExe[] = L"C:\\Program Files\\Pelkrow\\Corvane\\CorvaneInstaller.exe";
constexpr uint64_t kChannel = 610001;

class TestInstall : public Install {
 public:
  using Install::Install;
  void EnterPhase(InstallPhase phase) { SetPhaseForTest(phase); }
};

data::ClientUpdateInfo ListNaming(const std::string& main_name, const std::string& url) {
  data::ClientUpdateInfo info;
  info.version = "9.1.0.3";
  data::Component main;
  main.name = main_name;
  main.type = ComponentType::kMain;
  main.url = url;
  main.md5 = "0123456789abcdef0123456789abcdef";
  main.size = 10;
  info.components = {main};
  return info;
}

// One run's world: its own registry, stores and configuration, the product environment, and a
// gateway whose component list names "gateway_pkg".
class World {
 public:
  explicit World(bool elevated)
      : elevated_(base::UserRightsSeams::Elevated().Override([elevated] { return elevated; })) {
    config_->sdk_product = "sdk";
    config_->config.channel_id = kChannel;
    config_->component_dir = (dir_ / L"components").wstring();
    fs::create_directories(dir_ / L"db");
    product_.InitWithExePath(L"Corvane", kExe);
  }

  const MultiInst& product() const { return product_; }

  // The user's row for the channel, as any process of the user can write it.
  void PlantOemRow() {
    oem::OemTable table;
    table.SetClientUpdateInfo(kChannel, ListNaming("user_pkg", "http://user.example/pkg.7z"));
  }
  std::string OemRowMain() {
    oem::OemTable table;
    const auto info = table.GetClientUpdateInfo(kChannel);
    return info && !info->components.empty() ? info->components[0].name : "none";
  }

  // The main component of the list the engine takes in `phase`, or "none".
  std::string ListedMain(InstallPhase phase) {
    auto install = std::make_shared<TestInstall>(front_end_);
    install->EnterPhase(phase);
    if (!install->RequestCompInfo() || install->components().empty()) return "none";
    return install->components()[0].name;
  }

 private:
  base::Seam<std::function<bool()>>::ScopedOverride elevated_;
  test::ScopedRegistryRedirect redirect_;
  test::ScratchDir dir_{L"uservals"};
  base::Seam<std::function<std::wstring()>>::ScopedOverride db_ =
      DatabaseFolderSeam().Override([d = (dir_ / L"db").wstring()] { return d; });
  base::Seam<std::function<DatabaseLogsPlace()>>::ScopedOverride logs_ =
      DatabaseLogsPlaceSeam().Override([d = dir_.path().wstring()] { return DatabaseLogsPlace{d, L"logs"}; });
  base::Seam<install_seams::UpdateInfoSource>::ScopedOverride gateway_ = install_seams::g_request_update_info.Override(
      [] { return std::optional(ListNaming("gateway_pkg", "http://gateway.example/pkg.7z")); });
  test::ScopedGConfig config_;
  MultiInst product_;
  std::shared_ptr<test::RecordingFrontEnd> front_end_ = std::make_shared<test::RecordingFrontEnd>();
};

struct UserValueCase {
  const char* value;  // what the user planted, for the failure message
  std::function<void(World&)> plant;
  std::function<std::string(World&)> decide;
  std::string when_elevated;
  std::string when_not_elevated;
};

std::string Utf8(const std::wstring& text) { return WideToUtf8(text); }

const UserValueCase kCases[] = {
    {"Version of the product key in the user's hive",
     [](World&) { RegSetString(HKEY_CURRENT_USER, kProductKey, L"Version", L"7.7.7.7"); },
     [](World& w) { return Utf8(w.product().GetMainVersion()); }, "1.0.0.0", "7.7.7.7"},
    // The machine's value says "not installed": the engine folder must still not follow the user.
    {"Version of the engine's key in the user's hive",
     [](World&) {
       const std::wstring key = std::wstring(kProductKey) + L"\\Corvane";
       RegSetString(HKEY_LOCAL_MACHINE, key, L"Version", L"1.0.0.0");
       RegSetString(HKEY_CURRENT_USER, key, L"Version", L"7.7.7.7");
     },
     [](World& w) { return Utf8(NameOfPath(w.product().GetComponentVersionDir(1, false))); }, "1.0.0.0",
     "7.7.7.7"},
    {"api_debug_mode 1 in the user's hive",
     [](World&) {
       RegSetQword(HKEY_CURRENT_USER, kProductKey, L"api_debug_mode", 1);
       RegSetQword(HKEY_LOCAL_MACHINE, kProductKey, L"api_debug_mode", 0);
     },
     [](World& w) { return std::string(w.product().IsApiDebugMode() ? "test hosts" : "production"); }, "production",
     "test hosts"},
    // The download stage: the gateway's list is fetched; the row is rewritten with it for the
    // SDK product's own processes.
    {"component list in OTable.db, download stage", [](World& w) { w.PlantOemRow(); },
     [](World& w) {
       const std::string listed = w.ListedMain(InstallPhase::kRequesting);
       return listed + ", row " + w.OemRowMain();
     },
     "gateway_pkg, row gateway_pkg", "user_pkg, row user_pkg"},
    {"component list in OTable.db, install-only run", [](World& w) { w.PlantOemRow(); },
     [](World& w) { return w.ListedMain(InstallPhase::kInstallStart); }, "gateway_pkg", "user_pkg"},
};

TEST(ElevatedUserValues, AnElevatedRunIgnoresTheUsersCopy) {
  for (const UserValueCase& c : kCases) {
    for (const bool elevated : {true, false}) {
      World world(elevated);
      c.plant(world);
      EXPECT_EQ(c.decide(world), elevated ? c.when_elevated : c.when_not_elevated)
          << c.value << (elevated ? ", elevated" : ", not elevated");
    }
  }
}

// Elevated, the install-only run still needs the channel's row: without one it has no list, as
// before, and without the gateway's answer it has none either (the row's is never the fallback).
TEST(ElevatedUserValues, InstallOnlyRunWithoutRowOrGatewayHasNoList) {
  {
    World world(true);
    EXPECT_EQ(world.ListedMain(InstallPhase::kInstallStart), "none");
  }
  World world(true);
  world.PlantOemRow();
  auto offline = install_seams::g_request_update_info.Override([] { return std::optional<data::ClientUpdateInfo>(); });
  EXPECT_EQ(world.ListedMain(InstallPhase::kInstallStart), "none");
  EXPECT_EQ(world.ListedMain(InstallPhase::kRequesting), "none");
}

}  // namespace
