// The environment record: every key present and sorted, facts taken once, product facts per
// call, the store-running flag and the install folder's creation time.
#include "data/env_info.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>

#include "base/process.h"
#include "base/registry.h"
#include "base/report_port.h"
#include "base/system_helpers.h"
#include "helper_process.h"
#include "product/multi_inst.h"
#include "registry_redirect.h"
#include "scratch.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The product's key, where the tests plant the values GetEnvInfo reads.
constexpr wchar_t kProductKey[] = L"SOFTWARE\\Pelkrow\\Corvane";

// Each test gets a redirected registry, a scratch folder and a fixed device id. The install path
// is set to a Corvane folder that does not exist until a test makes it.
class EnvRecord : public ::testing::Test {
 protected:
  void SetUp() override {
    MultiInst::GetInstance().Init(L"Corvane");
    MultiInst::GetInstance().SetInstallPath((install_.path() / L"Corvane").wstring());
  }
  test::ScopedRegistryRedirect redirect_;
  test::ScratchDir install_{L"inst"};
  // Fixed so the record's guid can be checked exactly.
  base::Seam<report_port::DeviceIdProvider>::ScopedOverride device_id_ =
      report_port::DeviceIdSeam().Override([] { return std::string("0123456789abcdef0123456789abcdef"); });
};

TEST_F(EnvRecord, EveryKeySortedWithItsType) {
  json value;
  EnvInfoToJson(value, GetEnvInfo());
  const char* numbers[] = {"client_type", "oem_type", "cpu_core_number", "physical_memory", "is_auto_pre_download",
                           "is_open_market", "vt_state", "hyperv_state", "max_disk_size", "cvn_install_time",
                           "cvn_open_time", "is_support_hyperv"};
  const char* texts[] = {"cbox_version", "corvane_version", "architecture", "architecture_machine", "cpu_vendor",
                         "cpu_model", "graphics_model", "graphics_vendor", "guid", "image_version", "locale",
                         "login_openid", "login_type", "main_version", "media_channel", "vesko", "region",
                         "system_version"};
  // The 12 integer keys plus the 18 text keys, and no others.
  EXPECT_EQ(value.size(), 30u);
  for (const char* key : numbers) EXPECT_TRUE(value.contains(key) && value[key].is_number_integer()) << key;
  for (const char* key : texts) EXPECT_TRUE(value.contains(key) && value[key].is_string()) << key;
  for (const char* key : {"max_disk_size", "cvn_install_time", "cvn_open_time"}) {
    EXPECT_TRUE(value[key].is_number_unsigned()) << key;
  }
  const std::string text = value.dump();
  // A compact dump opens with '{', so the alphabetically first key starts at offset 1.
  EXPECT_EQ(text.find("\"architecture\""), 1u);  // ascending key order
  EXPECT_LT(text.find("\"cbox_version\""), text.find("\"vt_state\""));

  // Values with nothing planted in the registry yet.
  EXPECT_EQ(value["is_support_hyperv"], 1);
  EXPECT_EQ(value["oem_type"], 0);
  EXPECT_EQ(value["login_openid"], "");
  EXPECT_EQ(value["login_type"], "");
  EXPECT_EQ(value["media_channel"], "2000");
  EXPECT_EQ(value["client_type"], -1);
  EXPECT_EQ(value["is_auto_pre_download"], 1);
  EXPECT_EQ(value["cvn_install_time"], 0u);  // no install folder
  EXPECT_EQ(value["guid"], "0123456789abcdef0123456789abcdef");
  std::string region = WideToUtf8(GetUserCountryCode());
  // Upper-cased through unsigned char, so a byte above 0x7f never reaches toupper as a negative
  // value.
  for (char& c : region) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(value["region"], region);
}

