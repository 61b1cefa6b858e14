#include "impl/reinstall.h"

#include <objbase.h>
#include <shlobj.h>

#include <filesystem>
#include <thread>

#include "base/entry_guard.h"
#include "base/folder_trust.h"
#include "base/held_chain.h"
#include "base/process.h"
#include "base/special_folders.h"
#include "base/system_helpers.h"
#include "base/text_helpers.h"
#include "global_config.h"
#include "integration/apk_association.h"
#include "integration/shell_link.h"
#include "integration/uninstall_entry.h"
#include "ipc/ipc_packet.h"
#include "ipc/ipc_querier.h"
#include "ipc/ipc_send.h"
#include "log/logger.h"
#include "product/folders.h"
#include "product/installed_state.h"
#include "product/multi_inst.h"
#include "tool/installer_report.h"

namespace {

constexpr int32_t kStoreShowMessage = 10011;
constexpr uint64_t kAssistantQueryTimeoutMs = 2000;
constexpr uint32_t kContextMenuWaitMs = 15000;
// Far above any build of the library: a larger backup is not one.
constexpr int64_t kMaxBackupBytes = 512ll << 20;

void DefaultPause(std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); }

std::wstring VersionDir() { return MultiInst::GetInstance().GetComponentVersionDir(1, false); }

bool RunHiddenAndWait(const std::wstring& file, const std::wstring& parameters) {
  uint32_t exit_code = 1;
  const DWORD error = ShellExecuteOpen(file, parameters, &exit_code, true, L"", SW_HIDE, kContextMenuWaitMs);
  return error == 0 && exit_code == 0;
}

bool ReadWindowsVersion(DWORD* major, DWORD* minor, DWORD* build) {
  using VersionNumbers = void(WINAPI*)(DWORD*, DWORD*, DWORD*);
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  auto numbers = ntdll ? reinterpret_cast<VersionNumbers>(reinterpret_cast<void*>(::GetProcAddress(ntdll, "RtlGetNtVersionNumbers"))) : nullptr;
  if (!numbers) return false;
  numbers(major, minor, build);
  *build &= 0xFFFF;
  return true;
}

}  // namespace

base::Seam<ContextMenuRunner> g_context_menu_run{ContextMenuRunner(&RunHiddenAndWait)};
base::Seam<WindowsVersionReader> g_windows_version{WindowsVersionReader(&ReadWindowsVersion)};

base::Seam<std::function<void(std::chrono::milliseconds)>> g_restore_pause{&DefaultPause};

namespace store_ui::support {

std::wstring GetStoreUiDllBackupPath() {
  return MultiInst::GetInstance().GetAppDataSubDir(kAppDataSelf, false) + L"\\corvane.bak";
}

bool ReadTrustedBackup(const std::wstring& backup, std::string* bytes) {
  // Any process of the user can write the app-data folder: only a backup that no user could
  // have written or swapped is copied, and only from the handle it was judged on. Its folders
  // are the user's: reached from the profile one name at a time, never through a link.
  const std::wstring profile = GetSpecialFolderPath(CSIDL_PROFILE);
  const size_t slash = backup.find_last_of(L'\\');
  if (profile.empty() || slash == std::wstring::npos || slash <= profile.size() || backup[profile.size()] != L'\\' ||
      ::CompareStringOrdinal(backup.c_str(), static_cast<int>(profile.size()), profile.c_str(),
                             static_cast<int>(profile.size()), TRUE) != CSTR_EQUAL) {
    LOG("store UI library backup not used, it is not in the user's profile: {}", WideToUtf8(backup));
    return false;
  }
  base::HeldFolderChain chain;
  if (const DWORD error = chain.Open(profile, {backup.substr(profile.size() + 1, slash - profile.size() - 1)}, false);
      error != ERROR_SUCCESS) {
    LOG("store UI library backup not used, its folder is a link or not there: {}, {}", WideToUtf8(backup), error);
    return false;
  }
  base::ScopedHandle file = chain.OpenExistingFile(backup.substr(slash + 1), GENERIC_READ | READ_CONTROL, FILE_SHARE_READ);
  if (!file) {
    LOG("store UI library backup not used: {}, {}", WideToUtf8(backup), ::GetLastError());
    return false;
  }
  if (const base::TrustVerdict verdict = base::JudgeHeldFile(backup, file.get()); !verdict.ok()) {
    LOG("store UI library backup not used, {}: {}",
        verdict.fault == base::TrustFault::kUnreadable ? "its owner or list is unreadable" : "others may have written it",
        verdict.Describe());
    return false;
  }
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(file.get(), &size) || size.QuadPart < 0 || size.QuadPart > kMaxBackupBytes) {
    LOG("store UI library backup not used, size unreadable or too large: {}", WideToUtf8(backup));
    return false;
  }
  std::string content(static_cast<size_t>(size.QuadPart), '\0');
  DWORD read = 0;
  if (!content.empty() && (!::ReadFile(file.get(), content.data(), static_cast<DWORD>(content.size()), &read, nullptr) ||
                           read != content.size())) {
    LOG("store UI library backup not read: {}, {}", WideToUtf8(backup), ::GetLastError());
    return false;
  }
  *bytes = std::move(content);
  return true;
}

