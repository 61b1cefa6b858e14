/*
 * Writes the product's entry in Windows' installed-programs list under HKLM and registers the
 * "Corvane" URL protocol for the launcher. WriteUninstallEntry derives the uninstaller's path, its
 * command, and the entry's key and display name from the component folder and from whether only
 * the engine is installed. WriteUninstallRegistry then tries each value on its own and reports the
 * AND of the writes.
 */
#include "integration/uninstall_entry.h"

#include <windows.h>

#include "base/registry.h"
#include "base/text_helpers.h"
#include "integration/store_programs.h"
#include "log/logger.h"
#include "product/multi_inst.h"
#include "product/url_protocol.h"

bool WriteUninstallRegistry(const std::wstring& name, const std::wstring& uninstall_command,
                            const std::wstring& icon_path, const std::wstring& display_name,
                            const std::wstring& display_version, const std::wstring& publisher) {
  const std::wstring key = std::wstring(kUninstallRoot) + L"\\" + name;
  // Each later write runs even after an earlier one failed; `&& ok` comes after the call so none
  // is skipped.
  bool ok = RegSetString(HKEY_LOCAL_MACHINE, key, L"DisplayIcon", icon_path);
  ok = RegSetString(HKEY_LOCAL_MACHINE, key, L"DisplayName", display_name) && ok;
  // The repair's version may come from the command line; the machine's list shows versions only.
  if (IsDottedVersion(display_version)) {
    ok = RegSetString(HKEY_LOCAL_MACHINE, key, L"DisplayVersion", display_version) && ok;
  } else {
    // Only the length is logged, not the rejected text.
    LOG("uninstall entry: version not written, its {} characters are no version", display_version.size());
    // Any DisplayVersion already there stays; the other values are still written.
    ok = false;
  }
  ok = RegSetString(HKEY_LOCAL_MACHINE, key, L"Publisher", publisher) && ok;
  ok = RegSetString(HKEY_LOCAL_MACHINE, key, L"UninstallString", uninstall_command) && ok;
  return ok;
}

void WriteUninstallEntry(const std::wstring& version, bool engine_only) {
  const std::wstring app_dir = MultiInst::GetInstance().GetComponentDir(1, false);
  const std::wstring uninstaller = store_programs::UninstallerPath(app_dir);
  // The uninstaller also serves as the entry's DisplayIcon; engine-only uses its own key and name
  // so both entries can coexist.
  WriteUninstallRegistry(engine_only ? L"Corvane-ms" : L"Corvane",
                         store_programs::UninstallCommand(uninstaller, engine_only), uninstaller,
                         engine_only ? L"PelkrowPavoro-\u79fb\u52a8\u5e94\u7528\u5f15\u64ce" : L"PelkrowPavoro", version,
                         kUninstallPublisher);
  // Registered whatever the uninstall write returned.
  RegisterUrlProtocol(L"Corvane", L"Corvane class", store_programs::LauncherPath(app_dir));
}
