// Text conversion, files, resources, versions, elevation and shared security helpers.
#include "base/system_helpers.h"

#include <gtest/gtest.h>

#include <vector>

#include "scratch.h"

namespace {

// Each case is checked in both directions. The last case is a four-byte UTF-8 sequence that
// becomes a UTF-16 surrogate pair.
TEST(TextConversion, RoundTripsAndReplacesInvalidBytes) {
  struct Case {
    std::string utf8;
    std::wstring wide;
  };
  const std::vector<Case> cases = {
      {"", L""},
      {"plain", L"plain"},
      {"\xC3\xA9t\xC3\xA9", L"\u00e9t\u00e9"},
      {"\xE4\xB8\xAD\xE6\x96\x87", L"\u4e2d\u6587"},
      {"\xF0\x9F\x98\x80", L"\U0001F600"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Utf8ToWide(c.utf8), c.wide);
    EXPECT_EQ(WideToUtf8(c.wide), c.utf8);
  }
  // The literal is split so that "b" is not read as part of the \xFF escape. The invalid byte
  // becomes U+FFFD and its neighbours are kept.
  EXPECT_EQ(Utf8ToWide("a\xFF" "b"), L"a\uFFFDb");
  // Only ASCII is checked, since other characters depend on the active code page.
  EXPECT_EQ(WideToAnsi(L"ascii 123"), "ascii 123");
  EXPECT_EQ(WideToAnsi(L""), "");
}

TEST(TextConversion, HexAndUrlEncoding) {
  const unsigned char bytes[] = {0, 171, 255};
  // Two upper-case digits per byte, zero-padded: 0 gives "00", 171 gives "AB", 255 gives "FF". A
  // length of 0 gives an empty string.
  EXPECT_EQ(BytesToHex(bytes, 3), "00ABFF");
  EXPECT_EQ(BytesToHex(bytes, 0), "");
  // A space becomes %20 rather than +, and / is escaped. Each UTF-8 byte of é is escaped on its
  // own. The unreserved set on the next line passes through unchanged.
  EXPECT_EQ(UrlEncode("a b~c/\xC3\xA9"), "a%20b~c%2F%C3%A9");
  EXPECT_EQ(UrlEncode("AZaz09-._~"), "AZaz09-._~");
  EXPECT_EQ(UrlEncode(""), "");
}

TEST(Files, ExePathFolderTestsAndEnsureDirectory) {
  // GetExeName gives the bare file name, while GetExePath gives the full path ending in it.
  EXPECT_EQ(GetExeName(), L"system_helpers_test.exe");
  EXPECT_TRUE(GetExePath().ends_with(L"\\system_helpers_test.exe"));
  test::ScratchDir dir(L"fs");
  EXPECT_TRUE(FileExists(dir.wpath()));
  EXPECT_FALSE(FileExists((dir / L"missing").wstring()));

  const auto nested = dir / L"a" / L"b" / L"c";
  // Every missing level, a, b and c, is created in one call.
  EXPECT_TRUE(EnsureDirectory(nested.wstring()));
  EXPECT_TRUE(std::filesystem::is_directory(nested));

  const auto file = dir / L"file.txt";
  test::WriteFileBytes(file, "keep");
  EXPECT_FALSE(EnsureDirectory(file.wstring()));  // a file is there, not a folder
  // A failed EnsureDirectory leaves the existing file's content untouched.
  EXPECT_EQ(test::ReadFileBytes(file), "keep");
  EXPECT_TRUE(EnsureDirectory(nested.wstring()));  // an existing folder

  // A path below a file cannot be created.
  EXPECT_FALSE(EnsureDirectory((file / L"below").wstring()));
}

// Purpose: whole-file writes replace longer content; copies read a source another handle holds open for writing; failures give the Win32 error.
TEST(Files, WriteBytesAndCopyContents) {
  test::ScratchDir dir(L"copy");
  const auto source = dir / L"source.db";
  const auto target = dir / L"target.log";
  // A zero return means success. The second, shorter write must truncate the file, or 199995 's'
  // bytes would remain after "short".
  ASSERT_EQ(WriteBytesToFile(source.wstring(), std::string(200000, 's')), 0u);
  ASSERT_EQ(WriteBytesToFile(source.wstring(), "short"), 0u);
  EXPECT_EQ(test::ReadFileBytes(source), "short");
  // The write fails with a non-zero code when the parent folder is missing, because
  // WriteBytesToFile does not create folders.
  EXPECT_NE(WriteBytesToFile((dir / L"missing" / L"x").wstring(), "x"), 0u);

  const std::string content(150000, 'c');
  test::WriteFileBytes(source, content);
  // The target starts longer than the content, so the final comparison also proves the copy
  // truncates.
  test::WriteFileBytes(target, std::string(300000, 'o'));
  // This handle keeps the source open for writing while sharing read and write. The copy must open
  // it with compatible sharing to succeed.
  HANDLE writer = ::CreateFileW(source.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(writer, INVALID_HANDLE_VALUE);
  EXPECT_EQ(CopyFileContents(source.wstring(), target.wstring()), 0u);
  ::CloseHandle(writer);
  EXPECT_EQ(test::ReadFileBytes(target), content);
  // Failures return the Win32 error code itself.
  EXPECT_EQ(CopyFileContents((dir / L"none.db").wstring(), target.wstring()), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

// self_ is the test executable, whose resources include the CUSTOM resource with id 103.
class ReleaseResource : public ::testing::Test {
 protected:
  HMODULE self_ = ::GetModuleHandleW(nullptr);
  test::ScratchDir dir_{L"res"};
};

TEST_F(ReleaseResource, WritesWholeResourceIntoMissingFolder) {
  const auto target = dir_ / L"new" / L"folder" / L"7za.dll";
  // Unlike WriteBytesToFile, the release creates the missing folders new and folder.
  ASSERT_EQ(ReleaseResourceToFile(self_, MAKEINTRESOURCEW(103), target.wstring(), L"CUSTOM"), 0u);
  const std::string bytes = test::ReadFileBytes(target);
  ASSERT_EQ(bytes.size(), 5000u);
  // The resource follows the pattern (i * 7 + 3) & 0xff. For example, byte 0 is 3 and byte 37 is
  // 262 & 0xff = 6.
  for (size_t i = 0; i < bytes.size(); ++i) ASSERT_EQ(static_cast<unsigned char>(bytes[i]), (i * 7 + 3) & 0xff);

  // A second release replaces the file.
  test::WriteFileBytes(target, std::string(9000, 'z'));
  ASSERT_EQ(ReleaseResourceToFile(self_, MAKEINTRESOURCEW(103), target.wstring(), L"CUSTOM"), 0u);
  // The 9000-byte file shrinks to 5000 bytes, so the release truncates rather than overwrites in
  // place.
  EXPECT_EQ(std::filesystem::file_size(target), 5000u);
}

TEST_F(ReleaseResource, MissingArgumentsOrResourceAreFailures) {
  const std::wstring target = (dir_ / L"x.bin").wstring();
  // A null module, a null name, an empty path, a null type, an unknown id (104) and a wrong type
  // each fail, and none of them leaves a file behind.
  EXPECT_NE(ReleaseResourceToFile(nullptr, MAKEINTRESOURCEW(103), target, L"CUSTOM"), 0u);
  EXPECT_NE(ReleaseResourceToFile(self_, nullptr, target, L"CUSTOM"), 0u);
  EXPECT_NE(ReleaseResourceToFile(self_, MAKEINTRESOURCEW(103), L"", L"CUSTOM"), 0u);
  EXPECT_NE(ReleaseResourceToFile(self_, MAKEINTRESOURCEW(103), target, nullptr), 0u);
  EXPECT_NE(ReleaseResourceToFile(self_, MAKEINTRESOURCEW(104), target, L"CUSTOM"), 0u);
  EXPECT_NE(ReleaseResourceToFile(self_, MAKEINTRESOURCEW(103), target, L"OTHER"), 0u);
  EXPECT_FALSE(FileExists(target));
}

TEST_F(ReleaseResource, TargetHeldWithoutReadSharingGivesSharingViolation) {
  const std::wstring target = (dir_ / L"held.dll").wstring();
  // Share mode 0 denies every other open of the file while this handle lives.
  HANDLE held = ::CreateFileW(target.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  EXPECT_EQ(ReleaseResourceToFile(self_, MAKEINTRESOURCEW(103), target, L"CUSTOM"),
            static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  ::CloseHandle(held);
}

TEST(ModuleVersion, ReadsOwnVersionResource) { EXPECT_EQ(GetModuleVersion(), "3.0.2.11"); }

// The token's answer decides; a token that cannot be read counts as elevated, so that no
// elevated guard is switched off by a failure to read it.
TEST(ProcessAndSystem, ElevationFailsClosed) {
  const struct {
    const char* name;
    BOOL read;
    DWORD is_elevated;
    bool expected;
  } cases[] = {
      {"elevated", TRUE, 1, true},
      {"not elevated", TRUE, 0, false},
      {"token unreadable", FALSE, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The override replaces the token read for one loop pass only, because it ends with read. A
    // failed read sets the last error the way the system call would.
    auto read = ElevationSeams::ReadTokenElevation().Override([&](TOKEN_ELEVATION* elevation) {
      elevation->TokenIsElevated = c.is_elevated;
      if (!c.read) ::SetLastError(ERROR_ACCESS_DENIED);
      return c.read;
    });
    EXPECT_EQ(IsProcessElevated(), c.expected);
  }
}

TEST(ProcessAndSystem, ElevationVersionAndServices) {
  EXPECT_TRUE(IsProcessElevated());  // every process under Wine is an elevated administrator
  EXPECT_FALSE(IsWindows7());        // the test prefix reports Windows 10
  EXPECT_FALSE(StopAndDeleteVtService());
}

// PrivilegeEnabled reports whether the named privilege is enabled in this process's token. result
// starts at FALSE, so a PrivilegeCheck that sets nothing gives false.
bool PrivilegeEnabled(const wchar_t* name) {
  HANDLE token = nullptr;
  ::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token);
  LUID luid;
  ::LookupPrivilegeValueW(nullptr, name, &luid);
  // One entry with PRIVILEGE_SET_ALL_NECESSARY means the check passes only when that single
  // privilege is enabled.
  PRIVILEGE_SET set = {1, PRIVILEGE_SET_ALL_NECESSARY, {{luid, 0}}};
  BOOL result = FALSE;
  ::PrivilegeCheck(token, &set, &result);
  ::CloseHandle(token);
  return result != FALSE;
}

TEST(ProcessAndSystem, ScopedPrivilegeDisablesOnScopeEnd) {
  {
    // The privilege is enabled before the guard is made. The check after the block shows the
    // guard's end disables it anyway.
    SetPrivilege(true, L"SeDebugPrivilege");
    ScopedPrivilege guard(L"SeDebugPrivilege");
    EXPECT_TRUE(PrivilegeEnabled(L"SeDebugPrivilege"));
  }
  EXPECT_FALSE(PrivilegeEnabled(L"SeDebugPrivilege"));
  // An unknown privilege name neither throws nor fails the test.
  SetPrivilege(true, L"NoSuchPrivilege");  // silently ignored
}

TEST(Clipboard, ExceptionCarriesMessageAndCode) {
  try {
    throw base::clipboard::ClipboardException("OpenClipboard fail", 5);
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "OpenClipboard fail");
    // The exception is caught as std::exception, and the cast gets back the code given at
    // construction.
    EXPECT_EQ(dynamic_cast<const base::clipboard::ClipboardException&>(e).error_code(), 5u);
  }
}

}  // namespace
