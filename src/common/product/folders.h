#pragma once
// Where the product keeps its files: path rules shared by the product environment and the
// temporary folders of this run.

#include <filesystem>
#include <ios>
#include <string>
#include <string_view>
#include <vector>

#include "base/held_chain.h"

class Logger;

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
// The system's temporary folder, with its trailing backslash; empty when it cannot be read.
std::wstring SystemTempFolder();
// Holds the chain from the system's temporary folder down through the maker's and the
// product's folders to `parts` below them (made when missing and `create`), each level opened
// relative to the one above without following a link (base::HeldFolderChain). A plain file
// where a level belongs is removed with a log line. 0, or a Win32 error with a log line.
unsigned long HoldTempFolder(const std::vector<std::wstring>& parts, base::HeldFolderChain* chain, bool create);
// The product's temporary folder `index`, made when missing with the user's rights, each level
// from the system's temporary folder down held without following a link (HoldTempFolder);
// index 0 is the product's temporary folder itself, with a trailing backslash. Empty when the
// chain is refused or the user's rights cannot be taken: no caller may then work there by path.
std::wstring GetTempSubDir(int index);
// Starts `logger` (the program's: Logger::GetInstance()) in the product's temporary folder, its
// folders and file made and opened with the user's rights (base::UserRightsScope); without
// them there is no log file.
void StartProductLog(Logger& logger, std::string_view name, std::ios_base::openmode mode);
// The path GetTempSubDir gives, with nothing made: for folders only a process without rights
// uses (an elevated one keeps its own files under the private parent instead).
std::wstring TempSubDirPath(int index);
// Where this program makes its private folders (the self-update's child, the archive library,
// pictures): when elevated, "<maker>\<product>" in the machine's program data, which only
// administrators can change (base::PrivateFoldersParent); else `user_fallback`. Empty, with
// the Win32 error, when it cannot be had.
std::wstring GetPrivateFoldersParent(const std::wstring& user_fallback, unsigned long* error);

// Whether a folder name is one a run makes for itself under the private parent (or the
// user's temp when it runs without rights) with base::CreateUniqueFolder: "7za.<32 hex>" for
// the archive library, "vesko.<32 hex>" for the identity library's copy, "<md5>.<32 hex>" for a
// downloaded installer, "logo.<32 hex>" for the window's logos, "<channel>_<app>.<32 hex>"
// for its carousel's pictures and "childtemp.<32 hex>" for an elevated child's temp folder.
bool IsRunFolderName(const std::wstring& name);
// Removes "install-resources" from the product's temporary folder through the held chain
// (a link there as a link; a plain file there with a log line), with the user's rights: without
// them nothing is removed.
void RemoveTempInstallResources();
// Removes the run folders that earlier runs left and no process holds: in the private parent
// and the private parents of a new name beside it when elevated (only folders the
// administrators or the system own are looked into), and in the user's temp "install_update"
// (with the user's rights, else not there).
// Nothing is followed through a link; each removal is logged.
void RemoveRunLeftovers();
