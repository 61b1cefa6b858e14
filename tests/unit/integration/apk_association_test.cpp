// The ".apk" association under both roots, the shell notification and the open command.
#include "integration/apk_association.h"

#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include "base/scoped_handle.h"
#include "integration_fixture.h"

namespace {

constexpr wchar_t kCommandKey[] = L"Software\\Classes\\Corvane.apk\\shell\\open\\command";
constexpr wchar_t kVerbCommandKey[] = L"Software\\Classes\\Corvane.apk\\shell\\\u4f7f\u7528PelkrowPavoro\u6253\u5f00\\command";

class ApkAssociation : public ::testing::Test {
 protected:
  std::wstring Read(HKEY root, const std::wstring& key) { return RegGetString(root, key, L"", L"<absent>"); }

  test::ProductEnvironment env_;
  int notifications_ = 0;
  base::Seam<std::function<void()>>::ScopedOverride notify_ =
      g_association_changed_notify.Override([this] { ++notifications_; });
};

// Without client type 0 or 2 nothing is written at all.
TEST_F(ApkAssociation, OtherClientTypesWriteNothing) {
  EXPECT_FALSE(RegisterApkAssociation());  // no "ClientType"
  env_.SetClientTypeValue(4);
  EXPECT_FALSE(RegisterApkAssociation());
  for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
    EXPECT_EQ(Read(root, L"Software\\Classes\\.apk"), L"<absent>");
    EXPECT_EQ(Read(root, kCommandKey), L"<absent>");
  }
  EXPECT_EQ(notifications_, 0);
}

// Both roots get the ProgID, icon and both commands; the shell hears once, and only on a change.
TEST_F(ApkAssociation, WritesBothRootsAndNotifiesOnlyOnAChange) {
  env_.SetClientTypeValue(0);
  ASSERT_TRUE(RegisterApkAssociation());
  EXPECT_EQ(notifications_, 1);
  const std::wstring command = L"\"" + env_.Launcher() +
                               L"\" --from \"13\" --launch-proc-name \"CorvaneStore.exe\" --local-install \"%1\" ";
  for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
    EXPECT_EQ(Read(root, L"Software\\Classes\\.apk"), kApkProgId);
    EXPECT_EQ(Read(root, L"Software\\Classes\\Corvane.apk\\DefaultIcon"), env_.AppDir() + L"\\apk.ico");
    EXPECT_EQ(Read(root, kCommandKey), command);
    EXPECT_EQ(Read(root, kVerbCommandKey), command);
  }

  // Already ours under both roots: rewritten, but no notification.
  ASSERT_TRUE(RegisterApkAssociation());
  EXPECT_EQ(notifications_, 1);

  // Another program took ".apk" for the machine only: that root changes back, one notification.
  env_.SetClientTypeValue(2);
  RegSetString(HKEY_LOCAL_MACHINE, L"Software\\Classes\\.apk", L"", L"Other.apk");
  ASSERT_TRUE(RegisterApkAssociation());
  EXPECT_EQ(notifications_, 2);
  EXPECT_EQ(Read(HKEY_LOCAL_MACHINE, L"Software\\Classes\\.apk"), kApkProgId);
}

// The shell's split of the command gives the launcher (install folder with blanks) and the
// package path as single arguments.
TEST_F(ApkAssociation, OpenCommandKeepsPathsWithBlanksWhole) {
  std::wstring command = MakeApkOpenCommand();
  ASSERT_NE(env_.Launcher().find(L' '), std::wstring::npos);
  const std::wstring package = L"C:\\My Downloads\\a game.apk";
  command.replace(command.find(L"%1"), 2, package);
  int count = 0;
  base::ScopedLocalMemory memory;
  LPWSTR* argv = ::CommandLineToArgvW(command.c_str(), &count);
  memory.reset(reinterpret_cast<HLOCAL>(argv));
  ASSERT_EQ(count, 7);
  EXPECT_EQ(std::wstring(argv[0]), env_.Launcher());
  EXPECT_EQ(std::wstring(argv[5]), L"--local-install");
  EXPECT_EQ(std::wstring(argv[6]), package);
}

}  // namespace
