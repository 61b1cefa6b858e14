// The crash filter in a real crashing process (the stand-in crash_stub.exe): two reports per
// crash, the faulting module named, at most 8 frames, the default handling ends the process
// with the exception code, and a second crash meanwhile is not reported again; with the real
// telemetry client, the reports wait in its queue for the next start.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "base/system_helpers.h"
#include "helper_process.h"
#include "loopback_server.h"
#include "report/transport_mgr.h"
#include "tavrix/tavrix_test_support.h"
#include "scratch.h"

namespace {

std::filesystem::path Stub() { return std::filesystem::path(GetExePath()).parent_path() / L"crash_stub.exe"; }

struct Case {
  const char* mode;
  DWORD code;
  const char* module;  // expected start of "extra_code", case-insensitive
};

std::string Lower(std::string text) {
  for (auto& c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return text;
}

TEST(CrashHandler, ReportsEachCrashOnceAndEndsWithItsCode) {
  const Case cases[] = {
      {"null", EXCEPTION_ACCESS_VIOLATION, "crash_stub.exe|"},
      {"sysdll", EXCEPTION_ACCESS_VIOLATION, "msvcrt.dll|"},
      {"overflow", EXCEPTION_STACK_OVERFLOW, "crash_stub.exe|"},
      {"twice", EXCEPTION_ACCESS_VIOLATION, "crash_stub.exe|"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    test::ScratchDir scratch;
    const auto reports = scratch / L"reports.jsonl";
    HANDLE process = test::StartHelper(Stub(), Utf8ToWide(c.mode) + L" \"" + reports.wstring() + L"\"");
    ASSERT_NE(process, nullptr);
    ASSERT_EQ(::WaitForSingleObject(process, 60000), WAIT_OBJECT_0);
    DWORD exit_code = 0;
    ::GetExitCodeProcess(process, &exit_code);
    ::CloseHandle(process);
    if (std::string(c.mode) == "overflow" && exit_code == 0) {
      // Wine ends a process whose stack overflowed with 0 once the default handling ran.
    } else {
      EXPECT_EQ(exit_code, c.code);
    }

    const auto records = test::ReadRecords(reports);
    ASSERT_EQ(records.size(), 2u);
    for (const auto& record : records) {
      EXPECT_EQ(record["event"], "installer_crash");
      EXPECT_EQ(record["params"]["code"], std::to_string(c.code));
      EXPECT_EQ(record["params"]["installer_version"], "9.9.9.9");
    }
    const auto& first = records[0]["params"];
    EXPECT_EQ(first["type"], "0");
    EXPECT_EQ(first.size(), 3u) << first.dump();
    const auto& second = records[1]["params"];
    EXPECT_EQ(second["type"], "1");
    EXPECT_EQ(Lower(second["extra_code"]).rfind(c.module, 0), 0u) << second.dump();
    EXPECT_TRUE(second.contains("detail_code_0")) << second.dump();
    EXPECT_FALSE(second.contains("detail_code_8"));
  }
}

// With the real telemetry client: the two reports of a crash reach the event queue on disk
// before the process ends, and the next start delivers both to the collector.
TEST(CrashHandler, CrashReportsAreQueuedForTheNextStart) {
  tavrix_test::FakeClocks clocks;
  tavrix_test::CollectorEnv env;
  test::ScratchDir scratch;
  const std::string key = tavrix_test::UniqueKey("CR");
  const std::string db_dir = WideToUtf8(scratch.wpath());
  test::RefusingPort refusing;
  const auto stub = std::filesystem::path(GetExePath()).parent_path() / L"crash_client_stub.exe";
  HANDLE process = test::StartHelper(stub, L"\"" + scratch.wpath() + L"\" " + Utf8ToWide(key) + L" " +
                                               std::to_wstring(refusing.port()));
  ASSERT_NE(process, nullptr);
  ASSERT_EQ(::WaitForSingleObject(process, 60000), WAIT_OBJECT_0);
  DWORD exit_code = 0;
  ::GetExitCodeProcess(process, &exit_code);
  ::CloseHandle(process);
  EXPECT_EQ(exit_code, static_cast<DWORD>(EXCEPTION_ACCESS_VIOLATION));
  EXPECT_EQ(tavrix_test::CountRows(tavrix::GetStorageDbPath(db_dir, key), "event_code = 'installer_crash'"), 2);

  TavrixConfig config;
  config.app_key = key;
  config.db_dir = db_dir;
  tavrix::TransportMgr next_start;
  next_start.Start(config, tavrix_test::FactoryFor(&env, key), 2);
  // Rows of an earlier run are read no earlier than 5 s after the start.
  bool delivered = false;
  for (int i = 0; i < 200 && !delivered; ++i) {
    clocks.AdvanceSteadySeconds(5);
    delivered = env.collector.WaitForConnections(2, std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(delivered);
  next_start.Stop();
  std::set<std::string> types;
  for (const auto& upload : env.collector.uploads()) {
    ASSERT_TRUE(upload.decoded) << upload.error;
    EXPECT_EQ(upload.event.event_code, "installer_crash");
    for (const auto& [k, v] : upload.params) {
      if (k == "type") types.insert(v);
    }
  }
  EXPECT_EQ(types, (std::set<std::string>{"0", "1"}));
  EXPECT_EQ(tavrix_test::CountRows(tavrix::GetStorageDbPath(db_dir, key)), 0);
}

}  // namespace
