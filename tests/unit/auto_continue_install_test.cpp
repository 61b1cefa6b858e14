// The continue-install task: its file, its Run entry, its limits, its permissions and its reports.
#include "tool/auto_continue_install.h"

#include <gtest/gtest.h>

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <filesystem>

#include "base/entry_guard.h"
#include "base/registry.h"
#include "base/system_helpers.h"
#include "log/logger.h"
#include "product/multi_inst.h"
#include "recording_folders.h"
#include "registry_redirect.h"
#include "report_capture.h"
#include "scratch.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr wchar_t kProductKey[] = L"SOFTWARE\\Pelkrow\\Corvane";
constexpr wchar_t kRunKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

class ContinueTask : public ::testing::Test {
 protected:
  void SetUp() override {
    RegSetString(HKEY_LOCAL_MACHINE, kProductKey, L"CorvaneData", root_.wpath());
    RegSetString(HKEY_LOCAL_MACHINE, kProductKey, L"InstallPath", L"D:\\Apps\\Pelkrow\\Corvane");
    MultiInst::GetInstance().Init(L"Corvane");
  }
  fs::path Folder() const { return root_.path() / L"continue_install_task"; }
  fs::path File() const { return Folder() / L"task.json"; }
  std::vector<test::CapturedEvent> Events() const { return reports_.events("auto_continue_install"); }

  test::ScopedRegistryRedirect redirect_;
  test::ScratchDir root_{L"data"};
  test::ReportCapture reports_;
  // Wine keeps no lists: each entry reports the administrators' program folders' list unless a
  // test says otherwise.
  test::RecordingFolders folders_;
  // Wine makes every file the user's own: answer as Windows does for what this elevated
  // process created. Tests that plant files answer otherwise.
  base::Seam<base::EntryOwnerQuery>::ScopedOverride owner_ =
      base::g_entry_owner.Override([](HANDLE) { return std::optional<std::wstring>(L"S-1-5-32-544"); });
};

TEST_F(ContinueTask, SaveWritesSortedCompactJsonAndReadsBack) {
  SaveContinueInstallTaskInfo({2, R"({"app_id":"com.example.app"})", "", 0});
  EXPECT_EQ(test::ReadFileBytes(File()),
            R"({"count":2,"display_name":"","installer_param":"{\"app_id\":\"com.example.app\"}","timestamp":0})");
  const auto task = TryGetContinueInstallTaskInfo();
  ASSERT_TRUE(task.has_value());
  EXPECT_EQ(task->count, 2);
  EXPECT_EQ(task->installer_param, R"({"app_id":"com.example.app"})");

  const auto events = Events();
  ASSERT_EQ(events.size(), 2u);
  const std::map<std::string, std::string> saved = {
      {"action", "2"}, {"proc_name", "auto_continue_install_test"}, {"result", "1"},
      {"from_source", R"({"app_id":"com.example.app"})"}, {"count", "2"}, {"pkgname", "com.example.app"},
      {"extra_code", "0"}};
  EXPECT_EQ(events[0].params, saved);
  EXPECT_EQ(events[1].params.at("action"), "3");
  EXPECT_EQ(events[1].params.at("result"), "1");
}

TEST_F(ContinueTask, SaveLimitAndMissingDataRoot) {
  SaveContinueInstallTaskInfo({3, "{}", "", 0});
  EXPECT_FALSE(fs::exists(File()));
  ASSERT_EQ(Events().size(), 1u);
  EXPECT_EQ(Events()[0].params.at("result"), "3");  // refused by the limit, not "saved"
  EXPECT_EQ(Events()[0].params.at("pkgname"), "");   // no app id in the text

  // A data root that cannot be created: under a file.
  test::WriteFileBytes(root_ / L"file", "x");
  RegSetString(HKEY_LOCAL_MACHINE, kProductKey, L"CorvaneData", (root_ / L"file" / L"sub").wstring());
  SaveContinueInstallTaskInfo({1, "{}", "", 0});
  ASSERT_EQ(Events().size(), 2u);
  EXPECT_EQ(Events()[1].params.at("action"), "2");
  EXPECT_EQ(Events()[1].params.at("result"), "2");
}

