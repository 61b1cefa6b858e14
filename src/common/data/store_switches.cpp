/*
 * Holds the compiled-in defaults of the store's settings and reads or writes two of them in the
 * registry under the product's store-settings key. Each getter looks up its default in a table and
 * passes it to RegGetQword as the value to use when the entry is absent. The setter writes the
 * machine hive, after setting a registry mark.
 */
#include "data/store_switches.h"

#include <windows.h>

#include <cstring>

#include "base/registry.h"
#include "product/multi_inst.h"
#include "product/reg_mark.h"

const SettingDefaults& CommonSettingDefaults() {
  static const SettingDefaults table = {
      {"CorvaneUpgradeOption", 1},   {"NotificationOption", 1},       {"AppStoreCloseOption", 0},
      {"BossKey", 0},                {"AiHotKeyOption", 1},           {"AiDocSeekerHotKeyOption", 0},
      {"BossKeyHideTaskbarTray", 0}, {"CreateAppShortcut", 1},        {"AutoSilentUpdate", 1},
      {"AppNotification", 1},       {"DefaultReplaceLocalApk", 1},   {"PreDownloadSwitch", 1},
      {"PermanentlyQuitAiAssistant", 0}, {"EnableOpenVfsOnMarketStart", 0}, {"AiDocSeekerEnableAiSearch", 0},
  };
  return table;
}

const ListSettingDefaultsMap& ListSettingDefaults() {
  static const ListSettingDefaultsMap table = {{L"DisableAppNotificationList", L"[]"}};
  return table;
}

const SettingDefaults& AutoStartSwitchDefaults() {
  static const SettingDefaults table = {{"AppStoreAutoStartSwitch", 1}, {"CorvaneAutoStartSwitch", 1}};
  return table;
}

namespace {

// The tables are built before the entry function runs, like the rest of the process-wide state.
[[maybe_unused]] const bool g_tables_built =
    (CommonSettingDefaults(), ListSettingDefaults(), AutoStartSwitchDefaults(), true);

// table.at throws std::out_of_range for a name the table lacks. The name is widened byte by byte,
// which holds only for ASCII names.
int ReadSwitch(HKEY hive, const SettingDefaults& table, const char* name) {
  const int64_t fallback = table.at(name);
  const uint64_t value = RegGetQword(hive, MultiInst::GetInstance().GetStoreSettingsRegKey(), std::wstring(name, name + strlen(name)),
                                     static_cast<uint64_t>(fallback));
  // The qword is read back as signed and narrowed to int, so a stored all-ones value comes back as
  // -1.
  return static_cast<int>(static_cast<int64_t>(value));
}

}  // namespace

int GetAppStoreAutoStartSwitch() {
  return ReadSwitch(HKEY_LOCAL_MACHINE, AutoStartSwitchDefaults(), "AppStoreAutoStartSwitch");
}

int GetPreDownloadSwitch() { return ReadSwitch(HKEY_CURRENT_USER, CommonSettingDefaults(), "PreDownloadSwitch"); }

void SetAppStoreAutoStartSwitch(int value) {
  // The mark is set only when it is absent, and always before the value is written.
  RegMark mark(L"bugfix.switch.autostart.mark");
  if (!mark.IsSet()) mark.Set();
  // Any value other than 1 is stored as 0; for example, 2 turns the switch off.
  RegSetQword(HKEY_LOCAL_MACHINE, MultiInst::GetInstance().GetStoreSettingsRegKey(), L"AppStoreAutoStartSwitch",
              value == 1 ? 1 : 0);
}