TEST_F(EnvRecord, HardwareOnceProductEveryCall) {
  // Taken before any writes. The hardware facts below must match it, while the product facts must
  // follow the writes.
  const EnvInfo first = GetEnvInfo();
  // A number in HKLM that comes back as the text "2100200003" in media_channel.
  RegSetQword(HKEY_LOCAL_MACHINE, kProductKey, L"ChannelId", 2100200003);
  RegSetQword(HKEY_CURRENT_USER, kProductKey, L"ClientType", 4);
  RegSetString(HKEY_LOCAL_MACHINE, kProductKey, L"Version", L"3.1.0.0");
  // Turns is_auto_pre_download from its default 1 to 0.
  RegSetQword(HKEY_CURRENT_USER, std::wstring(kProductKey) + L"\\Settings\\CorvaneStore", L"PreDownloadSwitch", 0);
  RegSetQword(HKEY_CURRENT_USER, std::wstring(kProductKey) + L"\\Corvane", L"AppStoreLaunchTime", 1700000000);
  // The install folder now exists, so its creation time is no longer 0.
  fs::create_directories(install_.path() / L"Corvane");
  const EnvInfo second = GetEnvInfo();

  EXPECT_EQ(second.cpu_core_number, first.cpu_core_number);
  EXPECT_EQ(second.physical_memory, first.physical_memory);
  EXPECT_EQ(second.architecture, first.architecture);
  EXPECT_EQ(second.architecture_machine, first.architecture_machine);
  EXPECT_EQ(second.cpu_vendor, first.cpu_vendor);
  EXPECT_EQ(second.cpu_model, first.cpu_model);
  EXPECT_EQ(second.graphics_model, first.graphics_model);
  EXPECT_EQ(second.graphics_vendor, first.graphics_vendor);
  EXPECT_EQ(second.guid, first.guid);
  EXPECT_EQ(second.locale, first.locale);
  EXPECT_EQ(second.max_disk_size, first.max_disk_size);
  EXPECT_EQ(second.system_version, first.system_version);

  EXPECT_EQ(second.media_channel, "2100200003");
  EXPECT_EQ(second.client_type, 4);
  EXPECT_EQ(second.main_version, "3.1.0.0");
  EXPECT_EQ(second.is_auto_pre_download, 0);
  EXPECT_EQ(second.cvn_open_time, 1700000000u);
  EXPECT_EQ(second.cvn_install_time, FolderCreationTime((install_.path() / L"Corvane").wstring()));
  EXPECT_NE(second.cvn_install_time, 0u);
}

TEST(EnvInstallTime, FileTimeToSecondsIsExactInEverySeason) {
  struct Case {
    uint64_t unix_seconds;
  };
  // Midwinter, midsummer and the hours around the European and American switches of 2023.
  const Case cases[] = {{0}, {1673784000}, {1688212800}, {1679792400}, {1698541200}, {1678604400}, {1699164000}};
  for (const auto& c : cases) {
    // Seconds times 10^7 ticks plus the 1601-to-1970 offset, plus 9999999 ticks just short of a
    // second. The result must still be the whole second: for 0 seconds, 116444736009999999 ticks
    // must give 0.
    const uint64_t ticks = c.unix_seconds * 10000000ull + 116444736000000000ull + 9999999;  // fraction dropped
    // The low and high halves of the 64-bit tick count.
    const FILETIME time{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
    EXPECT_EQ(FileTimeToUnixSeconds(time), c.unix_seconds);
  }
  // Tick 0 is in 1601; a time before 1970 gives 0, not a wrapped value.
  EXPECT_EQ(FileTimeToUnixSeconds(FILETIME{0, 0}), 0u);  // before 1970

  // The folder's own creation time, whatever zone and season the machine is in.
  test::ScratchDir dir(L"ctime");
  WIN32_FILE_ATTRIBUTE_DATA data{};
  // The system's own creation stamp, compared raw, so FolderCreationTime is shown to do no
  // local-time conversion.
  ASSERT_TRUE(::GetFileAttributesExW(dir.wpath().c_str(), GetFileExInfoStandard, &data));
  EXPECT_EQ(FolderCreationTime(dir.wpath()), FileTimeToUnixSeconds(data.ftCreationTime));
  // A missing folder and an empty path both give 0, as with no install folder.
  EXPECT_EQ(FolderCreationTime((dir.path() / L"absent").wstring()), 0u);
  EXPECT_EQ(FolderCreationTime(L""), 0u);
}

TEST_F(EnvRecord, StoreRunningIsSeen) {
  EXPECT_EQ(GetEnvInfo().is_open_market, 0);
  test::ScratchDir dir(L"store");
  const fs::path store = dir / L"CorvaneStore.exe";
  // A copy of the helper under the store's file name, so a process of that name can be run.
  fs::copy_file(test::HelperExe(), store);
  test::NamedEvent ready, release;
  // The helper signals `ready` once started and then blocks on `release`.
  HANDLE child = test::StartHelper(store, L"--helper-ready=" + ready.name() + L" --helper-wait=" + release.name());
  ASSERT_NE(child, nullptr);
  // Up to 30 seconds for the child to be running before the flag is read.
  ASSERT_TRUE(ready.Wait(30000));
  EXPECT_EQ(GetEnvInfo().is_open_market, 1);
  release.Set();
  // Released before the wait, otherwise WaitAndClose would block on the helper.
  test::WaitAndClose(child);
}

}  // namespace
