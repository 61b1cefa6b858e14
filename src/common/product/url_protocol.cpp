#include "product/url_protocol.h"

#include <windows.h>

#include <fmt/format.h>
#include <fmt/xchar.h>

#include "base/registry.h"

bool RegisterUrlProtocol(const std::wstring& scheme, const std::wstring& description, const std::wstring& program) {
  bool ok = RegSetString(HKEY_CLASSES_ROOT, scheme, L"", description);
  ok = RegSetString(HKEY_CLASSES_ROOT, scheme, L"URL Protocol", program) && ok;
  ok = RegSetString(HKEY_CLASSES_ROOT, scheme + L"\\DefaultIcon", L"", program + L",1") && ok;
  ok = RegSetString(HKEY_CLASSES_ROOT, scheme + L"\\shell", L"", L"") && ok;
  ok = RegSetString(HKEY_CLASSES_ROOT, scheme + L"\\shell\\open", L"", L"") && ok;
  ok = RegSetString(HKEY_CLASSES_ROOT, scheme + L"\\shell\\open\\command", L"", fmt::format(L"\"{}\" \"%1\"", program)) &&
       ok;
  return ok;
}