bool RestoreStoreUiDllFrom(const std::wstring& backup, const std::wstring& library) {
  // One attempt reads the backup and writes the library, so a backup briefly locked is read
  // again too. A backup that is not accepted counts as a missing one: the library is left empty.
  if (RetryUntil(
          [&] {
            std::string bytes;
            return ReadTrustedBackup(backup, &bytes) && WriteBytesToFile(library, bytes) == 0;
          },
          3, 1000, g_restore_pause.Get())) {
    return true;
  }
  // The library's folder is the versioned folder the repair judged before: nothing is made
  // above it (a missing one fails the write).
  return WriteBytesToFile(library, {}) == 0;
}

bool RestoreStoreUiDll() { return RestoreStoreUiDllFrom(GetStoreUiDllBackupPath(), GetStoreUiDllPath()); }

}  // namespace store_ui::support

ReinstallOptions MakeReinstallOptions() {
  const GConfig& config = GetGConfig();
  const int32_t pullup = config.config.pullup_type.value_or(1);
  ReinstallOptions options;
  options.desktop_link = config.config.create_desktop_link.value_or(0) == 1;
  options.start_menu_link = config.config.create_start_menu_link.value_or(0) == 1;
  options.show_main_window = pullup == 1;
  options.show_tray = pullup != 3;
  return options;
}

nlohmann::json ReinstallOptionsToJson(const ReinstallOptions& options) {
  nlohmann::json value = nlohmann::json::object();
  if (options.show_tray) value["show_tray"] = *options.show_tray;
  if (options.show_main_window) value["show_main_window"] = *options.show_main_window;
  return value;
}

bool RegisterContextMenu() {
  bool ok = true;
  const std::wstring dir = VersionDir();
  DWORD major = 0, minor = 0, build = 0;
  if (g_windows_version.Get()(&major, &minor, &build)) {
    if (major == 10 && build > 21999) {
      // Run as administrator from its own folder below the judged versioned one: that folder is
      // judged too, and it and every level above stay held until the program has run. A missing
      // folder is not made: there would be nothing in it to run.
      const std::wstring folder = dir + L"\\win11_context_menu";
      std::vector<base::ScopedHandle> held;
      if (const base::TrustVerdict verdict = base::JudgeFolderChain(folder, base::FolderUse::kContents, {}, &held);
          !verdict.ok()) {
        LOG("context-menu program not run, its folder is refused: {}", verdict.Describe());
        ok = false;
      } else if (!base::WalkHeldTheFolder(held, folder)) {
        // A walk that found a level missing judged nothing where the program would be run.
        LOG("context-menu program not run, its folder is not there: {}", WideToUtf8(folder));
        ok = false;
      } else {
        ok = g_context_menu_run.Get()(folder + L"\\PCcvnContextMenuApp.exe", L"/i") && ok;
      }
    }
    if (major >= 10 || (major == 6 && minor == 4)) {
      // By its full path: a bare name is looked for in this program's folder (often the
      // user's downloads) and the working folder first.
      const std::wstring regsvr32 = SystemProgramPath(L"regsvr32.exe");
      ok = !regsvr32.empty() && g_context_menu_run.Get()(regsvr32, L"/s \"" + dir + L"\\context_menu_ext.dll\"") && ok;
    }
  }
  const std::wstring assistant = dir + L"\\CorvaneAiAssistantContextMenu.dll";
  std::error_code ec;
  if (std::filesystem::exists(assistant, ec)) RegisterComDll(assistant);
  return ok;
}

