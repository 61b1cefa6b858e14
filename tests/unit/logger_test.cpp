// The log file: framing of a run, line format, drops outside a run, and no lost lines.
#include "log/logger.h"

#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <thread>
#include <vector>

#include "base/entry_guard.h"
#include "scratch.h"

namespace {

using test::ReadFileBytes;

// A rule of 65 equals signs; each run writes one after two blank lines before its start line, and
// one more after its end line.
const std::string kRule(65, '=');
// A regex fragment for the bracketed time stamp and its trailing space. Its last field is exactly
// three digits, after a dot.
const std::string kStamp = R"(\[\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] )";

class LoggerTest : public ::testing::Test {
 protected:
  // Declared before env_ because members are built in declaration order, and env_ reads
  // temp_.wpath() while it is being constructed.
  test::ScratchDir temp_{L"log"};
  test::ScopedTempEnv env_{temp_.wpath()};
  // The log lands in two nested folders under the temp folder, which env_ points at the scratch
  // directory.
  std::filesystem::path LogPath() const { return temp_.path() / L"Pelkrow" / L"Corvane" / L"corvane_install.log"; }

  static void Line(Logger& logger, std::string_view format, auto... args) {
    // Every test line carries the same fixed source location and 42u, so patterns can expect
    // "[42.<pid>][Caller]: ". The run's start and end lines carry the real thread id instead.
    logger.Log(format, LogSourceLocation{1, 0, "file.cpp", "Caller"}, 42u, args...);
  }
};

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  // Cuts at each '\n'. The piece after the last newline is always pushed, so text ending in '\n'
  // gives a trailing empty string.
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(text.substr(start, nl - start));
  }
  lines.push_back(text.substr(start));
  return lines;
}

TEST_F(LoggerTest, RunIsFramedAndSecondRunAppends) {
  // The start and end lines show this thread's id and the process id. The pattern below matches
  // them exactly.
  const std::string pid = std::to_string(::GetCurrentProcessId());
  const std::string tid = std::to_string(::GetCurrentThreadId());
  for (int run = 0; run < 2; ++run) {
    Logger logger;
    // Each run uses a fresh Logger in append mode, so the second block must follow the first in
    // the same file.
    logger.Init("corvane_install", std::ios_base::app);
    Line(logger, "run {} of {}", run, std::string("two"));
    logger.Uninit();
  }
  const std::string text = ReadFileBytes(LogPath());
  // No carriage returns may appear, so lines end in a bare '\n'.
  ASSERT_EQ(text.find('\r'), std::string::npos);
  const std::string one =
      "\n\n" + kRule + "\n" + kStamp + R"(\[)" + tid + R"(\.)" + pid + R"(\] log start\n)" + kStamp +
      R"(\[42\.)" + pid + R"(\]\[Caller\]: run \d of two\n)" + kStamp + R"(\[)" + tid + R"(\.)" + pid +
      R"(\] log end\n)" + kRule + "\n";
  // regex_match must cover the whole file. It holds exactly two identical run blocks and nothing
  // else.
  EXPECT_TRUE(std::regex_match(text, std::regex(one + one))) << text;
}

