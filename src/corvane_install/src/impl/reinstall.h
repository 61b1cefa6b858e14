#pragma once
// The repair of an installed but incomplete store: the store's UI library restored from its
// backup, links, ".apk" association, context-menu helpers and uninstall entry written again,
// the running store asked to show itself and the assistant asked over IPC.

#include <windows.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "base/seam.h"
#include "impl/install_impl.h"

struct ReinstallOptions {
  bool desktop_link = false;
  bool start_menu_link = false;
  std::optional<bool> show_main_window;
  std::optional<bool> show_tray;
};

ReinstallOptions MakeReinstallOptions();
nlohmann::json ReinstallOptionsToJson(const ReinstallOptions& options);

class Reinstall : public InstallImpl {
 public:
  using InstallImpl::InstallImpl;

  InstErrorCode Main() override;
  void Stop() override {}
  void Pause() override {}
  void Resume() override {}
};

bool SwitchToNormalMode(const std::wstring& main_version, const ReinstallOptions& options);
// Whether the versioned folder the repair writes, runs and registers from passes the folder rule.
bool IsRepairFolderTrusted(const std::wstring& version_dir);
bool RegisterContextMenu();

namespace store_ui::support {
std::wstring GetStoreUiDllBackupPath();
bool RestoreStoreUiDll();
// The backup's bytes, read from the handle it was judged on: reached from the user's profile
// without following links, one name, owned by the system, the Administrators or TrustedInstaller,
// and no other account may write, append to, delete or re-permission it. False (logged) otherwise.
bool ReadTrustedBackup(const std::wstring& backup, std::string* bytes);
// RestoreStoreUiDll with its two paths: up to 3 attempts 1 s apart, each reading the backup and
// writing the library; a backup that is not accepted counts as missing (the library made empty).
bool RestoreStoreUiDllFrom(const std::wstring& backup, const std::wstring& library);
}  // namespace store_ui::support

// How the repair runs a context-menu helper (program, parameters): hidden, waiting at most
// 15 s; true when it exits with 0.
using ContextMenuRunner = std::function<bool(const std::wstring& file, const std::wstring& parameters)>;
extern base::Seam<ContextMenuRunner> g_context_menu_run;

// The system's version numbers (major, minor, build), which choose the context-menu helpers;
// false when they cannot be read. Tests name other systems than the one they run on.
using WindowsVersionReader = std::function<bool(DWORD* major, DWORD* minor, DWORD* build)>;
extern base::Seam<WindowsVersionReader> g_windows_version;

// The 1 s between the library's restore attempts; tests do not wait.
extern base::Seam<std::function<void(std::chrono::milliseconds)>> g_restore_pause;