// A folder that cannot be made is reported as a failure (result 0); a task file that does not
// open is only logged, with its path and then the system's error code. The only test here that
// starts the process's logger.
TEST_F(ContinueTask, FolderFailureIsReportedAndFileFailureLogged) {
  test::ScratchDir temp(L"log");
  {
    test::ScopedTempEnv env(temp.wpath());
    Logger::GetInstance().Init("corvane_install", std::ios_base::app);
  }
  test::WriteFileBytes(Folder(), "a file where the folder belongs");
  SaveContinueInstallTaskInfo({1, "{}", "", 0});
  ASSERT_EQ(Events().size(), 1u);
  EXPECT_EQ(Events()[0].params.at("action"), "2");
  EXPECT_EQ(Events()[0].params.at("result"), "0");

  fs::remove(Folder());
  fs::create_directories(File() / L"busy");  // a non-empty folder where the file belongs
  SaveContinueInstallTaskInfo({1, "{}", "", 0});
  Logger::GetInstance().Uninit();
  EXPECT_EQ(Events().size(), 1u);
  const std::string log = test::ReadFileBytes(temp.path() / L"Pelkrow" / L"Corvane" / L"corvane_install.log");
  const std::string line = "[SaveContinueInstallTaskInfo]: file save fail " + WideToUtf8(File().wstring()) + "\n";
  const size_t at = log.find(line);
  ASSERT_NE(at, std::string::npos) << log;
  EXPECT_NE(log.find("[SaveContinueInstallTaskInfo]: task file open error ", at + line.size()), std::string::npos) << log;
}

// The task is read only from entries the system or the administrators own.
TEST_F(ContinueTask, TaskOfAnUntrustedOwnerIsNotRead) {
  SaveContinueInstallTaskInfo({1, R"({"app_id":"a"})", "", 0});
  struct Case {
    std::optional<std::wstring> owner;
    bool read;
  };
  const Case cases[] = {{L"S-1-5-18", true},
                        {L"S-1-5-32-544", true},
                        {L"S-1-5-21-1004336348-1177238915-682003330-1001", false},
                        {L"S-1-5-32-545", false},
                        {std::nullopt, false}};
  for (const Case& c : cases) {
    auto owner = base::g_entry_owner.Override([&c](HANDLE) { return c.owner; });
    EXPECT_EQ(TryGetContinueInstallTaskInfo().has_value(), c.read) << WideToUtf8(c.owner.value_or(L"none"));
  }
}

// Owned by the administrators is not enough: a task folder or file that others may change (a
// file an administrator made and gave users write to, a folder users may add files to) is not
// read.
TEST_F(ContinueTask, TaskOthersMayChangeIsNotRead) {
  SaveContinueInstallTaskInfo({1, R"({"app_id":"a"})", "", 0});
  using Entries = std::optional<std::vector<base::AccessEntry>>;
  const Entries users_write{{{test::kAdmins, FILE_ALL_ACCESS, false},
                             {test::kUsers, FILE_GENERIC_READ | FILE_GENERIC_WRITE, false}}};
  const Entries user_deletes{{{test::kAdmins, FILE_ALL_ACCESS, false}, {test::kSomeUser, DELETE, false}}};
  const Entries users_add{{{test::kAdmins, FILE_ALL_ACCESS, false}, {test::kUsers, 0x1200a9 | FILE_ADD_FILE, false}}};
  const struct {
    const char* what;
    fs::path at;
    Entries entries;
    bool read;
  } cases[] = {
      {"the administrators' file", File(), test::ProgramFilesEntries(), true},
      {"users may write the file", File(), users_write, false},
      {"a user may delete the file", File(), user_deletes, false},
      {"the file has no list", File(), std::nullopt, false},
      {"the administrators' folder", Folder(), test::ProgramFilesEntries(), true},
      {"users may add files to the folder", Folder(), users_add, false},
      {"the folder has no list", Folder(), std::nullopt, false},
  };
  for (const auto& c : cases) {
    folders_.entries.clear();
    folders_.entries[test::Key(c.at.wstring())] = c.entries;
    EXPECT_EQ(TryGetContinueInstallTaskInfo().has_value(), c.read) << c.what;
  }
}

