#pragma once
// The store's user settings that the installer reads or writes, each with the compiled-in
// default that holds while the registry value is absent.

#include <cstdint>
#include <string>
#include <unordered_map>

using SettingDefaults = std::unordered_map<std::string, int64_t>;
using ListSettingDefaultsMap = std::unordered_map<std::wstring, std::wstring>;

const SettingDefaults& CommonSettingDefaults();
const ListSettingDefaultsMap& ListSettingDefaults();
const SettingDefaults& AutoStartSwitchDefaults();

// "AppStoreAutoStartSwitch" in the machine hive.
int GetAppStoreAutoStartSwitch();
// "PreDownloadSwitch" in the user hive.
int GetPreDownloadSwitch();
// Writes 1 for 1 and 0 for anything else; marks the fix once per user.
void SetAppStoreAutoStartSwitch(int value);
