#pragma once
// What the installer fixes about the store product's programs it starts, registers or
// checks: their file names and the options it passes them.

#include <array>
#include <cstdint>
#include <map>
#include <string>

namespace store_programs {

inline constexpr wchar_t kSetupExe[] = L"Setup.exe";
inline constexpr wchar_t kStoreExe[] = L"CorvaneStore.exe";
inline constexpr wchar_t kMainExe[] = L"Corvane.exe";
inline constexpr wchar_t kStoreUiDll[] = L"store_ui_dll.dll";
inline constexpr wchar_t kLauncherExe[] = L"CorvaneLauncher.exe";
inline constexpr wchar_t kUninstallExe[] = L"Uninstall.exe";
inline constexpr wchar_t kApkIcon[] = L"apk.ico";

// Files the main component's archive must hold before its set-up program runs, in the order
// they are checked (paths relative to the unpack folder).
inline constexpr std::array<const wchar_t*, 3> kMainComponentKeyFiles = {
    L"CorvaneLauncher.exe", L"Uninstall.exe", L"resources/icon/apk.ico"};

// Entry codes the launcher is given as "from" (frozen: the launcher reports them).
enum class LauncherEntry : int32_t {
  kDesktopLink = 2,
  kStartMenuLink = 4,
  kApkFile = 13,
};

// Options of a component's "Setup.exe".
std::map<std::string, std::string> SetupOptions(bool auto_start_market, bool main_component, bool target_is_engine);

// The launcher's arguments for a shell link: "from" = the entry code, "launch-proc-name".
std::wstring LauncherLinkArguments(int32_t from);
// The launcher's arguments for an opened ".apk" file, with "%1" for the file's path.
std::wstring ApkOpenArguments();

// The uninstall command Windows runs: the quoted uninstaller and its two options.
std::wstring UninstallCommand(const std::wstring& uninstaller, bool engine_only);

// Paths inside the store's application folder.
std::wstring LauncherPath(const std::wstring& app_dir);
std::wstring UninstallerPath(const std::wstring& app_dir);

}  // namespace store_programs
