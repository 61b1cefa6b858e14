// The uninstall entries of the full product and of the engine, and the URL protocol with them.
#include "integration/uninstall_entry.h"

#include <windows.h>

#include <gtest/gtest.h>

#include "base/command_line.h"
#include "integration/store_programs.h"
#include "integration_fixture.h"

namespace {

std::wstring EntryValue(const wchar_t* entry, const wchar_t* value) {
  return RegGetString(HKEY_LOCAL_MACHINE, std::wstring(kUninstallRoot) + L"\\" + entry, value, L"<absent>");
}

// Each variant writes its own key with its own option; the other variant's key stays.
TEST(UninstallEntry, WritesEachVariantIntoItsOwnKey) {
  test::ProductEnvironment env;
  const std::wstring uninstaller = env.AppDir() + L"\\Uninstall.exe";
  WriteUninstallEntry(L"5.1.0.1", true);
  WriteUninstallEntry(L"5.1.0.2", false);
  WriteUninstallEntry(L"5.1.0.3", false);  // a second run rewrites, no second entry

  EXPECT_EQ(EntryValue(L"Corvane", L"DisplayName"), L"PelkrowPavoro");
  EXPECT_EQ(EntryValue(L"Corvane", L"DisplayVersion"), L"5.1.0.3");
  EXPECT_EQ(EntryValue(L"Corvane", L"DisplayIcon"), uninstaller);
  EXPECT_EQ(EntryValue(L"Corvane", L"Publisher"), kUninstallPublisher);
  EXPECT_EQ(EntryValue(L"Corvane", L"UninstallString"), L"\"" + uninstaller + L"\" --oem-uninstall=0 --uninstall-entry=2");

  EXPECT_EQ(EntryValue(L"Corvane-ms", L"DisplayName"), L"PelkrowPavoro-\u79fb\u52a8\u5e94\u7528\u5f15\u64ce");
  EXPECT_EQ(EntryValue(L"Corvane-ms", L"DisplayVersion"), L"5.1.0.1");
  EXPECT_EQ(EntryValue(L"Corvane-ms", L"UninstallString"), L"\"" + uninstaller + L"\" --oem-uninstall=0 --uninstall-entry=1");

  EXPECT_EQ(RegGetString(HKEY_LOCAL_MACHINE, L"Software\\Classes\\Corvane\\shell\\open\\command", L"", L"<absent>"),
            L"\"" + env.Launcher() + L"\" \"%1\"");
}

// A version the repair took from the command line reaches the machine's list only as a dotted
// version: other text leaves the earlier one (a failed write), and the other values are written.
TEST(UninstallEntry, KeepsAnEarlierVersionOverTextThatIsNone) {
  test::ProductEnvironment env;
  WriteUninstallEntry(L"5.1.0.3", false);
  int round = 0;
  for (const std::wstring& bad : {std::wstring(L""), std::wstring(L"5.1.0.4\r\nInjected"), std::wstring(L"5.1.0.4.9"),
                                  std::wstring(L"v5.1"), std::wstring(300, L'7')}) {
    const std::wstring publisher = L"Publisher " + std::to_wstring(++round);
    EXPECT_FALSE(WriteUninstallRegistry(L"Corvane", L"cmd", L"icon", L"name", bad, publisher));
    EXPECT_EQ(EntryValue(L"Corvane", L"DisplayVersion"), L"5.1.0.3");
    EXPECT_EQ(EntryValue(L"Corvane", L"Publisher"), publisher);
  }
  EXPECT_TRUE(WriteUninstallRegistry(L"Corvane", L"cmd", L"icon", L"name", L"5.1.0.4", L"p"));
  EXPECT_EQ(EntryValue(L"Corvane", L"DisplayVersion"), L"5.1.0.4");
}

// The set-up program's options, in the order the command line carries them.
TEST(StorePrograms, SetupOptionsFollowTheConfiguration) {
  const struct {
    bool auto_start, main, engine;
    const wchar_t* line;
  } cases[] = {
      {true, true, false, L"--install \"1\" --no-create-desktop-link \"1\" --no-create-start-menu-link \"1\" "},
      {false, false, true,
       L"--install \"1\" --no-create-desktop-link \"1\" --no-create-service \"\" --no-create-start-menu-link \"1\" "},
      {false, true, true,
       L"--install \"1\" --install-engine \"1\" --no-create-desktop-link \"1\" --no-create-service \"\" "
       L"--no-create-start-menu-link \"1\" "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BuildCommandLine(store_programs::SetupOptions(c.auto_start, c.main, c.engine)), c.line);
  }
}

}  // namespace
