/*
 * Fixes the command lines and paths the installer hands to the store's programs. Launcher and
 * setup options are built as string maps for BuildCommandLine; the uninstall command is formatted
 * directly.
 */
#include "integration/store_programs.h"

#include <fmt/format.h>
#include <fmt/xchar.h>

#include "base/command_line.h"

namespace store_programs {

std::map<std::string, std::string> SetupOptions(bool auto_start_market, bool main_component, bool target_is_engine) {
  std::map<std::string, std::string> options = {
      {"install", "1"},
      {"no-create-desktop-link", "1"},
      {"no-create-start-menu-link", "1"},
  };
  // Added only when the market is not to start automatically, with an empty value unlike the other
  // options' "1".
  if (!auto_start_market) options["no-create-service"] = "";
  // The engine is installed only for the main component when the target is the engine.
  if (main_component && target_is_engine) options["install-engine"] = "1";
  return options;
}

std::wstring LauncherLinkArguments(int32_t from) {
  return BuildCommandLine(std::map<std::string, std::string>{
      {"from", std::to_string(from)},
      {"launch-proc-name", "CorvaneStore.exe"},
  });
}

std::wstring ApkOpenArguments() {
  return BuildCommandLine(std::map<std::string, std::string>{
      {"from", std::to_string(static_cast<int32_t>(LauncherEntry::kApkFile))},
      {"launch-proc-name", "CorvaneStore.exe"},
      {"local-install", "%1"},
  });
}

std::wstring UninstallCommand(const std::wstring& uninstaller, bool engine_only) {
  // For "C:\A\Uninstall.exe" and engine_only true this gives "\"C:\A\Uninstall.exe\"
  // --oem-uninstall=0 --uninstall-entry=1"; false gives 2 instead.
  return fmt::format(L"\"{}\" --{}={} --{}={}", uninstaller, L"oem-uninstall", 0, L"uninstall-entry", engine_only ? 1 : 2);
}

// Joined with one backslash, so app_dir is expected without a trailing separator.
std::wstring LauncherPath(const std::wstring& app_dir) { return app_dir + L"\\" + kLauncherExe; }
std::wstring UninstallerPath(const std::wstring& app_dir) { return app_dir + L"\\" + kUninstallExe; }

}  // namespace store_programs
