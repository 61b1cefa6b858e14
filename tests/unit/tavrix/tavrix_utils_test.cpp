// The telemetry library's small services: UTF-8 check and repair, folder creation, the ini
// counters behind "A100" and "A88", and the SDK log file.
#include <windows.h>
#include <shlobj.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/special_folders.h"
#include "base/system_helpers.h"
#include "base/user_rights.h"
#include "report/storage.h"
#include "report/tavrix_config_store.h"
#include "report/utils/log/log.h"
#include "report/utils/seq_id_generator.h"
#include "report/utils/tavrixutils.h"
#include "scratch.h"

namespace {

using namespace tavrix;

// Lead bytes and their continuations; C0 and C1 start overlong forms and are refused.
TEST(TavrixUtf8, ValidatorTable) {
  const std::pair<std::string, bool> cases[] = {
      {"plain", true},         {"\xC3\xA9", true},        {"\xC0\x80", false},         {"\xC1\xBF", false},
      {"\xE0\xA0\x80", true},  {"\xE0\x9F\xBF", false},   {"\xED\x9F\xBF", true},      {"\xED\xA0\x80", false},
      {"\xF0\x90\x80\x80", true}, {"\xF0\x8F\x80\x80", false}, {"\xF4\x8F\xBF\xBF", true}, {"\xF4\x90\x80\x80", false},
      {"\xF5\x80\x80\x80", false}, {"\x80", false},       {"\xE4\xB8", false},         {"a\xC3", false},
  };
  for (const auto& [text, valid] : cases) {
    EXPECT_EQ(IsValidUtf8(text), valid) << testing::PrintToString(text);
  }
  size_t points = 0;
  ASSERT_TRUE(IsValidUtf8("a\xC3\xA9\xE4\xB8\xAD", &points));
  EXPECT_EQ(points, 3u);
}

// Invalid values are re-read in the ANSI code page; the result is always valid UTF-8.
TEST(TavrixUtf8, RepairNeverLetsInvalidBytesThrough) {
  EXPECT_EQ(ToValidUtf8(""), "");
  EXPECT_EQ(ToValidUtf8("caf\xC3\xA9"), "caf\xC3\xA9");
  for (const std::string bad : {"\xC0\x80", "\xED\xA0\x80", "x\xC1\xBF", "\xFF\xFE"}) {
    const std::string repaired = ToValidUtf8(bad);
    EXPECT_TRUE(IsValidUtf8(repaired)) << testing::PrintToString(bad);
    EXPECT_NE(repaired, bad);
    EXPECT_FALSE(repaired.empty());
    EXPECT_EQ(repaired.find('\0'), std::string::npos);  // C0 80 never becomes a hidden NUL
  }
  std::map<std::string, std::string> target{{"keep", "1"}, {"k", "old"}};
  MergeParams(target, {{"k", "\xC0\x80"}}, true);
  EXPECT_TRUE(IsValidUtf8(target["k"]));
  MergeParams(target, {{"k", "\xC0\x80"}}, false);
  EXPECT_EQ(target["k"], "\xC0\x80");
  EXPECT_EQ(target["keep"], "1");
}

TEST(TavrixFolders, CreateDirectoryTreeNormalisesAndRefusesRelativePaths) {
  test::ScratchDir scratch(L"tree");
  std::wstring root = scratch.wpath();
  for (auto& c : root) c = c == L'\\' ? L'/' : c;
  EXPECT_TRUE(CreateDirectoryTree(root + L"/a//b"));
  EXPECT_TRUE(std::filesystem::is_directory(scratch / L"a" / L"b"));
  EXPECT_FALSE(CreateDirectoryTree(L"a\\b"));
  EXPECT_FALSE(CreateDirectoryTree(L""));
  EXPECT_TRUE(CreateParentDirectory(scratch.wpath() + L"\\c\\d\\file.ini"));
  EXPECT_TRUE(std::filesystem::is_directory(scratch / L"c" / L"d"));
  const std::string log_id = NewLogId();
  EXPECT_EQ(log_id.size(), 36u);
  EXPECT_EQ(log_id.find_first_not_of("0123456789ABCDEF-"), std::string::npos);
}

// The app data folder is asked of the shell without its create flag, and no level of it is made
// without the user's rights: the user's shell folders may name any place, and an elevated
// process would make it there as administrator.
TEST(TavrixFolders, AppDataLevelsAreMadeOnlyWithTheUsersRights) {
  test::ScratchDir scratch(L"appdata");
  const std::wstring app_data = scratch.wpath() + L"\\roaming";
  std::vector<int> asked;
  auto query = FolderQuerySeam().Override([&](int csidl) {
    asked.push_back(csidl);
    return std::optional<std::wstring>(app_data);
  });
  auto source = AppDataDirSeam().Override([&] { return app_data; });
  auto elevated = base::UserRightsSeams::Elevated().Override([] { return true; });
  auto no_token = base::UserRightsSeams::Token().Override([](DWORD* error) {
    *error = ERROR_ACCESS_DENIED;
    return base::UserRightsToken{};
  });
  EXPECT_EQ(GetAppDataDir(), app_data);
  uint8_t id[16] = {};
  EXPECT_TRUE(VLMacID::CSeqIDGenerator().Generate(id));  // the device profile's folder
  EXPECT_EQ(GetStorageDbPath("", "KEY"), "lk_KEY_0e.db");
  EXPECT_FALSE(std::filesystem::exists(app_data));
  for (const int csidl : asked) EXPECT_EQ(csidl & CSIDL_FLAG_CREATE, 0) << csidl;

  // With the user's rights (here: not elevated) every missing level is made, app data included.
  auto not_elevated = base::UserRightsSeams::Elevated().Override([] { return false; });
  EXPECT_EQ(GetStorageDbPath("", "KEY"), WideToUtf8(app_data) + "\\Pelkrow\\tavrix\\lk_KEY_0e.db");
  EXPECT_TRUE(std::filesystem::is_directory(app_data + L"\\Pelkrow\\tavrix"));
}

// The ini paths wait for an app key; the counter then counts per program, once per report,
// under one lock so that concurrent reports never share a number.
TEST(TavrixIni, CountersFollowTheAppKeyAndNeverRepeat) {
  test::ScratchDir app_data(L"ini");
  auto seam = AppDataDirSeam().Override([&] { return app_data.wpath(); });
  StoredTavrixConfig().app_key.clear();
  EXPECT_EQ(GetTavrixIniPath(), L"");  // no key yet: nothing is fixed
  StoredTavrixConfig().app_key = "INITESTKEY000001";
  const std::wstring ini = GetTavrixIniPath();
  EXPECT_EQ(ini, app_data.wpath() + L"\\Pelkrow\\TavrixConfig\\INITESTKEY000001.ini");
  const std::wstring section = GetProcessFileName();
  ::WritePrivateProfileStringW(section.c_str(), L"logid", L"41", ini.c_str());
  ::WritePrivateProfileStringW(L"other.exe", L"logid", L"7", ini.c_str());
  EXPECT_EQ(NextLogSequence(), "42");
  EXPECT_EQ(ReadSeqTime(), "0");

  std::vector<std::string> seen(400);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) seen[t * 100 + i] = NextLogSequence();
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), 400u);
  IniCache::Instance().Flush();  // the transport's write-back between passes

  wchar_t value[64] = {};
  ::GetPrivateProfileStringW(section.c_str(), L"logid", L"", value, 64, ini.c_str());
  EXPECT_STREQ(value, L"442");
  ::GetPrivateProfileStringW(L"other.exe", L"logid", L"", value, 64, ini.c_str());
  EXPECT_STREQ(value, L"7");  // another program's counter is its own
  ::GetPrivateProfileStringW(L"seq_time", L"timestamp", L"", value, 64, GetDtIniPath().c_str());
  EXPECT_STREQ(value, L"0");  // written back from the cache
}

