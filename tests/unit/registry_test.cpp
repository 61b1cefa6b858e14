// Registry primitives: type rules, defaults, key creation and deletion, in a redirected registry.
#include "base/registry.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "base/registry_snapshot.h"

#include "registry_redirect.h"

namespace {

// A test key. The fixture's redirect keeps every write to it inside a scratch registry.
constexpr wchar_t kKey[] = L"SOFTWARE\\CorvaneRegTest";

// Writes the exact type, bytes and size through the platform API, bypassing the code under test,
// so malformed values can be planted. The ASSERTs return early from this void helper on failure.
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
  // Lives for the whole test, so both HKCU and HKLM writes land in scratch.
  test::ScopedRegistryRedirect redirect_;
};

TEST_F(Registry, TypeRulesForTextAndNumbers) {
  struct Case {
    const char* what;
    DWORD type;
    std::vector<unsigned char> data;
    std::wstring text;  // what RegGetString gives with default L"dflt"
    uint64_t number;    // what RegGetQword gives with default 77
    // 0xFFFFFFFF means "use data.size()"; any other value is stored as the size even when it is
    // shorter than the data.
    DWORD size = 0xFFFFFFFF;  // stored size when shorter than the data
  };
  // Raw bytes of a wide string, with its terminator unless told otherwise; e.g. L"hello" gives 6
  // units, which is 12 bytes with the 2-byte wchar_t of Windows.
  auto wide = [](const std::wstring& s, bool terminated = true) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.c_str());
    return std::vector<unsigned char>(p, p + (s.size() + (terminated ? 1 : 0)) * sizeof(wchar_t));
  };
  // Text comes only from REG_SZ or REG_EXPAND_SZ values that are terminated and of even size. It
  // is cut at the first NUL, and %VAR% is left unexpanded. Numbers come only from REG_QWORD, read
  // little-endian. DWORD and binary values give the default.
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
    // Widens each char; the case names are ASCII, so this is exact.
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
  // None of a, b or c exist yet; the setters must create every missing level.
  const std::wstring deep = std::wstring(kKey) + L"\\a\\b\\c";
  // The all-ones value checks that no bits are lost on the round trip.
  ASSERT_TRUE(RegSetQword(HKEY_LOCAL_MACHINE, deep, L"Num", 0xFFFFFFFFFFFFFFFFull));
  EXPECT_EQ(RegGetQword(HKEY_LOCAL_MACHINE, deep, L"Num", 0), 0xFFFFFFFFFFFFFFFFull);
  EXPECT_TRUE(RegHasQword(deep, L"Num"));
  EXPECT_FALSE(RegHasQword(deep, L"Other"));

  ASSERT_TRUE(RegSetString(HKEY_LOCAL_MACHINE, deep, L"Text", L"v\u00e9rsion"));
  EXPECT_EQ(RegGetString(HKEY_LOCAL_MACHINE, deep, L"Text", L""), L"v\u00e9rsion");
  // RegHasQword checks the type: a REG_SZ value of that name does not count.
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
  // Only the key was made; no default value was written, so the read falls back to "none".
  EXPECT_EQ(RegGetString(HKEY_CURRENT_USER, std::wstring(kKey) + L"\\only", L"", L"none"), L"none");
}

TEST_F(Registry, RedirectionCoversThe64BitViewAndStaysInScratch) {
  ASSERT_TRUE(RegSetQword(HKEY_LOCAL_MACHINE, kKey, L"Probe", 5));
  HKEY h = nullptr;
  ASSERT_EQ(::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, KEY_READ | KEY_WOW64_64KEY, &h), ERROR_SUCCESS);
  ::RegCloseKey(h);
  HKEY real_user = nullptr;
  ASSERT_EQ(::RegOpenCurrentUser(KEY_READ, &real_user), ERROR_SUCCESS);
  // Under the redirect, the HKLM write is visible through the 64-bit view and is stored under
  // redirect_.root() + "\\HKLM\\" in the real user hive.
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
  // A trailing backslash is accepted. All three branches go, and the parent key stays.
  EXPECT_TRUE(RegDeleteTreeRecursive(HKEY_CURRENT_USER, top + L"\\"));
  EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, top));
  EXPECT_TRUE(KeyExists(HKEY_CURRENT_USER, kKey));
  // Deleting a tree that is already gone still reports success.
  EXPECT_TRUE(RegDeleteTreeRecursive(HKEY_CURRENT_USER, top));

  // An empty key would name the whole hive: refused, and the hive keeps its keys.
  EXPECT_FALSE(RegDeleteTreeRecursive(HKEY_CURRENT_USER, L""));
  EXPECT_TRUE(KeyExists(HKEY_CURRENT_USER, kKey));
}

// A user's value longer than any the program writes is not read at all (it would go whole into
// reports); one at the bound still is.
TEST_F(Registry, TextLongerThanTheBoundIsAbsent) {
  // Checks the bound itself, one wide character over it, and 4 MiB.
  for (const DWORD bytes : {kMaxRegStringBytes, kMaxRegStringBytes + 2, DWORD{4} << 20}) {
    SCOPED_TRACE(bytes);
    std::wstring text(bytes / sizeof(wchar_t), L'a');
    // The last unit is NUL, so the stored value is terminated and reads back as size - 1
    // characters.
    text.back() = L'\0';
    RawSet(HKEY_CURRENT_USER, kKey, L"long", REG_SZ, text.data(), bytes);
    const std::wstring read = RegGetString(HKEY_CURRENT_USER, kKey, L"long", L"dflt");
    // Sizes only: a failure must not print a megabyte.
    EXPECT_EQ(read.size(), bytes <= kMaxRegStringBytes ? text.size() - 1 : 4u);
    EXPECT_TRUE(bytes <= kMaxRegStringBytes || read == L"dflt");
  }
}

