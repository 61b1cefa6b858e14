// Stand-in for one of two processes on one event queue: it sets <ready event>, opens the queue
// when <go event> is set, stores <events> events named "<name>-<i>" while taking due rows, and
// then takes rows until none waits. Then it "sends" (deletes) each row it took and writes it to
// <taken file> as "<row id> <event code> <1 if its delete removed the row, else 0>".
// usage: storage_queue_worker.exe <db dir> <app key> <name> <events> <ready event> <go event>
//        <taken file>
// Exit codes: 0 done, 2 usage or no go, 3 queue not opened, 4 an event not stored, 5 time is up,
// 6 the taken file not written.
// With "--open <db dir> <app key> <log folder>" it only opens the queue, with the SDK log on in
// <log folder> (as an unelevated process keeps it), and exits 0 when the queue opened, else 3;
// the log is whole once the process has ended.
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
#include "base/user_rights.h"
#include "report/request/tavrix_request.h"
#include "report/storage.h"
#include "report/utils/log/log.h"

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

// Rows no process has taken, by a connection of its own; -1 when the count failed this time.
int64_t RowsWaiting(const std::string& path) {
  try {
    SQLite::Database db(path, SQLite::OPEN_READONLY);
    db.setBusyTimeout(1000);
    return db.execAndGet("SELECT COUNT(*) FROM tavrix_events WHERE running = 0").getInt64();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "count failed: %s\n", e.what());
    return -1;
  }
}

tavrix::RequestFactory RequestsOf(const std::string& app_key) {
  return [app_key](const std::string& code, tavrix::EventMap map) {
    tavrix::RequestContext context;
    context.app_key = app_key;
    return std::make_shared<tavrix::TavrixRequest>(code, std::move(map), context);
  };
}

bool OpenQueue(tavrix::RequestStorage& storage, const std::string& db_dir, const std::string& app_key) {
  TavrixConfig config;
  config.app_key = app_key;
  return storage.Init(db_dir, config);
}

// The SDK log starts at the first statement: these stand until the process ends.
int OpenOnly(const std::vector<std::wstring>& args) {
  static auto unelevated = base::UserRightsSeams::Elevated().Override([] { return false; });
  static auto log_folder = Tavrix::LogFolderSeam().Override(args[3]);
  const std::string app_key = WideToUtf8(args[2]);
  tavrix::RequestStorage storage(RequestsOf(app_key));
  return OpenQueue(storage, WideToUtf8(args[1]), app_key) ? 0 : 3;
}

}  // namespace

int main() {
  const std::vector<std::wstring> args = Args();
  if (args.size() == 4 && args[0] == L"--open") return OpenOnly(args);
  if (args.size() != 7) return 2;
  const std::string db_dir = WideToUtf8(args[0]);
  const std::string app_key = WideToUtf8(args[1]);
  const std::string name = WideToUtf8(args[2]);
  const int events = std::stoi(args[3]);
  // Both processes are up before either touches the queue: they start on it together.
  HANDLE ready = ::OpenEventW(EVENT_MODIFY_STATE, FALSE, args[4].c_str());
  if (!ready) return 2;
  ::SetEvent(ready);
  ::CloseHandle(ready);
  HANDLE go = ::OpenEventW(SYNCHRONIZE, FALSE, args[5].c_str());
  if (!go) return 2;
  const DWORD waited = ::WaitForSingleObject(go, 60000);
  ::CloseHandle(go);
  if (waited != WAIT_OBJECT_0) return 2;

  // This process hammers the queue as no real one does and may wait long for its turn: the
  // bound is not what is tested here.
  auto limits = tavrix::StorageBusyLimitsSeam().Override({kTimeLimit, kTimeLimit});
  tavrix::RequestStorage storage(RequestsOf(app_key));
  if (!OpenQueue(storage, db_dir, app_key)) return 3;

  // The rows this process took, "sent" (deleted) at the end: until then they stay marked, so a
  // row taken twice shows as two takes and as a delete that found the row gone.
  std::vector<std::shared_ptr<tavrix::TavrixRequest>> taken;
  auto take_due = [&] {
    tavrix::RequestList loaded;
    storage.LoadPendingRequests(loaded);
    taken.insert(taken.end(), loaded.begin(), loaded.end());
    // A breath between passes, as a real transport makes, so the other process gets the lock too.
    ::Sleep(1);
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
  // What the other process stores after this point it takes itself.
  while (RowsWaiting(storage.path()) != 0) {
    if (std::chrono::steady_clock::now() > deadline) return 5;
    take_due();
  }
  std::ofstream out(std::filesystem::path(args[6]), std::ios::binary);
  for (const auto& request : taken) {
    out << request->row_id << ' ' << request->event_code() << ' ' << (storage.DeleteRequest(request->row_id) ? 1 : 0)
        << '\n';
  }
  return out.flush() ? 0 : 6;
}
