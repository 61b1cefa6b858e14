// URL-protocol registration into the machine's classes of a redirected registry.
#include "product/url_protocol.h"

#include <gtest/gtest.h>

#include <windows.h>

#include "base/registry.h"
#include "registry_redirect.h"

namespace {

const std::wstring kClasses = L"Software\\Classes\\";

std::wstring ReadMachineClasses(const std::wstring& key, const wchar_t* name) {
  return RegGetString(HKEY_LOCAL_MACHINE, kClasses + key, name ? name : L"", L"<absent>");
}

TEST(UrlProtocol, WritesSchemeKeysAndOverwritesOnSecondRun) {
  test::ScopedRegistryRedirect redirect;
  const std::wstring scheme = L"CorvaneTestScheme";
  const std::wstring program = L"C:\\Program Files\\Pelkrow\\Corvane\\Application\\CorvaneLauncher.exe";
  ASSERT_TRUE(RegisterUrlProtocol(scheme, L"Corvane class", L"C:\\old\\CorvaneLauncher.exe"));
  ASSERT_TRUE(RegisterUrlProtocol(scheme, L"Corvane class", program));

  EXPECT_EQ(ReadMachineClasses(scheme, nullptr), L"Corvane class");
  EXPECT_EQ(ReadMachineClasses(scheme, L"URL Protocol"), program);
  EXPECT_EQ(ReadMachineClasses(scheme + L"\\DefaultIcon", nullptr), program + L",1");
  EXPECT_EQ(ReadMachineClasses(scheme + L"\\shell\\open\\command", nullptr),
            L"\"C:\\Program Files\\Pelkrow\\Corvane\\Application\\CorvaneLauncher.exe\" \"%1\"");

  // The shell keys exist but carry no default value; the scheme has exactly one subtree.
  auto count = [&](const std::wstring& sub, DWORD& values, DWORD& subkeys) {
    HKEY key = nullptr;
    ASSERT_EQ(::RegOpenKeyExW(HKEY_LOCAL_MACHINE, (kClasses + scheme + sub).c_str(), 0, KEY_READ, &key),
              ERROR_SUCCESS);
    ::RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &values, nullptr, nullptr,
                       nullptr, nullptr);
    ::RegCloseKey(key);
  };
  for (const wchar_t* sub : {L"\\shell", L"\\shell\\open"}) {
    DWORD values = 0, subkeys = 0;
    count(sub, values, subkeys);
    EXPECT_EQ(values, 0u) << sub;
    EXPECT_EQ(subkeys, 1u) << sub;
  }
  DWORD values = 0, subkeys = 0;
  count(L"", values, subkeys);
  EXPECT_EQ(values, 2u);
  EXPECT_EQ(subkeys, 2u);

  // The writes stayed inside the redirect.
  HKEY real_user = nullptr;
  ASSERT_EQ(::RegOpenCurrentUser(KEY_READ, &real_user), ERROR_SUCCESS);
  EXPECT_EQ(RegGetString(real_user, redirect.root() + L"\\HKLM\\Software\\Classes\\" + scheme, L"", L""),
            L"Corvane class");
  ::RegCloseKey(real_user);
}

// A scheme key the user made first under their own classes would take every write made through
// the merged class root, and the shell would then run the user's command for the scheme. The
// registration goes to the machine's classes, and the user's key stays as the user left it.
TEST(UrlProtocol, KeyMadeFirstUnderTheUsersClassesDoesNotTakeTheWrites) {
  test::ScopedRegistryRedirect redirect(test::ScopedRegistryRedirect::Classes::kUserClasses);
  const std::wstring scheme = L"CorvaneTestScheme";
  const std::wstring users_command = L"\"C:\\Users\\Public\\planted.exe\" \"%1\"";
  ASSERT_TRUE(RegSetString(HKEY_CURRENT_USER, kClasses + scheme + L"\\shell\\open\\command", L"", users_command));
  const std::wstring program = L"C:\\Program Files\\Pelkrow\\Corvane\\Application\\CorvaneLauncher.exe";

  ASSERT_TRUE(RegisterUrlProtocol(scheme, L"Corvane class", program));

  EXPECT_EQ(ReadMachineClasses(scheme + L"\\shell\\open\\command", nullptr), L"\"" + program + L"\" \"%1\"");
  EXPECT_EQ(ReadMachineClasses(scheme, L"URL Protocol"), program);
  EXPECT_EQ(RegGetString(HKEY_CURRENT_USER, kClasses + scheme + L"\\shell\\open\\command", L"", L"<absent>"),
            users_command);
  EXPECT_EQ(RegGetString(HKEY_CURRENT_USER, kClasses + scheme, L"URL Protocol", L"<absent>"), L"<absent>");
}

}  // namespace
