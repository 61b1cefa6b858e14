// The store's settings switches: hives, key, defaults and the one-time fix mark.
#include "data/store_switches.h"

#include <gtest/gtest.h>

#include <windows.h>

#include "base/registry.h"
#include "product/multi_inst.h"
#include "registry_redirect.h"

namespace {

// Values written directly under this key are not read as switches; only the Settings subkey below
// counts.
constexpr wchar_t kProductKey[] = L"SOFTWARE\\Pelkrow\\Corvane";
// Each switch is read from this key in one hive only: PreDownloadSwitch from HKEY_CURRENT_USER,
// AppStoreAutoStartSwitch from HKEY_LOCAL_MACHINE.
constexpr wchar_t kSettingsKey[] = L"SOFTWARE\\Pelkrow\\Corvane\\Settings\\CorvaneStore";

class StoreSwitches : public ::testing::Test {
 protected:
  void SetUp() override { MultiInst::GetInstance().Init(L"Corvane"); }
  test::ScopedRegistryRedirect redirect_;
};

// The default tables are keyed case-sensitively, so at() with a lower-case name throws instead of
// finding the entry.
TEST_F(StoreSwitches, DefaultTables) {
  EXPECT_EQ(CommonSettingDefaults().size(), 15u);
  EXPECT_EQ(CommonSettingDefaults().at("PreDownloadSwitch"), 1);
  EXPECT_EQ(CommonSettingDefaults().at("AppStoreCloseOption"), 0);
  EXPECT_EQ(ListSettingDefaults().at(L"DisableAppNotificationList"), L"[]");
  EXPECT_EQ(AutoStartSwitchDefaults().size(), 2u);
  EXPECT_EQ(AutoStartSwitchDefaults().at("CorvaneAutoStartSwitch"), 1);
  EXPECT_THROW(CommonSettingDefaults().at("predownloadswitch"), std::out_of_range);
}

TEST_F(StoreSwitches, ReadFromTheirHivesUnderTheSettingsKey) {
  // With nothing written, both getters fall back to their default of 1.
  EXPECT_EQ(GetPreDownloadSwitch(), 1);
  EXPECT_EQ(GetAppStoreAutoStartSwitch(), 1);

  // Beside the product key itself, or in the other hive, they are not seen.
  RegSetQword(HKEY_CURRENT_USER, kProductKey, L"PreDownloadSwitch", 0);
  // Each of these three writes misses in its own way: wrong key, wrong hive for this switch, or
  // the other switch's wrong hive. The defaults therefore stand.
  RegSetQword(HKEY_LOCAL_MACHINE, kSettingsKey, L"PreDownloadSwitch", 0);
  RegSetQword(HKEY_CURRENT_USER, kSettingsKey, L"AppStoreAutoStartSwitch", 0);
  EXPECT_EQ(GetPreDownloadSwitch(), 1);
  EXPECT_EQ(GetAppStoreAutoStartSwitch(), 1);

  // A 32-bit number is not ours: the default holds.
  const DWORD zero = 0;
  ::RegSetKeyValueW(HKEY_CURRENT_USER, kSettingsKey, L"PreDownloadSwitch", REG_DWORD, &zero, sizeof(zero));
  // Only a QWORD value is accepted; a REG_DWORD of the same name is ignored.
  EXPECT_EQ(GetPreDownloadSwitch(), 1);

  // This QWORD replaces the REG_DWORD above under the same name, and now the stored 0 is read
  // back.
  RegSetQword(HKEY_CURRENT_USER, kSettingsKey, L"PreDownloadSwitch", 0);
  RegSetQword(HKEY_LOCAL_MACHINE, kSettingsKey, L"AppStoreAutoStartSwitch", 0);
  EXPECT_EQ(GetPreDownloadSwitch(), 0);
  EXPECT_EQ(GetAppStoreAutoStartSwitch(), 0);
}

TEST_F(StoreSwitches, SetWritesZeroOrOneAndMarksOnce) {
  const std::wstring mark_key = std::wstring(kProductKey) + L"\\Mark";
  // Any value other than 1 is stored as 0. The default 9 below proves a value was really written.
  // The first set also writes the mark under the product's Mark key in HKEY_CURRENT_USER.
  SetAppStoreAutoStartSwitch(2);
  EXPECT_EQ(RegGetQword(HKEY_LOCAL_MACHINE, kSettingsKey, L"AppStoreAutoStartSwitch", 9), 0u);
  EXPECT_EQ(RegGetQword(HKEY_CURRENT_USER, mark_key, L"bugfix.switch.autostart.mark", 0), 1u);

  // An already set mark is left as it is.
  RegSetQword(HKEY_CURRENT_USER, mark_key, L"bugfix.switch.autostart.mark", 5);
  // The switch is still written, but only the mark keeps its preset 5.
  SetAppStoreAutoStartSwitch(1);
  EXPECT_EQ(GetAppStoreAutoStartSwitch(), 1);
  EXPECT_EQ(RegGetQword(HKEY_CURRENT_USER, mark_key, L"bugfix.switch.autostart.mark", 0), 5u);
}

}  // namespace
