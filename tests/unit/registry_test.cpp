// Registry primitives: type rules, defaults, key creation and deletion, in a redirected registry.
#include "base/registry.h"

#include <gtest/gtest.h>

#include <vector>

#include "registry_redirect.h"

namespace {

constexpr wchar_t kKey[] = L"SOFTWARE\\CorvaneRegTest";

void RawSet(HKEY root, const std::wstring& key, const std::wstring& name, DWORD type, const void* data, DWORD size) {
  HKEY h = nullptr;
  ASSERT_EQ(::RegCreateKeyExW(root, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr), ERROR_SUCCESS);
  ASSERT_EQ(::RegSetValueExW(h, name.c_str(), 0, type, static_cast<const BYTE*>(data), size), ERROR_SUCCESS);
  ::RegCloseKey(h);
}

bool KeyExists(HKEY root, const std::wstring& key) {
  HKEY h = nullptr;
  if (::RegOpenKeyExW(root, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) return false;
  ::RegCloseKey(h);
  return true;
}

class Registry : public ::testing::Test {
 protected:
  test::ScopedRegistryRedirect redirect_;
};

TEST_F(Registry, TypeRulesForTextAndNumbers) {
  struct Case {
    const char* what;
    DWORD type;
    std::vector<unsigned char> data;
    std::wstring text;  // what RegGetString gives with default L"dflt"
    uint64_t number;    // what RegGetQword gives with default 77
    DWORD size = 0xFFFFFFFF;  // stored size when shorter than the data
  };
  auto wide = [](const std::wstring& s, bool terminated = true) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.c_str());
    return std::vector<unsigned char>(p, p + (s.size() + (terminated ? 1 : 0)) * sizeof(wchar_t));
  };
  const std::vector<Case> cases = {
      {"sz", REG_SZ, wide(L"hello"), L"hello", 77},
      {"sz single nul", REG_SZ, wide(L""), L"", 77},
      {"sz zero bytes", REG_SZ, {}, L"dflt", 77},
      // The platform adds a forgotten terminator when the next unit is NUL, so give it none.
      {"sz unterminated", REG_SZ, wide(L"abcd", false), L"dflt", 77, 6},
      {"sz odd size", REG_SZ, {'a', 0, 'b'}, L"dflt", 77},
      {"sz embedded nul", REG_SZ, wide(std::wstring(L"ab\0cd", 5)), L"ab", 77},
      {"expand sz unexpanded", REG_EXPAND_SZ, wide(L"%TEMP%\\x"), L"%TEMP%\\x", 77},
      {"multi sz", REG_MULTI_SZ, wide(std::wstring(L"a\0", 2)), L"dflt", 77},
      {"qword", REG_QWORD, {1, 2, 3, 4, 5, 6, 7, 0x80}, L"dflt", 0x8007060504030201ull},
      {"qword short", REG_QWORD, {5, 1}, L"dflt", 0x105},
      {"dword", REG_DWORD, {5, 0, 0, 0}, L"dflt", 77},
      {"binary 16", REG_BINARY, std::vector<unsigned char>(16, 1), L"dflt", 77},
      {"binary 8", REG_BINARY, std::vector<unsigned char>(8, 1), L"dflt", 77},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string what = c.what;
    const std::wstring name(what.begin(), what.end());
    RawSet(HKEY_CURRENT_USER, kKey, name, c.type, c.data.data(),
           c.size != 0xFFFFFFFF ? c.size : static_cast<DWORD>(c.data.size()));
    EXPECT_EQ(RegGetString(HKEY_CURRENT_USER, kKey, name, L"dflt"), c.text);
    EXPECT_EQ(RegGetQword(HKEY_CURRENT_USER, kKey, name, 77), c.number);
  }
  // Absent value and absent key give the defaults.
  EXPECT_EQ(RegGetString(HKEY_CURRENT_USER, kKey, L"missing", L"dflt"), L"dflt");
  EXPECT_EQ(RegGetQword(HKEY_CURRENT_USER, L"SOFTWARE\\NoSuchKey", L"x", 9), 9u);
}

