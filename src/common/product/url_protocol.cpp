#include "product/url_protocol.h"

#include <windows.h>

#include <fmt/format.h>
#include <fmt/xchar.h>

#include "base/registry.h"

bool RegisterUrlProtocol(const std::wstring& scheme, const std::wstring& description, const std::wstring& program) {
  // The machine's own classes, never the merged class root: there a key the user made first
  // under HKCU\Software\Classes would take the writes, and the elevated process would then have
  // written the user's command for the scheme.
  const std::wstring key = std::wstring(kUrlProtocolClassesKey) + L"\\" + scheme;
  bool ok = RegSetString(HKEY_LOCAL_MACHINE, key, L"", description);
  ok = RegSetString(HKEY_LOCAL_MACHINE, key, L"URL Protocol", program) && ok;
  ok = RegSetString(HKEY_LOCAL_MACHINE, key + L"\\DefaultIcon", L"", program + L",1") && ok;
  ok = RegSetString(HKEY_LOCAL_MACHINE, key + L"\\shell", L"", L"") && ok;
  ok = RegSetString(HKEY_LOCAL_MACHINE, key + L"\\shell\\open", L"", L"") && ok;
  const std::wstring command = fmt::format(L"\"{}\" \"%1\"", program);
  ok = RegSetString(HKEY_LOCAL_MACHINE, key + L"\\shell\\open\\command", L"", command) && ok;
  return ok;
}
