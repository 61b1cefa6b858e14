// Stand-in for one of two processes on one event queue: it opens the queue when <go event> is
// set, stores <events> events named "<name>-<i>" while taking due rows, and then takes rows until
// the queue is empty. Each row it takes is "sent" (deleted) and written to <taken file> as
// "<row id> <event code> <1 if its delete removed the row, else 0>".
// usage: storage_queue_worker.exe <db dir> <app key> <name> <events> <go event> <taken file>
// Exit codes: 0 done, 2 usage or no go, 3 queue not opened, 4 an event not stored, 5 time is up.
#include <windows.h>
#include <shellapi.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/system_helpers.h"
#include "report/request/tavrix_request.h"
#include "report/storage.h"

namespace {

// Within the test's wait for this process.
constexpr auto kTimeLimit = std::chrono::seconds(50);

std::vector<std::wstring> Args() {
  int argc = 0;
  LPWSTR* argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  std::vector<std::wstring> args;
  for (int i = 1; argv && i < argc; ++i) args.emplace_back(argv[i]);
  if (argv) ::LocalFree(argv);
  return args;
}

// Rows left in the queue, by a connection of its own; -1 when the count failed this time.
int64_t RowsLeft(const std::string& path) {
  try {
    SQLite::Database db(path, SQLite::OPEN_READONLY);
    db.setBusyTimeout(1000);
    return db.execAndGet("SELECT COUNT(*) FROM tavrix_events").getInt64();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "count failed: %s\n", e.what());
    return -1;
  }
}

}  // namespace

int main() {
  const std::vector<std::wstring> args = Args();
  if (args.size() != 6) return 2;
  const std::string db_dir = WideToUtf8(args[0]);
  const std::string app_key = WideToUtf8(args[1]);
  const std::string name = WideToUtf8(args[2]);
  const int events = std::stoi(args[3]);
  HANDLE go = ::OpenEventW(SYNCHRONIZE, FALSE, args[4].c_str());
  if (!go) return 2;
  const DWORD waited = ::WaitForSingleObject(go, 60000);
  ::CloseHandle(go);
  if (waited != WAIT_OBJECT_0) return 2;

  tavrix::RequestStorage storage([app_key](const std::string& code, tavrix::EventMap map) {
    tavrix::RequestContext context;
    context.app_key = app_key;
    return std::make_shared<tavrix::TavrixRequest>(code, std::move(map), context);
  });
  TavrixConfig config;
  config.app_key = app_key;
  if (!storage.Init(db_dir, config)) return 3;

  std::ofstream taken(std::filesystem::path(args[5]), std::ios::binary);
  auto take_due = [&] {
    tavrix::RequestList loaded;
    storage.LoadPendingRequests(loaded);
    for (const auto& request : loaded) {
      taken << request->row_id << ' ' << request->event_code() << ' ';
      taken << (storage.DeleteRequest(request->row_id) ? 1 : 0) << '\n';
    }
    taken.flush();
    return !loaded.empty();
  };

  const auto deadline = std::chrono::steady_clock::now() + kTimeLimit;
  for (int i = 0; i < events; ++i) {
    const std::string code = name + "-" + std::to_string(i);
    tavrix::TavrixRequest request(code, {{"event_code", code}, {"i", std::to_string(i)}}, {app_key});
    int64_t row_id = 0;
    if (!storage.RecordRequest(request, 0, row_id)) {
      std::fprintf(stderr, "%s not stored\n", code.c_str());
      return 4;
    }
    take_due();
  }
  // The other process may still hold rows it took: done once the queue is empty.
  while (RowsLeft(storage.path()) != 0) {
    if (std::chrono::steady_clock::now() > deadline) return 5;
    if (!take_due()) ::SwitchToThread();
  }
  return 0;
}