// The user's ini may hold any number: one at or past the largest 64-bit value (the parse holds
// a larger one there) counts again from 1 instead of overflowing, and is written back so.
TEST(TavrixIni, ACounterAtTheTopStartsAgainFromOne) {
  test::ScratchDir scratch(L"ini-top");
  const std::pair<const wchar_t*, const wchar_t*> cases[] = {
      {L"9223372036854775806", L"9223372036854775807"},
      {L"9223372036854775807", L"1"},
      {L"99999999999999999999999", L"1"},
      {L"-9223372036854775809", L"-9223372036854775807"},
  };
  int n = 0;
  for (const auto& [stored, next] : cases) {
    SCOPED_TRACE(WideToUtf8(stored));
    const std::wstring ini = (scratch / (L"c" + std::to_wstring(++n) + L".ini")).wstring();
    ::WritePrivateProfileStringW(L"p.exe", L"logid", stored, ini.c_str());
    EXPECT_EQ(std::to_wstring(IniCache::Instance().Increment(ini, L"p.exe", L"logid")), next);
    IniCache::Instance().Flush();
    wchar_t value[64] = {};
    ::GetPrivateProfileStringW(L"p.exe", L"logid", L"", value, 64, ini.c_str());
    EXPECT_STREQ(value, next);
  }
}

