/*
 * Makes the store's launcher open ".apk" files, under both the current user's and the machine's
 * Classes keys. EnsureApkProgId points ".apk" at the ProgID. The ProgID's icon and its two shell
 * verbs then get the same quoted launcher command in each root. Every write is tried even after an
 * earlier one failed, and the result is the AND of them all. The shell is notified only when
 * ".apk" itself was rewritten in either root.
 */
#include "integration/apk_association.h"

#include <shlobj.h>

#include <fmt/format.h>
#include <fmt/xchar.h>

#include "base/registry.h"
#include "integration/store_programs.h"
#include "product/multi_inst.h"

namespace {

constexpr wchar_t kApkKey[] = L"Software\\Classes\\.apk";
constexpr wchar_t kProgIdKey[] = L"Software\\Classes\\Corvane.apk";
// The verb key's name is the menu text: "使用PelkrowPavoro打开".
constexpr wchar_t kOpenWithVerb[] = L"\u4f7f\u7528PelkrowPavoro\u6253\u5f00";

// SHCNF_FLUSH makes the call wait until the shell has taken the notification.
void NotifyShell() { ::SHChangeNotify(SHCNE_ASSOCCHANGED, SHCNF_DWORD | SHCNF_FLUSH, nullptr, nullptr); }

std::wstring AppDir() { return MultiInst::GetInstance().GetComponentDir(1, false); }

}  // namespace

// Defaults to NotifyShell; tests replace it to count the calls.
base::Seam<std::function<void()>> g_association_changed_notify{&NotifyShell};

bool EnsureApkProgId(HKEY root, const std::wstring& prog_id, bool& changed) {
  // A root whose ".apk" already names prog_id gets no write, and `changed` keeps whatever value
  // the caller gave it.
  if (RegGetString(root, kApkKey, L"", L"DEFAULT_VALUE") == prog_id) return true;
  const bool written = RegSetString(root, kApkKey, L"", prog_id);
  // Set even when the write failed, so an attempted rewrite still leads to the shell notification.
  changed = true;
  return written;
}

std::wstring GetApkIconPath() { return AppDir() + L"\\" + store_programs::kApkIcon; }

std::wstring MakeApkOpenCommand() {
  // Quoted: an install folder with blanks would otherwise let the shell try the path's
  // prefixes ("C:\Program.exe") as the program.
  return fmt::format(L"\"{}\" {}", store_programs::LauncherPath(AppDir()), store_programs::ApkOpenArguments());
}

bool RegisterApkAssociation() {
  const int32_t client_type = GetClientType();
  // Any other client type returns before a single registry write.
  if (client_type != 0 && client_type != 2) return false;

  bool changed = false;
  const HKEY roots[] = {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE};
  bool ok = EnsureApkProgId(HKEY_CURRENT_USER, kApkProgId, changed);
  // The call comes before `&& ok` so the machine root is still written after the user root failed;
  // `ok && ...` would skip it.
  ok = EnsureApkProgId(HKEY_LOCAL_MACHINE, kApkProgId, changed) && ok;
  const std::wstring icon = GetApkIconPath();
  for (HKEY root : roots) ok = RegSetString(root, std::wstring(kProgIdKey) + L"\\DefaultIcon", L"", icon) && ok;
  const std::wstring command = MakeApkOpenCommand();
  for (const std::wstring& verb : {std::wstring(L"open"), std::wstring(kOpenWithVerb)}) {
    const std::wstring key = std::wstring(kProgIdKey) + L"\\shell\\" + verb + L"\\command";
    for (HKEY root : roots) ok = RegSetString(root, key, L"", command) && ok;
  }
  // One notification after all writes, however many roots changed.
  if (changed) g_association_changed_notify.Get()();
  return ok;
}
