// Path rules of the product folders, temporary folders and the shell-folder cache.
#include "product/folders.h"

#include <gtest/gtest.h>

#include <windows.h>
#include <shlobj.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/admin_folder.h"
#include "base/held_chain.h"
#include "base/process.h"
#include "base/special_folders.h"
#include "base/system_helpers.h"
#include "base/user_rights.h"
#include "log/logger.h"
#include "helper_process.h"
#include "recording_folders.h"
#include "scratch.h"

namespace {

TEST(ProductRootDir, DropsVersionThenApplicationFolder) {
  const std::pair<std::wstring, std::wstring> cases[] = {
      {L"D:\\Games\\Corvane\\Application\\3.1.2.4", L"D:\\Games\\Corvane"},
      {L"D:\\Games\\Corvane\\3.1.2.4", L"D:\\Games\\Corvane"},
      {L"D:\\Games\\Corvane", L"D:\\Games\\Corvane"},
      {L"d:\\games\\corvane\\APPLICATION", L"d:\\games\\corvane"},
      {L"D:\\x\\1.2.3.4beta", L"D:\\x"},
      {L"D:\\x\\1.2.3", L"D:\\x\\1.2.3"},
      {L"D:/x/Application/1.0.0.0", L"D:/x"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(GetProductRootDir(in), out) << in;
}

TEST(StripDevicePrefix, NormalisesAndStrips) {
  const std::pair<std::wstring, std::wstring> cases[] = {
      {L"\\\\?\\C:\\Games\\Corvane", L"C:\\Games\\Corvane"},
      {L"\\\\.\\C:\\Games\\Corvane", L"C:\\Games\\Corvane"},
      {L"C:\\Games\\.\\Corvane\\x\\..", L"C:\\Games\\Corvane\\"},
      {L"C:/Games/Corvane", L"C:\\Games\\Corvane"},
      {L"\\\\server\\share\\.\\x", L"\\\\server\\share\\x"},
      {L"", L""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(StripDevicePrefix(in), out) << in;
}

TEST(ReadSmallTextFile, ReadsAtMost31BytesUpToNul) {
  test::ScratchDir dir(L"small");
  test::WriteFileBytes(dir / L"long", std::string(100, 'v'));
  EXPECT_EQ(ReadSmallTextFile((dir / L"long").wstring()), std::wstring(31, L'v'));
  test::WriteFileBytes(dir / L"nul", std::string("\0abc", 4));
  EXPECT_EQ(ReadSmallTextFile((dir / L"nul").wstring()), L"");
  test::WriteFileBytes(dir / L"ver", "3.0.1.2\r\n");
  EXPECT_EQ(ReadSmallTextFile((dir / L"ver").wstring()), L"3.0.1.2\n");
  test::WriteFileBytes(dir / L"utf8", "v\xC3\xA9");
  EXPECT_EQ(ReadSmallTextFile((dir / L"utf8").wstring()), L"v\u00e9");
  EXPECT_EQ(ReadSmallTextFile((dir / L"missing").wstring()), L"");
}

// The box's version file lies in a folder an earlier install may have left to others: read only
// when no level on its way is a link (a pipe's server or another file could answer otherwise)
// and, elevated, only from a folder the folder rule trusts for its contents. Not elevated, a
// folder others may change is still read: the text is only shown.
TEST(ReadSmallTextFile, OnlyThroughPlainLevelsAndElevatedOnlyFromATrustedFolder) {
  test::ScratchDir dir(L"small-judged");
  const std::filesystem::path folder = dir / L"Application" / L"CorvaneBox";
  std::filesystem::create_directories(folder);
  test::WriteFileBytes(folder / L"VERSION", "5.0.1.2");
  const std::wstring path = (folder / L"VERSION").wstring();

  for (const std::filesystem::path& link : {folder, folder.parent_path(), folder / L"VERSION"}) {
    test::RecordingFolders folders;
    auto marked = base::g_link_attributes.Override([&](const std::wstring& at, DWORD reported) {
      return std::filesystem::path(at).lexically_normal() == link ? reported | FILE_ATTRIBUTE_REPARSE_POINT : reported;
    });
    EXPECT_EQ(ReadSmallTextFile(path), L"") << "a link at " << link.string();
  }

  for (const bool elevated : {true, false}) {
    for (const auto& c : test::ContentsFolderCases()) {
      SCOPED_TRACE(std::string(c.what) + (elevated ? ", elevated" : ", not elevated"));
      test::RecordingFolders folders;
      folders.elevated = elevated;
      c.ReportAt(folders, folder.wstring());
      EXPECT_EQ(ReadSmallTextFile(path), c.trusted || !elevated ? L"5.0.1.2" : L"");
    }
  }
}

// Elevated, the version file is read through the judged levels however its path spells them:
// the walk takes the levels an open of the path reaches, and the file is read when the walk
// held them all.
TEST(ReadSmallTextFile, ElevatedReadsEverySpellingOfItsFolder) {
  test::ScratchDir dir(L"small-spelled");
  const std::filesystem::path folder = dir / L"Application" / L"CorvaneBox";
  std::filesystem::create_directories(folder);
  test::WriteFileBytes(folder / L"VERSION", "5.0.1.2");
  test::RecordingFolders folders;
  ASSERT_TRUE(folders.elevated);
  for (const std::wstring& path :
       {(folder / L"VERSION").wstring(), dir.wpath() + L"\\Application\\.\\CorvaneBox\\VERSION",
        dir.wpath() + L"\\missing\\..\\Application\\CorvaneBox\\VERSION"}) {
    EXPECT_EQ(ReadSmallTextFile(path), L"5.0.1.2") << WideToUtf8(path);
  }
  // A folder that is not there is still not read.
  EXPECT_EQ(ReadSmallTextFile(dir.wpath() + L"\\Application\\.\\missing\\VERSION"), L"");
}

TEST(TempFolders, CreatedOnRequest) {
  test::ScratchDir dir(L"temp");
  test::ScopedTempEnv temp(dir.wpath() + L"\\");
  EXPECT_EQ(GetTempMakerDir(false), dir.path() / L"Pelkrow");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / L"Pelkrow"));

  const std::wstring root = GetTempSubDir(kTempRoot);
  EXPECT_EQ(root, (dir.path() / L"Pelkrow" / L"Corvane").wstring() + L"\\");
  EXPECT_TRUE(std::filesystem::is_directory(root));
  const std::wstring tips = GetTempSubDir(kTempResourcesTips);
  EXPECT_EQ(tips, root + L"resources\\tips");
  EXPECT_TRUE(std::filesystem::is_directory(tips));
  EXPECT_EQ(GetTempSubDir(kTempInstallResources), root + L"install-resources");
}

// Elevated (as every process under Wine is), the temp folders and the log are made with the
// user's rights, and a chain refused on the way (a link, reported through the seam; no user's
// rights) gives no path and no log file: nothing is then done there by name.
TEST(TempFolders, MadeWithTheUsersRightsAndNoPathThroughARefusedChain) {
  std::vector<std::string> entered;
  auto record = base::UserRightsSeams::Entered().Override([&](const char* place, DWORD rid) {
    entered.push_back(place);
    EXPECT_EQ(rid, static_cast<DWORD>(SECURITY_MANDATORY_MEDIUM_RID)) << place;
  });
  struct Case {
    const char* what;
    const wchar_t* link;  // the level marked as a link, below the temp folder
    bool token_refused;
    bool log_refused;  // the log lies in the product's folder, above the asked one
  };
  const Case cases[] = {
      {"made", nullptr, false, false},
      {"link at the maker's folder", L"Pelkrow", false, true},
      {"link at the product's folder", L"Pelkrow\\Corvane", false, true},
      {"link at the asked folder", L"Pelkrow\\Corvane\\install-resources", false, false},
      {"no user's rights", nullptr, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::ScratchDir dir(L"temprights");
    test::ScopedTempEnv temp(dir.wpath() + L"\\");
    if (c.link) std::filesystem::create_directories(dir.path() / c.link);
    auto link = base::g_link_attributes.Override([&](const std::wstring& path, DWORD reported) {
      return c.link && std::filesystem::path(path).lexically_normal() == dir.path() / c.link
                 ? reported | FILE_ATTRIBUTE_REPARSE_POINT
                 : reported;
    });
    std::optional<base::Seam<std::function<base::UserRightsToken(DWORD*)>>::ScopedOverride> token;
    if (c.token_refused) {
      token.emplace(base::UserRightsSeams::Token().Override([](DWORD* error) {
        *error = ERROR_PRIVILEGE_NOT_HELD;
        return base::UserRightsToken{};
      }));
    }
    entered.clear();
    const bool refused = c.link || c.token_refused;
    const std::wstring folder = GetTempSubDir(kTempInstallResources);
    EXPECT_EQ(folder.empty(), refused) << std::filesystem::path(folder).string();
    if (!refused) {
      EXPECT_TRUE(std::filesystem::is_directory(folder));
    }
    if (c.token_refused) {
      EXPECT_FALSE(std::filesystem::exists(dir.path() / L"Pelkrow"));
    }

    Logger logger;
    StartProductLog(logger, "rights", std::ios_base::app);
    logger.Log("a line", LogSourceLocation{}, 1u);
    logger.Uninit();
    const std::filesystem::path log = dir.path() / L"Pelkrow" / L"Corvane" / L"rights.log";
    EXPECT_EQ(std::filesystem::exists(log), !c.log_refused);
    if (!c.log_refused) {
      EXPECT_NE(test::ReadFileBytes(log).find("a line"), std::string::npos);
    }
    if (!c.token_refused) {
      EXPECT_EQ(entered, (std::vector<std::string>{"temp folders", "log file"}));
    }
  }
}

// The start's temp clean-up works in the temp the user's environment names, which may be another
// user's: with the user's rights (the places test sees the scope taken), and without them not at
// all, rather than as administrator.
TEST(TempFolders, CleanUpWithoutTheUsersRightsLeavesTheTempAlone) {
  test::ScratchDir dir(L"tempclean");
  test::ScopedTempEnv temp(dir.wpath() + L"\\");
  const std::filesystem::path product = dir.path() / L"Pelkrow" / L"Corvane";
  const std::wstring hex = L"0123456789abcdef0123456789abcdef";
  const std::filesystem::path update = product / L"install_update" / (hex + L"." + hex);
  std::filesystem::create_directories(product / L"install-resources");
  std::filesystem::create_directories(update);
  base::FolderSecurityOps ops = base::FolderSecurityOps::System();
  ops.elevated = [] { return false; };  // the program data's part is not the user's
  auto temp_only = base::g_folder_security.Override(ops);
  {
    auto refused = base::UserRightsSeams::Token().Override([](DWORD* error) {
      *error = ERROR_PRIVILEGE_NOT_HELD;
      return base::UserRightsToken{};
    });
    RemoveTempInstallResources();
    RemoveRunLeftovers();
    EXPECT_TRUE(std::filesystem::exists(product / L"install-resources"));
    EXPECT_TRUE(std::filesystem::exists(update));
  }
  RemoveTempInstallResources();
  RemoveRunLeftovers();
  EXPECT_FALSE(std::filesystem::exists(product / L"install-resources"));
  EXPECT_FALSE(std::filesystem::exists(update));
}

// An elevated child's temp folder is left by an earlier run whose process ended before a
// program that uses it as its TEMP: a member of the child's job still running, or a program a
// member started out of the job (the product a set-up starts at its end). The next start's
// clean-up leaves such a folder while that program runs and removes it once it has ended; a file
// naming members that are gone (an id now another process's, a program started before its
// supposed parent), a short file or none at all does not keep it.
TEST(RunLeftovers, AChildsTempFolderStaysWhileAProgramStartedWithItRuns) {
  test::ScratchDir scratch(L"childleft");
  test::ScopedTempEnv temp(scratch.wpath() + L"\\");
  test::RecordingFolders folders;
  folders.program_data = (scratch / L"ProgramData").wstring();
  const std::filesystem::path parent = scratch / L"ProgramData" / L"Pelkrow" / L"Corvane";
  std::filesystem::create_directories(parent);

  // A member that started a program out of its job and ended; the program runs on.
  const std::filesystem::path record = scratch / L"record.jsonl";
  test::NamedEvent ready, release;
  HANDLE starter = test::StartHelper(test::HelperExe(), L"--helper-record=\"" + record.wstring() +
                                                            L"\" --helper-start-breakaway --helper-ready=" +
                                                            ready.name() + L" --helper-wait=" + release.name());
  ASSERT_NE(starter, nullptr);
  FILETIME created, exited, kernel, user;
  ASSERT_TRUE(::GetProcessTimes(starter, &created, &exited, &kernel, &user));
  const uint64_t starter_created = (uint64_t{created.dwHighDateTime} << 32) | created.dwLowDateTime;
  const DWORD starter_pid = ::GetProcessId(starter);
  ASSERT_EQ(test::WaitAndClose(starter), 0u);
  ASSERT_TRUE(ready.Wait(60000));
  const auto records = test::ReadRecords(record);
  ASSERT_EQ(records.size(), 2u);
  const base::ScopedHandle program(
      ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, records[1]["pid"].get<DWORD>()));
  ASSERT_TRUE(program);
  ASSERT_TRUE(::GetProcessTimes(program.get(), &created, &exited, &kernel, &user));
  const uint64_t program_created = (uint64_t{created.dwHighDateTime} << 32) | created.dwLowDateTime;
  const DWORD program_pid = ::GetProcessId(program.get());
  ASSERT_GE(program_created, starter_created);

  // A program this process started, while this process stands for one that took the id of a
  // member gone long since: its programs were never the member's.
  HANDLE own_program = test::StartHelper(test::HelperExe(), L"--helper-wait=" + release.name());
  ASSERT_NE(own_program, nullptr);
  ASSERT_TRUE(::GetProcessTimes(::GetCurrentProcess(), &created, &exited, &kernel, &user));
  const uint64_t own_created = (uint64_t{created.dwHighDateTime} << 32) | created.dwLowDateTime;

  auto member = [](DWORD pid, uint64_t time) {
    std::string bytes(16, '\0');
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>((pid >> (8 * i)) & 0xFF);
    for (int i = 0; i < 8; ++i) bytes[8 + i] = static_cast<char>((time >> (8 * i)) & 0xFF);
    return bytes;
  };
  const struct {
    const char* what;
    std::string members;  // the job file's bytes; none when empty
    bool kept;
    bool unreadable = false;  // a folder stands where the job file is read: kept for good
  } cases[] = {
      {"its starter ended, the program out of the job runs", member(starter_pid, starter_created), true},
      {"a member still runs", member(0xFFFFFF00u, 1) + member(program_pid, program_created), true},
      {"the member's id is another process's now", member(program_pid, program_created + 1), false},
      {"the program started before its supposed parent", member(starter_pid, program_created + 1), false},
      {"the member's id is a running process's now, which started the program",
       member(::GetCurrentProcessId(), own_created - 1), false},
      {"a record cut short", member(program_pid, program_created).substr(0, 15), false},
      {"no job file", "", false},
      {"the job file cannot be opened", "", true, true},
  };
  std::vector<std::filesystem::path> made;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const std::filesystem::path folder =
        parent / (L"childtemp." + std::wstring(31, L'0') + L"0123456789abcdef"[i]);
    std::filesystem::create_directories(folder);
    test::WriteFileBytes(folder / L"unpacked.dll", "code");
    if (!cases[i].members.empty()) test::WriteFileBytes(folder / kChildJobMembersFile, cases[i].members);
    if (cases[i].unreadable) std::filesystem::create_directories(folder / kChildJobMembersFile);
    made.push_back(folder);
  }
  RemoveRunLeftovers();
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].what);
    EXPECT_EQ(std::filesystem::exists(made[i] / L"unpacked.dll"), cases[i].kept);
  }

  release.Set();
  ASSERT_EQ(::WaitForSingleObject(program.get(), 60000), static_cast<DWORD>(WAIT_OBJECT_0));
  ASSERT_EQ(test::WaitAndClose(own_program), 0u);
  RemoveRunLeftovers();
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].what);
    EXPECT_EQ(std::filesystem::exists(made[i]), cases[i].unreadable) << "after the program ended";
  }
}

TEST(SpecialFolders, CachesOnlyNonEmptyAnswersAndKeepsTheFirst) {
  const auto real = QueryFolderPath(CSIDL_APPDATA);
  ASSERT_TRUE(real);
  EXPECT_EQ(GetSpecialFolderPath(CSIDL_APPDATA), *real);
  EXPECT_FALSE(QueryFolderPath(0x7F));
  EXPECT_EQ(GetSpecialFolderPath(0x7F), L"");

  // A folder id the platform first cannot resolve, then does, then moves.
  constexpr int kCsidl = 0x7E;
  std::optional<std::wstring> answer;
  int asked = 0;
  const auto fake = FolderQuerySeam().Override([&](int) {
    ++asked;
    return answer;
  });
  EXPECT_EQ(GetSpecialFolderPath(kCsidl), L"");
  EXPECT_EQ(GetSpecialFolderPath(kCsidl), L"");
  answer = L"C:\\first";
  EXPECT_EQ(GetSpecialFolderPath(kCsidl), L"C:\\first");
  answer = L"C:\\moved";
  EXPECT_EQ(GetSpecialFolderPath(kCsidl), L"C:\\first");
  EXPECT_EQ(asked, 3);
}

}  // namespace