TEST_F(Registry, WritesCreateKeysAndRoundTrip) {
  const std::wstring deep = std::wstring(kKey) + L"\\a\\b\\c";
  ASSERT_TRUE(RegSetQword(HKEY_LOCAL_MACHINE, deep, L"Num", 0xFFFFFFFFFFFFFFFFull));
  EXPECT_EQ(RegGetQword(HKEY_LOCAL_MACHINE, deep, L"Num", 0), 0xFFFFFFFFFFFFFFFFull);
  EXPECT_TRUE(RegHasQword(deep, L"Num"));
  EXPECT_FALSE(RegHasQword(deep, L"Other"));

  ASSERT_TRUE(RegSetString(HKEY_LOCAL_MACHINE, deep, L"Text", L"v\u00e9rsion"));
  EXPECT_EQ(RegGetString(HKEY_LOCAL_MACHINE, deep, L"Text", L""), L"v\u00e9rsion");
  EXPECT_FALSE(RegHasQword(deep, L"Text"));
  // Text is stored as REG_SZ with its terminator.
  DWORD type = 0, size = 0;
  ASSERT_EQ(::RegGetValueW(HKEY_LOCAL_MACHINE, deep.c_str(), L"Text", RRF_RT_ANY, &type, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
  EXPECT_EQ(size, 8u * sizeof(wchar_t));

  // Empty name writes the default value; empty name and value only create the key.
  ASSERT_TRUE(RegSetString(HKEY_CURRENT_USER, std::wstring(kKey) + L"\\d", L"", L"dv"));
  EXPECT_EQ(RegGetString(HKEY_CURRENT_USER, std::wstring(kKey) + L"\\d", L"", L"x"), L"dv");
  ASSERT_TRUE(RegSetString(HKEY_CURRENT_USER, std::wstring(kKey) + L"\\only", L"", L""));
  EXPECT_TRUE(KeyExists(HKEY_CURRENT_USER, std::wstring(kKey) + L"\\only"));
  EXPECT_EQ(RegGetString(HKEY_CURRENT_USER, std::wstring(kKey) + L"\\only", L"", L"none"), L"none");
}

TEST_F(Registry, RedirectionCoversThe64BitViewAndStaysInScratch) {
  ASSERT_TRUE(RegSetQword(HKEY_LOCAL_MACHINE, kKey, L"Probe", 5));
  HKEY h = nullptr;
  ASSERT_EQ(::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, KEY_READ | KEY_WOW64_64KEY, &h), ERROR_SUCCESS);
  ::RegCloseKey(h);
  HKEY real_user = nullptr;
  ASSERT_EQ(::RegOpenCurrentUser(KEY_READ, &real_user), ERROR_SUCCESS);
  EXPECT_EQ(RegGetQword(real_user, redirect_.root() + L"\\HKLM\\" + kKey, L"Probe", 0), 5u);
  ::RegCloseKey(real_user);
}

TEST_F(Registry, DeleteValuesInUserHive) {
  EXPECT_TRUE(RegDeleteValues(L"Software\\NoSuchKey", {L"a"}));
  ASSERT_TRUE(RegSetQword(HKEY_CURRENT_USER, kKey, L"a", 1));
  ASSERT_TRUE(RegSetString(HKEY_CURRENT_USER, kKey, L"c", L"x"));
  EXPECT_TRUE(RegDeleteValues(kKey, {L"a", L"b-missing", L"c"}));
  EXPECT_FALSE(RegHasQword(kKey, L"a"));
  EXPECT_EQ(RegGetString(HKEY_CURRENT_USER, kKey, L"c", L"gone"), L"gone");
}

TEST_F(Registry, DeleteTreeRecursive) {
  const std::wstring top = std::wstring(kKey) + L"\\tree";
  for (const wchar_t* sub : {L"\\a\\b\\c", L"\\a\\b2", L"\\z"}) {
    ASSERT_TRUE(RegSetQword(HKEY_CURRENT_USER, top + sub, L"v", 1));
  }
  EXPECT_TRUE(RegDeleteTreeRecursive(HKEY_CURRENT_USER, top + L"\\"));
  EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, top));
  EXPECT_TRUE(KeyExists(HKEY_CURRENT_USER, kKey));
  EXPECT_TRUE(RegDeleteTreeRecursive(HKEY_CURRENT_USER, top));

  // An empty key would name the whole hive: refused, and the hive keeps its keys.
  EXPECT_FALSE(RegDeleteTreeRecursive(HKEY_CURRENT_USER, L""));
  EXPECT_TRUE(KeyExists(HKEY_CURRENT_USER, kKey));
}

}  // namespace