// A thousand small values beside one of a megabyte: each value of the copy holds its own bytes
// only (not the largest value's size), and the copy is whole.
TEST_F(Registry, CopyOfManySmallValuesBesideALargeOneHoldsOnlyTheirBytes) {
  const std::wstring key = std::wstring(kKey) + L"\\copy";
  const std::vector<BYTE> large(size_t{1} << 20, 0x5a);
  RawSet(HKEY_CURRENT_USER, key, L"large", REG_BINARY, large.data(), static_cast<DWORD>(large.size()));
  for (int i = 0; i < 1000; ++i) {
    const BYTE one = static_cast<BYTE>(i);
    RawSet(HKEY_CURRENT_USER, key, L"v" + std::to_wstring(i), REG_BINARY, &one, 1);
  }
  RegistryTreeRead outcome = RegistryTreeRead::kAbsent;
  const auto copy = ReadRegistryTree(HKEY_CURRENT_USER, key, &outcome);
  ASSERT_TRUE(copy);
  EXPECT_EQ(outcome, RegistryTreeRead::kWhole);
  ASSERT_EQ(copy->values.size(), 1001u);
  EXPECT_EQ(copy->values.at(L"large").data, large);
  EXPECT_EQ(copy->values.at(L"v999").data, std::vector<BYTE>{static_cast<BYTE>(999)});
  size_t held = 0;
  // If each copied value kept a buffer sized to the largest value, the total would be near 1000
  // MiB; the bound allows only the real bytes.
  for (const auto& [name, value] : copy->values) held += value.data.capacity();
  EXPECT_LE(held, large.size() + 1000) << "values hold more than their own bytes";
}

// A tree beyond the copy's bounds is not copied: the caller learns it exists but was not read
// whole (and so cannot be put back), as for a key that changed while read.
TEST_F(Registry, TreeBeyondTheCopysBoundsIsNotReadWhole) {
  const std::wstring top = std::wstring(kKey) + L"\\bounds";
  struct Case {
    const char* what;
    std::function<void(const std::wstring&)> fill;
    RegistryTreeRead expected;
  };
  // The case below expects five of these, 5 MiB in all, to go past kMaxRegistryCopyBytes.
  const std::vector<BYTE> mebibyte(size_t{1} << 20, 1);
  // Makes a chain of depth "\l" segments with a value at the bottom. A chain exactly
  // kMaxRegistryCopyDepth deep is read whole; one level more is not.
  const auto levels = [](const std::wstring& key, size_t depth) {
    std::wstring path = key;
    for (size_t i = 0; i < depth; ++i) path += L"\\l";
    ASSERT_TRUE(RegSetQword(HKEY_CURRENT_USER, path, L"v", 1));
  };
  const std::vector<Case> cases = {
      {"values past the byte bound",
       [&](const std::wstring& key) {
         for (int i = 0; i < 5; ++i) {
           RawSet(HKEY_CURRENT_USER, key, L"m" + std::to_wstring(i), REG_BINARY, mebibyte.data(),
                  static_cast<DWORD>(mebibyte.size()));
         }
       },
       RegistryTreeRead::kNotWhole},
      {"one value past the byte bound",
       [&](const std::wstring& key) {
         const std::vector<BYTE> large(kMaxRegistryCopyBytes + 1, 2);
         RawSet(HKEY_CURRENT_USER, key, L"", REG_BINARY, large.data(), static_cast<DWORD>(large.size()));
       },
       RegistryTreeRead::kNotWhole},
      {"values past the count",
       [&](const std::wstring& key) {
         // The count runs from 0 through the bound inclusive, so one more empty value than
         // kMaxRegistryCopyEntries is written.
         for (size_t i = 0; i <= kMaxRegistryCopyEntries; ++i) {
           RawSet(HKEY_CURRENT_USER, key, std::to_wstring(i), REG_BINARY, nullptr, 0);
         }
       },
       RegistryTreeRead::kNotWhole},
      {"subkeys at the depth bound", [&](const std::wstring& key) { levels(key, kMaxRegistryCopyDepth); },
       RegistryTreeRead::kWhole},
      {"subkeys past the depth bound", [&](const std::wstring& key) { levels(key, kMaxRegistryCopyDepth + 1); },
       RegistryTreeRead::kNotWhole},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets its own subkey, named by widening its label.
    const std::wstring key = top + L"\\" + std::wstring(c.what, c.what + std::strlen(c.what));
    c.fill(key);
    RegistryTreeRead outcome = RegistryTreeRead::kAbsent;
    const auto copy = ReadRegistryTree(HKEY_CURRENT_USER, key, &outcome);
    EXPECT_EQ(outcome, c.expected);
    // A copy is returned only when the tree was read whole.
    EXPECT_EQ(copy.has_value(), c.expected == RegistryTreeRead::kWhole);
    ASSERT_TRUE(RegDeleteTreeRecursive(HKEY_CURRENT_USER, key));
  }
  // Preset to kWhole, so the check shows that a missing key overwrites the outcome with kAbsent.
  RegistryTreeRead outcome = RegistryTreeRead::kWhole;
  EXPECT_FALSE(ReadRegistryTree(HKEY_CURRENT_USER, top + L"\\none", &outcome));
  EXPECT_EQ(outcome, RegistryTreeRead::kAbsent);
}

}  // namespace