TEST_F(LoggerTest, DropsLinesOutsideTheRunAndStartsAndStopsOnce) {
  Logger logger;
  // Logged before Init, so it must not reach the file.
  Line(logger, "before init");
  logger.Init("corvane_install", std::ios_base::app);
  // A second Init in the same run must not write a second start line; count below checks this.
  logger.Init("corvane_install", std::ios_base::app);
  Line(logger, "inside");
  logger.Uninit();
  // A second Uninit must not write a second end line.
  logger.Uninit();
  Line(logger, "after uninit");
  logger.Init("corvane_install", std::ios_base::app);  // never restarts within a process
  Line(logger, "after second init");
  const std::string text = ReadFileBytes(LogPath());
  EXPECT_EQ(text.find("before init"), std::string::npos);
  // The search for "after" covers both lines logged after the first Uninit.
  EXPECT_EQ(text.find("after"), std::string::npos);
  EXPECT_NE(text.find("]: inside\n"), std::string::npos);
  auto count = [&](const std::string& s) {
    size_t n = 0;
    for (size_t at = text.find(s); at != std::string::npos; at = text.find(s, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("log start"), 1u);
  EXPECT_EQ(count("log end"), 1u);
}

TEST_F(LoggerTest, FormatsArgumentsLikeTheirDefaultsAndSpecs) {
  Logger logger;
  logger.Init("corvane_install", std::ios_base::app);
  int local = 0;
  struct Case {
    std::function<void()> log;
    std::string expected;
  };
  // Examples of expected output: 255 with {:X} gives FF, 2.25 with {:.1f} gives 2.2, and 0.1 gives
  // 0.1. An embedded newline is written as it stands. Too few arguments leave the format text
  // unexpanded and add an error marker.
  const std::vector<Case> cases = {
      {[&] { Line(logger, "braces {{x}} stay single"); }, "braces {x} stay single"},
      {[&] { Line(logger, "{} {} {}", -5, 7u, uint64_t{18446744073709551615ull}); }, "-5 7 18446744073709551615"},
      {[&] { Line(logger, "{:X} {:.1f} {}", 255, 2.25, 0.1); }, "FF 2.2 0.1"},
      {[&] { Line(logger, "{} {} {}", true, std::string_view("view"), "cstr"); }, "true view cstr"},
      {[&] { Line(logger, "two\nlines"); }, "two\nlines"},
      {[&] { Line(logger, "missing {} {}", 1); }, "missing {} {} [log format error"},
  };
  for (const auto& c : cases) c.log();
  // The address changes from run to run, so it is checked below by pattern (0x and lowercase hex)
  // rather than by a fixed string.
  Line(logger, "pointer {}", static_cast<const void*>(&local));
  logger.Uninit();
  const std::string text = ReadFileBytes(LogPath());
  for (const auto& c : cases) EXPECT_NE(text.find("[Caller]: " + c.expected), std::string::npos) << c.expected;
  EXPECT_TRUE(std::regex_search(text, std::regex(R"(\[Caller\]: pointer 0x[0-9a-f]+\n)")));
}

TEST(LogTime, MillisecondsHaveThreeDigits) {
  // A whole second expressed in ticks where 10000 ticks make one millisecond. Example: 45 * 10000
  // must print as .045.
  const int64_t second = 1700000000LL * 10000000LL;
  EXPECT_TRUE(std::regex_match(Logger::FormatLogTime(second + 45 * 10000),
                               std::regex(R"(\[\d\d-\d\d \d\d:\d\d:\d\d\.045\] )")));
  // Adding 9999 ticks to 7 ms still prints .007, so partial milliseconds are cut off, not rounded.
  EXPECT_NE(Logger::FormatLogTime(second + 7 * 10000 + 9999).find(".007] "), std::string::npos);
  EXPECT_NE(Logger::FormatLogTime(second + 999 * 10000).find(".999] "), std::string::npos);
}

TEST_F(LoggerTest, FileInPlaceOfFolderIsReplaced) {
  // A plain file takes the name of the innermost folder. Init must replace it with a folder and
  // still write the log there.
  std::filesystem::create_directories(temp_.path() / L"Pelkrow");
  test::WriteFileBytes(temp_.path() / L"Pelkrow" / L"Corvane", "not a folder");
  Logger logger;
  logger.Init("corvane_install", std::ios_base::app);
  Line(logger, "written");
  logger.Uninit();
  EXPECT_NE(ReadFileBytes(LogPath()).find("]: written\n"), std::string::npos);
}

TEST_F(LoggerTest, UnopenableFileLeavesTheProgramRunning) {
  // A folder sits where the log file should be, so opening the file cannot succeed. The logger
  // still reports enabled and drops the 100 lines without failing.
  std::filesystem::create_directories(LogPath());  // a folder where the file should be
  Logger logger;
  logger.Init("corvane_install", std::ios_base::app);
  EXPECT_TRUE(logger.enabled());
  for (int i = 0; i < 100; ++i) Line(logger, "dropped {}", i);
  logger.Uninit();
  // The folder in the file's place must be left as it was.
  EXPECT_TRUE(std::filesystem::is_directory(LogPath()));
}

TEST_F(LoggerTest, ManyThreadsLoseNoLineAndNeverInterleave) {
  // 8 threads times 400 lines give 3200 lines, each of which must reach the file whole.
  constexpr int kThreads = 8, kLines = 400;
  Logger logger;
  logger.Init("corvane_install", std::ios_base::app);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) Line(logger, "thread {} line {} {}", t, i, std::string(40, 'x'));
    });
  }
  for (auto& th : threads) th.join();
  logger.Uninit();  // everything queued before the stop must reach the file
  const auto lines = SplitLines(ReadFileBytes(LogPath()));
  // Matching a whole line with x{40} at its end fails if another thread's text was spliced into
  // it. Each (\d) holds a single digit, which fits 8 threads.
  const std::regex line(kStamp + R"(\[42\.\d+\]\[Caller\]: thread (\d) line (\d+) x{40})");
  std::vector<std::vector<bool>> seen(kThreads, std::vector<bool>(kLines, false));
  int matched = 0;
  for (const auto& l : lines) {
    std::smatch m;
    // Skips the framing lines and the empty piece after the last newline.
    if (l.find("thread") == std::string::npos) continue;
    ASSERT_TRUE(std::regex_match(l, m, line)) << l;
    // Marks each (thread, line) pair, so a missing line leaves a false in seen even if the count
    // matched.
    seen[std::stoi(m[1])][std::stoi(m[2])] = true;
    ++matched;
  }
  EXPECT_EQ(matched, kThreads * kLines);
  for (auto& per : seen) {
    for (bool b : per) EXPECT_TRUE(b);
  }
}

