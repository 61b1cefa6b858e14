// The stores in the user's app data run no SQL of the file's author: a trigger or a view planted
// in the file, before the store opens or while it is open, never runs inside the installer. A
// file holding such objects is set aside and made again; the store's own rows still go in and
// come back out. Each case runs in a process of its own, so that a store caught in a planted
// statement fails its case within the bound and is ended, instead of holding up the test.
#include <windows.h>

#include <gtest/gtest.h>
#include <SQLiteCpp/SQLiteCpp.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <list>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/scoped_handle.h"
#include "base/system_helpers.h"
#include "portable/sqlite/config_table.h"
#include "portable/sqlite/core/sqlite_database.h"
#include "portable/sqlite/install_state_table.h"
#include "portable/sqlite/oem_table.h"
#include "report/request/tavrix_request.h"
#include "report/storage.h"
#include "report/tavrix_config.h"
#include "scratch.h"

namespace fs = std::filesystem;

namespace {

// "<store> <plant> <app key> <folder>|<out file>" for the child.
constexpr wchar_t kCaseVariable[] = L"CORVANE_FOREIGN_SQL_CASE";
// Every case, all at once, ends within this or fails; one that runs on is ended. Each takes
// well under a second alone; twelve Wine processes beside a loaded suite on two cores, far less
// than this.
constexpr auto kBound = std::chrono::seconds(60);

// Counts without end: a statement that runs it never returns.
constexpr char kSpin[] =
    "SELECT count(*) FROM (WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c) SELECT x FROM c)";
constexpr char kQueueCreate[] =
    "CREATE TABLE tavrix_events(id INTEGER PRIMARY KEY AUTOINCREMENT,event_code TEXT,priority INTEGER,"
    "report_count INTEGER,event_time BIGINT,event_content BLOB,last_upload_failed_time INTEGER,running INTEGER)";

enum Store { kConfigs, kInstallStates, kOem, kQueue };
// kTrigger: beside the store's own table before it opens; kView: a view (with a trigger that
// takes its writes) in the table's place; kLate: a trigger added while the store is open.
enum Plant { kTrigger, kView, kLate };

struct Shape {
  const char* table;
  const char* create;
  const char* columns;
};

Shape ShapeOf(Store store) {
  switch (store) {
    case kConfigs:
    case kOem:
      return {"configs", config_table::kCreateSql, "id,key,value,encrypt,json_data"};
    case kInstallStates:
      return {"install_states", kInstallStatesCreateSql, "id,package_name,install_state"};
    case kQueue:
      break;
  }
  return {"tavrix_events", kQueueCreate,
          "id,event_code,priority,report_count,event_time,event_content,last_upload_failed_time,running"};
}

std::wstring StorePath(Store store, const std::wstring& folder, const std::string& key) {
  switch (store) {
    case kConfigs:
      return folder + L"\\Configs.db";
    case kInstallStates:
      return folder + L"\\install_states.db";
    case kOem:
      return folder + L"\\OTable.db";
    case kQueue:
      break;
  }
  return Utf8ToWide(tavrix::GetStorageDbPath(WideToUtf8(folder), key));
}

std::string SpinTrigger(const Shape& shape, const char* when) {
  return std::string("CREATE TRIGGER spin ") + when + " ON " + shape.table + " BEGIN " + kSpin + "; END";
}

void PlantBeforeOpen(Store store, Plant plant, const std::wstring& path) {
  const Shape shape = ShapeOf(store);
  SQLite::Database db(WideToUtf8(path), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  if (plant == kTrigger) {
    db.exec(shape.create);
    if (store == kQueue) {
      // The first process of a key returns every row to waiting: an update of this one.
      db.exec(SpinTrigger(shape, "BEFORE UPDATE"));
      db.exec("INSERT INTO tavrix_events (event_code, priority, report_count, event_time, event_content, "
              "last_upload_failed_time, running) VALUES ('planted', 0, 0, 0, '{}', 0, 1)");
    } else {
      db.exec(SpinTrigger(shape, "BEFORE INSERT"));
    }
    return;
  }
  // Reading a row of the view never ends; its triggers take writes without reading it.
  std::string values = "s";
  for (const char* at = shape.columns; *at; ++at) {
    if (*at == ',') values += ",s";
  }
  db.exec(std::string("CREATE VIEW ") + shape.table + "(" + shape.columns + ") AS SELECT " + values +
          " FROM (SELECT (" + kSpin + ") AS s)");
  db.exec(std::string("CREATE TRIGGER take INSTEAD OF INSERT ON ") + shape.table + " BEGIN SELECT 1; END");
  db.exec(std::string("CREATE TRIGGER change INSTEAD OF UPDATE ON ") + shape.table + " BEGIN SELECT 1; END");
}

// The same trigger, added by another connection once the store is open.
void PlantLate(Store store, const std::wstring& path) {
  SQLite::Database db(WideToUtf8(path), SQLite::OPEN_READWRITE);
  db.setBusyTimeout(5000);
  db.exec(SpinTrigger(ShapeOf(store), "BEFORE INSERT"));
}

// Objects of the file that are triggers or views.
int64_t TriggersAndViews(const std::wstring& path) {
  SQLite::Database db(WideToUtf8(path), SQLite::OPEN_READONLY);
  return db.execAndGet("SELECT count(*) FROM sqlite_schema WHERE type IN ('trigger','view')").getInt64();
}

struct Outcome {
  bool written = false;
  bool read = false;
};

// A row through the store's own calls, and back.
Outcome WriteAndRead(Store store, Plant plant, const std::wstring& path, const std::string& key) {
  Outcome outcome;
  if (store == kConfigs || store == kOem) {
    std::unique_ptr<config_table::ConfigTable> table;
    if (store == kConfigs) {
      table = std::make_unique<config_table::ConfigTable>(config_table::ConfigTable::GetDbPath());
    } else {
      table = std::make_unique<oem::OemTable>();
    }
    if (plant == kLate) PlantLate(store, path);
    outcome.written = table->Set({"k", "v", false, "{}"});
    const auto row = table->Get("k");
    outcome.read = row && row->value == "v";
  } else if (store == kInstallStates) {
    SqliteDatabase db;
    db.Initialize(GetInstallStateDbPath(), kInstallStatesCreateSql);
    if (plant == kLate) PlantLate(store, path);
    outcome.written = SetInstallState(db, "pkg", "{\"state\":1}");
    if (const auto connection = db.database()) {
      SQLite::Statement query(*connection, "SELECT install_state FROM install_states WHERE package_name='pkg'");
      outcome.read = query.executeStep() && query.getColumn(0).getString() == "{\"state\":1}";
    }
  } else {
    tavrix::RequestStorage storage([key](const std::string& code, tavrix::EventMap map) {
      tavrix::RequestContext context;
      context.app_key = key;
      return std::make_shared<tavrix::TavrixRequest>(code, std::move(map), context);
    });
    TavrixConfig config;
    config.app_key = key;
    if (!storage.Init(WideToUtf8(fs::path(path).parent_path().wstring()), config)) return outcome;
    if (plant == kLate) PlantLate(store, path);
    tavrix::RequestContext context;
    context.app_key = key;
    const tavrix::TavrixRequest request("ev", {{"k", "v"}}, context);
    int64_t row_id = 0;
    outcome.written = storage.RecordRequest(request, 0, row_id);
    tavrix::RequestList loaded;
    storage.LoadPendingRequests(loaded);
    outcome.read = loaded.size() == 1 && loaded.front()->event_code() == "ev";
  }
  return outcome;
}

// The second process of one case (see StoreForeignSql).
TEST(StoreForeignSqlChild, WriteAndRead) {
  wchar_t text[4 * MAX_PATH] = {};
  if (!::GetEnvironmentVariableW(kCaseVariable, text, static_cast<DWORD>(std::size(text)))) {
    GTEST_SKIP() << "second-process part";
  }
  // Should the parent be gone, a case caught in a planted statement still ends.
  std::thread([] {
    ::Sleep(static_cast<DWORD>(std::chrono::milliseconds(2 * kBound).count()));
    std::printf("case still running after %lld s: ended\n", static_cast<long long>(2 * kBound.count()));
    ::TerminateProcess(::GetCurrentProcess(), 8);
  }).detach();
  std::wistringstream in(text);
  int store = 0;
  int plant = 0;
  std::wstring key;
  in >> store >> plant >> key >> std::ws;
  std::wstring rest;
  std::getline(in, rest);
  const std::wstring folder = rest.substr(0, rest.find(L'|'));
  const std::wstring out = rest.substr(rest.find(L'|') + 1);
  auto db_folder = DatabaseFolderSeam().Override([folder] { return folder; });
  auto no_copies = DatabaseLogsPlaceSeam().Override([] { return DatabaseLogsPlace{}; });
  const std::string app_key = WideToUtf8(key);
  const Outcome outcome = WriteAndRead(static_cast<Store>(store), static_cast<Plant>(plant),
                                       StorePath(static_cast<Store>(store), folder, app_key), app_key);
  test::WriteFileBytes(out, nlohmann::json{{"written", outcome.written}, {"read", outcome.read}}.dump());
}

// This program again, running only the child's part, its output into `log`: the parent's own
// output then holds one GoogleTest summary, its own. Null on failure.
HANDLE StartChild(const fs::path& log) {
  SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
  base::ScopedHandle output(::CreateFileW(log.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS,
                                          FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!output) return nullptr;
  const std::wstring exe = GetExePath();
  std::wstring command_line = L"\"" + exe + L"\" --gtest_filter=StoreForeignSqlChild.WriteAndRead";
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = nullptr;
  startup.hStdOutput = output.get();
  startup.hStdError = output.get();
  PROCESS_INFORMATION process{};
  // Wine fails a start now and then before the program's first line (ERROR_INTERNAL_ERROR).
  for (int attempt = 1; !::CreateProcessW(exe.c_str(), command_line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                          nullptr, &startup, &process);
       ++attempt) {
    if (::GetLastError() != ERROR_INTERNAL_ERROR || attempt == 3) return nullptr;
  }
  ::CloseHandle(process.hThread);
  return process.hProcess;
}

// One case's process: ended when the case is left while it still runs, so that none outlives
// the test.
struct Running {
  Running(std::string what, Store store, Plant plant) : what(std::move(what)), store(store), plant(plant) {}
  ~Running() {
    if (process && ::WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT) {
      ::TerminateProcess(process.get(), 9);
      if (::WaitForSingleObject(process.get(), 10000) != WAIT_OBJECT_0) {
        std::printf("case process not ended within 10 s: %s\n", what.c_str());
      }
    }
  }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

  std::string what;
  Store store;
  Plant plant;
  fs::path folder;
  fs::path out;
  std::wstring path;
  base::ScopedHandle process;
};

// The files set aside beside the store as foreign (not their journals).
std::vector<fs::path> KeptAside(const Running& c) {
  std::vector<fs::path> aside;
  const std::wstring prefix = fs::path(c.path).filename().wstring() + L".foreign-";
  for (const auto& entry : fs::directory_iterator(c.folder)) {
    const std::wstring name = entry.path().filename().wstring();
    if (name.rfind(prefix, 0) == 0 && iswdigit(name.back())) aside.push_back(entry.path());
  }
  return aside;
}

TEST(StoreForeignSql, PlantedTriggersAndViewsDoNotRun) {
  test::ScratchDir scratch(L"foreign-sql");
  const char* store_names[] = {"Configs.db", "install_states.db", "OTable.db", "telemetry queue"};
  const char* plant_names[] = {"a trigger", "a view in the table's place", "a trigger added while open"};
  std::list<Running> cases;  // declared after the folder: each process ends before it goes
  for (const Store store : {kConfigs, kInstallStates, kOem, kQueue}) {
    for (const Plant plant : {kTrigger, kView, kLate}) {
      Running& c = cases.emplace_back(std::string(store_names[store]) + ", " + plant_names[plant], store, plant);
      c.folder = scratch / std::to_wstring(cases.size());
      fs::create_directories(c.folder);
      c.out = c.folder / L"outcome.json";
      // The queue's first process of a key clears the marks (an update): a key of its own.
      std::wstring key;
      for (const wchar_t ch : test::NewGuidText()) {
        if (iswxdigit(ch)) key += static_cast<wchar_t>(towupper(ch));
      }
      c.path = StorePath(store, c.folder.wstring(), WideToUtf8(key));
      if (plant != kLate) PlantBeforeOpen(store, plant, c.path);
      const std::wstring variable = std::to_wstring(store) + L" " + std::to_wstring(plant) + L" " + key + L" " +
                                    c.folder.wstring() + L"|" + c.out.wstring();
      ::SetEnvironmentVariableW(kCaseVariable, variable.c_str());
      c.process.reset(StartChild(c.folder / L"child.log"));
      const DWORD error = ::GetLastError();
      ::SetEnvironmentVariableW(kCaseVariable, nullptr);
      EXPECT_TRUE(c.process) << c.what << ": error " << error;
    }
  }
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  for (Running& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.process) continue;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (::WaitForSingleObject(c.process.get(), static_cast<DWORD>(std::max<int64_t>(left.count(), 0))) !=
        WAIT_OBJECT_0) {
      ADD_FAILURE() << "still inside SQLite after " << kBound.count() << " s: ended";
      continue;  // ended as the case goes
    }
    DWORD code = 0;
    ::GetExitCodeProcess(c.process.get(), &code);
    EXPECT_EQ(code, 0u) << test::ReadFileBytes(c.folder / L"child.log");
    const auto outcome = nlohmann::json::parse(test::ReadFileBytes(c.out), nullptr, false);
    EXPECT_EQ(outcome, (nlohmann::json{{"written", true}, {"read", true}})) << test::ReadFileBytes(c.out);
    if (c.plant == kLate) continue;  // the file is judged at open only: the connection ran none of it
    // The planted objects are gone from the store and kept aside with the file (one file).
    EXPECT_EQ(TriggersAndViews(c.path), 0);
    const std::vector<fs::path> aside = KeptAside(c);
    EXPECT_EQ(aside.size(), 1u);
    if (!aside.empty()) {
      EXPECT_GT(TriggersAndViews(aside.front().wstring()), 0);
    }
  }
}

}  // namespace
