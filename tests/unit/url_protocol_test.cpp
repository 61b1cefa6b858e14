// URL-protocol registration into a redirected HKEY_CLASSES_ROOT.
#include "product/url_protocol.h"

#include <gtest/gtest.h>

#include <windows.h>

#include "base/registry.h"
#include "registry_redirect.h"

namespace {

// Reads HKCR without the 64-bit view flag, which would bypass the redirect under Wine.
std::wstring ReadClasses(const std::wstring& key, const wchar_t* name) {
  wchar_t data[512] = {};
  DWORD size = sizeof(data);
  if (::RegGetValueW(HKEY_CLASSES_ROOT, key.c_str(), name, RRF_RT_REG_SZ, nullptr, data, &size) != ERROR_SUCCESS) {
    return L"<absent>";
  }
  return data;
}

TEST(UrlProtocol, WritesSchemeKeysAndOverwritesOnSecondRun) {
  test::ScopedRegistryRedirect redirect;
  const std::wstring scheme = L"CorvaneTestScheme";
  const std::wstring program = L"C:\\Program Files\\Pelkrow\\Corvane\\Application\\CorvaneLauncher.exe";
  ASSERT_TRUE(RegisterUrlProtocol(scheme, L"Corvane class", L"C:\\old\\CorvaneLauncher.exe"));
  ASSERT_TRUE(RegisterUrlProtocol(scheme, L"Corvane class", program));

  EXPECT_EQ(ReadClasses(scheme, nullptr), L"Corvane class");
  EXPECT_EQ(ReadClasses(scheme, L"URL Protocol"), program);
  EXPECT_EQ(ReadClasses(scheme + L"\\DefaultIcon", nullptr), program + L",1");
  EXPECT_EQ(ReadClasses(scheme + L"\\shell\\open\\command", nullptr),
            L"\"C:\\Program Files\\Pelkrow\\Corvane\\Application\\CorvaneLauncher.exe\" \"%1\"");

  // The shell keys exist but carry no default value; the scheme has exactly one subtree.
  for (const wchar_t* sub : {L"\\shell", L"\\shell\\open"}) {
    HKEY key = nullptr;
    ASSERT_EQ(::RegOpenKeyExW(HKEY_CLASSES_ROOT, (scheme + sub).c_str(), 0, KEY_READ, &key), ERROR_SUCCESS);
    DWORD values = 0, subkeys = 0;
    ::RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &values, nullptr, nullptr,
                       nullptr, nullptr);
    ::RegCloseKey(key);
    EXPECT_EQ(values, 0u) << sub;
    EXPECT_EQ(subkeys, 1u) << sub;
  }
  HKEY key = nullptr;
  ASSERT_EQ(::RegOpenKeyExW(HKEY_CLASSES_ROOT, scheme.c_str(), 0, KEY_READ, &key), ERROR_SUCCESS);
  DWORD values = 0, subkeys = 0;
  ::RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &values, nullptr, nullptr, nullptr,
                     nullptr);
  ::RegCloseKey(key);
  EXPECT_EQ(values, 2u);
  EXPECT_EQ(subkeys, 2u);

  // The writes stayed inside the redirect.
  HKEY real_user = nullptr;
  ASSERT_EQ(::RegOpenCurrentUser(KEY_READ, &real_user), ERROR_SUCCESS);
  EXPECT_EQ(RegGetString(real_user, redirect.root() + L"\\HKCR\\" + scheme, L"", L""), L"Corvane class");
  ::RegCloseKey(real_user);
}

}  // namespace