// A junction or link in place of the folder or the file is neither read, written through,
// nor removed through. Wine makes no working links, so the entry's facts say "link".
TEST_F(ContinueTask, LinksAreNeitherReadNorFollowed) {
  SaveContinueInstallTaskInfo({1, R"({"app_id":"a"})", "", 0});
  const std::string saved = test::ReadFileBytes(File());
  {
    auto facts = base::g_entry_facts.Override([](HANDLE entry) -> std::optional<base::EntryFacts> {
      BY_HANDLE_FILE_INFORMATION info = {};
      if (!::GetFileInformationByHandle(entry, &info)) return std::nullopt;
      return base::EntryFacts{info.dwFileAttributes | FILE_ATTRIBUTE_REPARSE_POINT, info.nNumberOfLinks};
    });
    EXPECT_FALSE(TryGetContinueInstallTaskInfo().has_value());
    SaveContinueInstallTaskInfo({2, R"({"app_id":"b"})", "", 0});
    RemoveContinueInstallTask("{}", 1, 0);
  }
  EXPECT_EQ(test::ReadFileBytes(File()), saved);
  const auto events = Events();
  ASSERT_EQ(events.size(), 2u);  // the first save, then the refused one
  EXPECT_EQ(events[1].params.at("result"), "0");

  // A task file that is a second name of another file (a hard link) is not read, and saving
  // replaces the name instead of writing into the other file.
  test::ScratchDir elsewhere(L"victim");
  const fs::path victim = elsewhere / L"victim.txt";
  test::WriteFileBytes(victim, R"({"count":1,"display_name":"","installer_param":"{}","timestamp":0})");
  fs::remove(File());
  ASSERT_TRUE(::CreateHardLinkW(File().c_str(), victim.c_str(), nullptr));
  EXPECT_FALSE(TryGetContinueInstallTaskInfo().has_value());
  SaveContinueInstallTaskInfo({2, R"({"app_id":"b"})", "", 0});
  EXPECT_EQ(test::ReadFileBytes(victim), R"({"count":1,"display_name":"","installer_param":"{}","timestamp":0})");
  ASSERT_TRUE(TryGetContinueInstallTaskInfo().has_value());
}

TEST_F(ContinueTask, IncompleteOrBrokenFilesAreNotRead) {
  fs::create_directories(Folder());
  const char* files[] = {
      R"({"count":1,"installer_param":"{}","display_name":""})",                    // no timestamp
      R"({"count":"1","installer_param":"{}","display_name":"","timestamp":0})",    // count as text
      R"({"count":1,"installer_param":{},"display_name":"","timestamp":0})",        // param not a text
      R"({"count":1,"installer_param":"{}","display_name":"","timestamp":-1})",     // negative timestamp
      "not json",
  };
  for (const char* text : files) {
    test::WriteFileBytes(File(), text);
    EXPECT_FALSE(TryGetContinueInstallTaskInfo().has_value()) << text;
  }
  fs::remove(File());
  EXPECT_FALSE(TryGetContinueInstallTaskInfo().has_value());
  EXPECT_TRUE(Events().empty());
}

TEST_F(ContinueTask, RemoveDeletesRunEntryAndFile) {
  ASSERT_TRUE(SetAutoContinueLauncher());
  EXPECT_EQ(RegGetString(HKEY_CURRENT_USER, kRunKey, L"CorvaneInstaller", L""),
            L"\"D:\\Apps\\Pelkrow\\Corvane\\Application\\CorvaneLauncher.exe\" --auto-continue-install \"1\" "
            L"--from \"9\" --launch-proc-name \"CorvaneInstaller.exe\" ");
  SaveContinueInstallTaskInfo({1, R"({"app_id":"a"})", "", 0});
  RemoveContinueInstallTask(R"({"app_id":"a"})", 1, 7);
  EXPECT_FALSE(fs::exists(File()));
  EXPECT_EQ(RegGetString(HKEY_CURRENT_USER, kRunKey, L"CorvaneInstaller", L"absent"), L"absent");
  ASSERT_EQ(Events().size(), 2u);
  EXPECT_EQ(Events()[1].params.at("action"), "1");
  EXPECT_EQ(Events()[1].params.at("result"), "0");
  EXPECT_EQ(Events()[1].params.at("extra_code"), "7");

  // Nothing left to remove: no report.
  RemoveContinueInstallTask("{}", 1, 0);
  EXPECT_EQ(Events().size(), 2u);
}