std::vector<std::string> ReadLines(const std::filesystem::path& path) {
  std::vector<std::string> lines;
  std::string bytes = test::ReadFileBytes(path);
  size_t start = 0;
  for (size_t end; (end = bytes.find("\r\n", start)) != std::string::npos; start = end + 2) {
    lines.push_back(bytes.substr(start, end - start));
  }
  return lines;
}

// The log starts with "Start...", keeps each thread's order, and ends with " End...".
TEST(TavrixLog, WritesRecordsAndTheClosingLine) {
  auto not_elevated = base::UserRightsSeams::Elevated().Override([] { return false; });
  test::ScratchDir dir(L"log");
  const auto path = dir / L"tavrix_report.log";
  {
    Tavrix::Logger logger(path.wstring());
    logger.Start();
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
      threads.emplace_back([&logger, t] {
        for (int i = 0; i < 50; ++i) {
          logger.Write(Tavrix::kLogError, "C:\\src\\storage.cpp", "Load", 7, static_cast<DWORD>(t),
                       L"n=" + std::to_wstring(i));
        }
      });
    }
    for (auto& thread : threads) thread.join();
  }
  const auto lines = ReadLines(path);
  ASSERT_EQ(lines.size(), 152u);
  EXPECT_NE(lines.front().find("][Info]["), std::string::npos);
  EXPECT_NE(lines.front().find("Start..."), std::string::npos);
  EXPECT_EQ(lines.back().substr(lines.back().size() - 7), " End...");
  std::vector<int> next(3, 0);
  for (size_t i = 1; i + 1 < lines.size(); ++i) {
    const std::string& line = lines[i];
    ASSERT_NE(line.find("[Error][storage.cpp:Load@:7] n="), std::string::npos) << line;
    const int tid = line[line.find("[tid=") + 5] - '0';
    EXPECT_EQ(std::stoi(line.substr(line.rfind("n=") + 2)), next[tid]++) << line;
  }
}

// A line names the source file alone, whichever separator the build machine's path used;
// this file's own __FILE__ is what the library's statements carry.
TEST(TavrixLog, LineNamesTheSourceFileWithoutItsFolders) {
  const SYSTEMTIME time{2026, 12, 1, 14, 9, 5, 7, 42};
  const struct {
    std::string file;
    const char* name;
  } cases[] = {
      {"C:\\build\\src\\report\\storage.cpp", "storage.cpp"},
      {"/home/builder/src/report/storage.cpp", "storage.cpp"},
      {"C:/build\\src/report\\storage.cpp", "storage.cpp"},
      {"D:\\build/src/report/storage.cpp", "storage.cpp"},
      {"storage.cpp", "storage.cpp"},
      {__FILE__, "tavrix_utils_test.cpp"},
  };
  for (const auto& c : cases) {
    const std::string line = Tavrix::FormatLogLine(Tavrix::kLogError, time, c.file, "Load", 7, 3, L"x");
    EXPECT_NE(line.find(std::string("[Error][") + c.name + ":Load@:7] x"), std::string::npos) << line;
    EXPECT_EQ(line.find_first_of("/\\", line.find(']')), std::string::npos) << line;
  }
}