bool IsRepairFolderTrusted(const std::wstring& version_dir) {
  // The repair writes the library here and runs and registers programs from here as
  // administrator: a folder others could change would run what they put in it.
  std::vector<base::ScopedHandle> held;
  const base::TrustVerdict verdict = base::JudgeFolderChain(version_dir, base::FolderUse::kContents, {}, &held);
  if (!verdict.ok()) {
    LOG("repair refused, its folder is not trusted: {}", verdict.Describe());
    return false;
  }
  // What the repair writes, runs and registers there is reached by its path: a folder that was
  // not there when walked (one made there since is someone else's) was judged nothing.
  if (!base::WalkHeldTheFolder(held, version_dir)) {
    LOG("repair refused, its folder is not there: {}", WideToUtf8(version_dir));
    return false;
  }
  return true;
}

bool SwitchToNormalMode(const std::wstring& main_version, const ReinstallOptions& options) {
  if (!IsRepairFolderTrusted(VersionDir())) return false;
  if (!store_ui::support::RestoreStoreUiDll()) return false;
  if (options.desktop_link) CreateStoreDesktopLink();
  if (options.start_menu_link) CreateStoreLink(&CreateStartMenuShortcut, 4);
  RegisterApkAssociation();
  RegisterContextMenu();
  WriteUninstallEntry(main_version, false);
  auto packet = std::make_shared<ipc::IpcPacket>(
      ipc::MakeIpcPacket(ipc::ClientType::kAppStore, kStoreShowMessage, ReinstallOptionsToJson(options), true));
  ipc::SendPacket(packet, true);
  {
    // The reply is not used; the step ends when the query has.
    auto query = ipc::IpcQuerier::Query(ipc::ClientType::kRUvIdurovode, ipc::QueryId::kAssistantRepair,
                                        nlohmann::json(nullptr), kAssistantQueryTimeoutMs);
    query.wait();
  }
  return true;
}

InstErrorCode Reinstall::Main() {
  NotifyStart();
  NotifyInstallStart();
  const HRESULT com = ::CoInitialize(nullptr);
  if (FAILED(com)) LOG("CoInitialize failed {}", static_cast<long>(com));
  const ReinstallOptions options = MakeReinstallOptions();
  const GConfig& config = GetGConfig();
  const std::string main_version = config.corvane_main_version.empty() ? config.config.corvane_main_version.value_or("")
                                                                        : config.corvane_main_version;
  const std::wstring version = Utf8ToWide(main_version);
  const bool ok = SwitchToNormalMode(version, options);
  if (SUCCEEDED(com)) ::CoUninitialize();
  if (ok) {
    ReportInstallComplete(0, 0);
    NotifyInstallEnd();
    NotifyComplete();
    return InstErrorCode::kSuccess;
  }
  LOG("switch to normal mode fail");
  GetGConfig().exit_code = ToInt(InstErrorCode::kRepairModeSwitchFailed);
  ReportError(DtError{.error_code = 107});
  ReportInstallComplete(107, 0);
  NotifyError();
  return InstErrorCode::kRepairModeSwitchFailed;
}