// Only the system and administrators may change the task; users may read it. Wine neither
// keeps nor enforces file DACLs, so the descriptor the task is created with is checked.
TEST_F(ContinueTask, FolderAndFileOnlyAdministratorsCanChange) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(ContinueInstallTaskSddl(), SDDL_REVISION_1,
                                                                     &descriptor, nullptr));
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  ASSERT_TRUE(::GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted));
  ASSERT_TRUE(present && dacl);
  BYTE admins[SECURITY_MAX_SID_SIZE], system[SECURITY_MAX_SID_SIZE], users[SECURITY_MAX_SID_SIZE];
  for (auto [type, sid] : {std::pair{WinBuiltinAdministratorsSid, admins}, std::pair{WinLocalSystemSid, system},
                           std::pair{WinBuiltinUsersSid, users}}) {
    DWORD size = SECURITY_MAX_SID_SIZE;
    ASSERT_TRUE(::CreateWellKnownSid(type, nullptr, sid, &size));
  }
  constexpr DWORD kChanges = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA | FILE_WRITE_ATTRIBUTES |
                             FILE_DELETE_CHILD | WRITE_DAC | WRITE_OWNER | DELETE | GENERIC_WRITE | GENERIC_ALL;
  bool users_read = false;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    ACE_HEADER* header = nullptr;
    ASSERT_TRUE(::GetAce(dacl, i, reinterpret_cast<void**>(&header)));
    ASSERT_EQ(header->AceType, ACCESS_ALLOWED_ACE_TYPE);
    EXPECT_EQ(header->AceFlags & (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE), OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE);
    auto* ace = reinterpret_cast<ACCESS_ALLOWED_ACE*>(header);
    const PSID sid = &ace->SidStart;
    if (ace->Mask & kChanges) {
      EXPECT_TRUE(::EqualSid(sid, admins) || ::EqualSid(sid, system)) << i;
    }
    if (::EqualSid(sid, users)) users_read = (ace->Mask & GENERIC_READ) != 0;
  }
  EXPECT_TRUE(users_read);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ::GetSecurityDescriptorControl(descriptor, &control, &revision);
  EXPECT_TRUE(control & SE_DACL_PROTECTED);  // nothing inherited from a parent the user may own
  ::LocalFree(descriptor);

  // A file planted beforehand is replaced, not reused.
  fs::create_directories(Folder());
  test::WriteFileBytes(File(), "planted");
  SaveContinueInstallTaskInfo({1, "{}", "", 0});
  EXPECT_EQ(test::ReadFileBytes(File()), R"({"count":1,"display_name":"","installer_param":"{}","timestamp":0})");
}

}  // namespace

// The task's folder is made with its rights, or used only when the administrators or the
// system own it: one a user made beforehand is refused, its rights left alone, and no task written.
TEST_F(ContinueTask, FolderOfAnotherOwnerIsNeverTakenOver) {
  {
    test::RecordingFolders folders;
    SaveContinueInstallTaskInfo({1, "{}", "", 0});
    EXPECT_EQ(folders.MadeWith(Folder().wstring()), test::kProgramFiles);
  }
  fs::remove_all(Folder());
  fs::create_directories(Folder());
  test::RecordingFolders folders;
  folders.owners[test::Key(Folder().wstring())] = test::kSomeUser;
  reports_.Clear();
  SaveContinueInstallTaskInfo({1, "{}", "", 0});
  EXPECT_FALSE(fs::exists(File()));
  const auto events = Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].params.at("result"), "0");
}
