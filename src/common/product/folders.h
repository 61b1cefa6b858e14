#pragma once
// Where the product keeps its files: path rules shared by the product environment and the
// temporary folders of this run.

#include <filesystem>
#include <string>

// Fixed subfolders of the product's application-data folder.
enum AppDataFolder : int {
  kAppDataParent = 0,
  kAppDataSelf = 1,
  kAppDataApps = 2,
  kAppDataConfig = 3,
  kAppDataDb = 4,
  kAppDataOfflinePage = 5,
  kAppDataWebEngineCache = 6,
  kAppDataQrbn = 7,
  kAppDataResources = 8,
  kAppDataContextMenu = 9,
  kAppDataCef = 10,
  kAppDataVm = 11,
  kAppDataAmsCache = 12,
};
const wchar_t* AppDataFolderName(int index);

// Fixed subfolders of the product's temporary folder.
enum TempFolder : int {
  kTempRoot = 0,
  kTempResourcesTips = 1,
  kTempInstallResources = 2,
  kTempModeMaps = 3,
  kTempCache = 4,
  kTempBootAnimation = 5,
  kTempCaton = 6,
  kTempCrash = 7,
  kTempVm = 8,
};
const wchar_t* TempFolderName(int index);

// dir without a trailing version folder ("%u.%u.%u.%u") and without a trailing "Application".
std::wstring GetProductRootDir(const std::wstring& dir);
// Lexically normalised, without a leading \\?\ or \\.\ prefix.
std::wstring StripDevicePrefix(const std::wstring& path);
std::wstring GetSpecialFolderOr(int csidl, const std::wstring& default_path);
// At most the first 31 bytes of a text file, up to the first NUL, as UTF-16; empty on failure.
std::wstring ReadSmallTextFile(const std::wstring& path);

std::filesystem::path GetTempMakerDir(bool create);
// Always created; index 0 is the product's temporary folder itself, with a trailing backslash.
std::wstring GetTempSubDir(int index);
// Where this program makes its private folders (the self-update's child, the archive library,
// pictures): when elevated, "<maker>\<product>" in the machine's program data, which only
// administrators can change (base::PrivateFoldersParent); else `user_fallback`. Empty, with
// the Win32 error, when it cannot be had.
std::wstring GetPrivateFoldersParent(const std::wstring& user_fallback, unsigned long* error);