TEST_F(LoggerTest, StopWhileOtherThreadsLogKeepsFooterWhole) {
  Logger logger;
  logger.Init("corvane_install", std::ios_base::app);
  std::atomic<bool> go{true};
  std::atomic<int> written{0};
  std::thread noisy([&] {
    // The 3000 bound ends the loop even if go is never cleared.
    for (int i = 0; go && i < 3000; ++i) {
      Line(logger, "noise");
      ++written;
    }
  });
  // Stop while the other thread is logging: once it has written a few lines.
  while (written < 10) std::this_thread::yield();
  // Uninit runs while the other thread keeps logging. Lines logged after it are dropped, and none
  // may split the footer.
  logger.Uninit();
  go = false;
  noisy.join();
  const std::string text = ReadFileBytes(LogPath());
  EXPECT_TRUE(std::regex_search(text, std::regex(R"(\] log end\n={65}\n)"))) ;
  for (const auto& l : SplitLines(text)) {
    if (l.find("noise") != std::string::npos) {
      EXPECT_TRUE(std::regex_match(l, std::regex(kStamp + R"(\[42\.\d+\]\[Caller\]: noise)")));
    }
  }
}

// A write that fails (the handle closed under the logger) opens the file again and says so:
// the rest of the run, the footer too, still reaches the file.
TEST_F(LoggerTest, FailedWriteOpensTheFileAgainAndSaysSo) {
  Logger logger;
  logger.Init("corvane_install", std::ios_base::app);
  Line(logger, "before");
  // Closing the logger's own handle makes its next write fail.
  ASSERT_TRUE(::CloseHandle(logger.file_handle()));
  Line(logger, "after");
  logger.Uninit();
  const std::string text = ReadFileBytes(LogPath());
  // The failure note must come first and carry a numeric error. The "after" line must still follow
  // it later in the file.
  EXPECT_TRUE(std::regex_search(text, std::regex(R"(\] log write failed with error \d+, file opened again: .*\n[\s\S]*)" + kStamp +
                                                 R"(\[42\.\d+\]\[Caller\]: after\n)")))
      << text;
  // $ requires the footer to be the very last thing in the file.
  EXPECT_TRUE(std::regex_search(text, std::regex(R"(\] log end\n={65}\n$)"))) << text;
}

// Returns an empty string on failure. It also returns empty when the path does not fit in 1024
// characters, because the call then reports a needed size of 1024 or more.
std::wstring FinalPath(HANDLE entry) {
  wchar_t path[1024] = {};
  const DWORD n = ::GetFinalPathNameByHandleW(entry, path, 1024, FILE_NAME_NORMALIZED);
  return n > 0 && n < 1024 ? std::wstring(path, n) : std::wstring();
}

// CompareStringOrdinal with TRUE compares the tail ordinally, ignoring case.
bool EndsWithNoCase(const std::wstring& text, const std::wstring& tail) {
  return text.size() >= tail.size() &&
         ::CompareStringOrdinal(text.c_str() + text.size() - tail.size(), static_cast<int>(tail.size()), tail.c_str(),
                                static_cast<int>(tail.size()), TRUE) == CSTR_EQUAL;
}