// A file past 8 MiB moves to ".bak" (replacing an older backup) and writing goes on afresh.
TEST(TavrixLog, RotatesPastEightMegabytes) {
  auto not_elevated = base::UserRightsSeams::Elevated().Override([] { return false; });
  test::ScratchDir dir(L"rotate");
  const auto path = dir / L"tavrix_report.log";
  test::WriteFileBytes(path, std::string(Tavrix::kLogRotateBytes + 1, 'x'));
  test::WriteFileBytes(dir / L"tavrix_report.log.bak", "old backup");
  {
    Tavrix::Logger logger(path.wstring());
    logger.Start();
  }
  // The rotation comes after the batch that crossed the limit, or at the end of the run.
  const std::string backup = test::ReadFileBytes(dir / L"tavrix_report.log.bak");
  EXPECT_GT(backup.size(), Tavrix::kLogRotateBytes);
  EXPECT_NE(backup.find("Start..."), std::string::npos);
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (!ec) {
    EXPECT_LT(size, 1024u);
  }
}

// Elevated, the log beside the program is never opened, rotated or deleted: a full log and its
// backup stay as they were, and nothing is written.
TEST(TavrixLog, ElevatedRunKeepsNoLog) {
  auto elevated = base::UserRightsSeams::Elevated().Override([] { return true; });
  test::ScratchDir dir(L"elevated");
  const auto path = dir / L"tavrix_report.log";
  const std::string full(Tavrix::kLogRotateBytes + 1, 'x');
  test::WriteFileBytes(path, full);
  test::WriteFileBytes(dir / L"tavrix_report.log.bak", "old backup");
  {
    Tavrix::Logger logger(path.wstring());
    logger.Start();
    EXPECT_TRUE(logger.stopped());
    logger.Write(Tavrix::kLogError, "storage.cpp", "Load", 7, 1, L"secret");
  }
  EXPECT_EQ(test::ReadFileBytes(path), full);
  EXPECT_EQ(test::ReadFileBytes(dir / L"tavrix_report.log.bak"), "old backup");
  test::ScratchDir empty(L"elevated-new");
  {
    Tavrix::Logger logger((empty / L"tavrix_report.log").wstring());
    logger.Start();
  }
  EXPECT_FALSE(std::filesystem::exists(empty / L"tavrix_report.log"));
}

// A writer thread the system does not start throws nothing: the logger is stopped, statements
// after it queue nothing, and no file is made.
TEST(TavrixLog, WriterThatDoesNotStartLeavesTheLogOff) {
  auto not_elevated = base::UserRightsSeams::Elevated().Override([] { return false; });
  int starts = 0;
  auto no_thread = Tavrix::LogWriterStarterSeam().Override([&starts](std::function<void()>) {
    ++starts;
    return EAGAIN;
  });
  test::ScratchDir dir(L"no-writer");
  const auto path = dir / L"tavrix_report.log";
  {
    Tavrix::Logger logger(path.wstring());
    EXPECT_NO_THROW(logger.Start());
    EXPECT_EQ(starts, 1);
    EXPECT_TRUE(logger.stopped());
    logger.Write(Tavrix::kLogError, "storage.cpp", "Load", 7, 1, L"lost");
    logger.Start();  // a stopped logger does not try again
    EXPECT_EQ(starts, 1);
  }
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

}  // namespace