// A junction or link anywhere from the user's temp down to the file (Wine makes none, so the
// entry facts say so), or a file with a second name, is never written through: the run goes on
// without a log and what was there stays as it was.
TEST_F(LoggerTest, LinkOnTheWayToTheFileIsRefused) {
  // The tail for the scratch folder itself, so the first case fakes the temp folder being a
  // junction.
  const std::wstring temp_name = temp_.path().filename().wstring();
  const struct {
    const wchar_t* what;
    std::wstring tail;  // the entry whose facts are faked
    DWORD attributes;   // added to what the system says
    DWORD links;        // 0: as the system says
  } cases[] = {
      {L"temp folder is a junction", L"\\" + temp_name, FILE_ATTRIBUTE_REPARSE_POINT, 0},
      {L"maker folder is a junction", L"\\" + temp_name + L"\\Pelkrow", FILE_ATTRIBUTE_REPARSE_POINT, 0},
      {L"product folder is a junction", L"\\Pelkrow\\Corvane", FILE_ATTRIBUTE_REPARSE_POINT, 0},
      {L"log file is a symbolic link", L"\\corvane_install.log", FILE_ATTRIBUTE_REPARSE_POINT, 0},
      {L"log file is a hard link", L"\\corvane_install.log", 0, 2},
  };
  // The log's folders must exist before the planted file is written into them.
  std::filesystem::create_directories(LogPath().parent_path());
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.what);
    // Planted again each case, so every case checks that this exact content survives.
    test::WriteFileBytes(LogPath(), "planted\n");
    int faked = 0;
    // Each opened entry is looked up by its final path. Only entries ending in c.tail get the
    // faked facts; others get what GetFileInformationByHandle reports, or nullopt if it fails.
    auto facts = base::g_entry_facts.Override([&](HANDLE entry) -> std::optional<base::EntryFacts> {
      BY_HANDLE_FILE_INFORMATION info = {};
      if (!::GetFileInformationByHandle(entry, &info)) return std::nullopt;
      base::EntryFacts real{info.dwFileAttributes, info.nNumberOfLinks};
      if (!EndsWithNoCase(FinalPath(entry), c.tail)) return real;
      ++faked;
      // The case's attributes are added with OR. The link count is replaced only when the case
      // gives a nonzero one.
      return base::EntryFacts{real.attributes | c.attributes, c.links ? c.links : real.links};
    });
    Logger logger;
    logger.Init("corvane_install", std::ios_base::app);
    EXPECT_TRUE(logger.enabled());
    Line(logger, "must not be written");
    logger.Uninit();
    // Shows the faked entry was actually checked during Init, not merely never reached.
    EXPECT_GT(faked, 0);
    EXPECT_EQ(ReadFileBytes(LogPath()), "planted\n");
    Logger fresh;  // a run that starts the file afresh does not empty it either
    // std::ios_base::out starts the file afresh instead of appending, and the refusal must hold
    // for that mode too.
    fresh.Init("corvane_install", std::ios_base::out);
    fresh.Uninit();
    EXPECT_EQ(ReadFileBytes(LogPath()), "planted\n");
  }
}

// While the log is open its folders cannot be renamed away (and a link put in their place),
// so a file opened again after a failed write is still the one that was checked. A second
// logger (another installer running at the same time) still opens and writes the same file.
TEST_F(LoggerTest, FoldersAreHeldWhileTheLogIsOpen) {
  const std::filesystem::path product = LogPath().parent_path();
  const std::filesystem::path maker = product.parent_path();
  Logger logger;
  logger.Init("corvane_install", std::ios_base::app);
  for (const auto& folder : {product, maker}) {
    const std::wstring moved = folder.wstring() + L".moved";
    // While the log is open, renaming either folder must fail with a sharing violation.
    EXPECT_FALSE(::MoveFileExW(folder.c_str(), moved.c_str(), 0)) << folder.string();
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION)) << folder.string();
  }
  Logger other;
  // A second logger on the same file must open it and write while the first still holds the
  // folders.
  other.Init("corvane_install", std::ios_base::app);
  Line(other, "from the other logger");
  other.Uninit();
  logger.Uninit();
  EXPECT_NE(ReadFileBytes(LogPath()).find("]: from the other logger\n"), std::string::npos);
  // After both loggers stop, the rename succeeds. The moved file holds a footer.
  EXPECT_TRUE(::MoveFileExW(product.c_str(), (product.wstring() + L".moved").c_str(), 0));
  EXPECT_NE(ReadFileBytes(product.wstring() + L".moved\\corvane_install.log").find("log end"), std::string::npos);
}

// The process-wide logger through the statement macro: function names as written.
TEST(GlobalLogger, MacroWritesBareFunctionNames) {
  test::ScratchDir temp(L"glog");
  test::ScopedTempEnv env(temp.wpath());
  // Uses the process-wide logger, with its temp folder redirected to a scratch directory for this
  // test.
  Logger::GetInstance().Init("corvane_install", std::ios_base::app);
  LOG("from the test body {}", 1);
  [] { LOG("from a lambda"); }();
  Logger::GetInstance().Uninit();
  const std::string text = ReadFileBytes(temp.path() / L"Pelkrow" / L"Corvane" / L"corvane_install.log");
  EXPECT_NE(text.find("][TestBody]: from the test body 1\n"), std::string::npos) << text;
  // A lambda's call operator is recorded as "operator ()".
  EXPECT_NE(text.find("][operator ()]: from a lambda\n"), std::string::npos) << text;
}

}  // namespace
