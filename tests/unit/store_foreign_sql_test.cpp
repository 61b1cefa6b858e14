// The stores in the user's app data run no SQL of the file's author: a trigger or a view planted
// in the file, before the store opens or while it is open, never runs inside the installer. A
// file holding such objects is set aside and made again; the store's own rows still go in and
// come back out. Each case runs in a process of its own, so that a store caught in a planted
// statement fails its case within the bound and is ended, instead of holding up the test.
#include <windows.h>

#include <gtest/gtest.h>
#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstring>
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
#include "portable/sqlite/core/store_guard.h"
#include "portable/sqlite/core/store_schema_size.h"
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

tavrix::RequestFactory QueueFactory(const std::string& key) {
  return [key](const std::string& code, tavrix::EventMap map) {
    tavrix::RequestContext context;
    context.app_key = key;
    return std::make_shared<tavrix::TavrixRequest>(code, std::move(map), context);
  };
}

// Configs.db or OTable.db, opened as the installer opens it.
std::unique_ptr<config_table::ConfigTable> OpenConfigStore(Store store) {
  if (store == kConfigs) return std::make_unique<config_table::ConfigTable>(config_table::ConfigTable::GetDbPath());
  return std::make_unique<oem::OemTable>();
}

struct Outcome {
  bool written = false;
  bool read = false;
};

// A row through the store's own calls, and back.
Outcome WriteAndRead(Store store, Plant plant, const std::wstring& path, const std::string& key) {
  Outcome outcome;
  if (store == kConfigs || store == kOem) {
    const std::unique_ptr<config_table::ConfigTable> table = OpenConfigStore(store);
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
    tavrix::RequestStorage storage(QueueFactory(key));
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
    // A row planted with the file comes with it when the file is set aside: the store's row is
    // one of those loaded.
    outcome.read = std::any_of(loaded.begin(), loaded.end(), [](const auto& r) { return r->event_code() == "ev"; });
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

// Files another writer of a store made: the store's table written its own way, with objects of
// its own beside it. What runs nothing is taken as it is with its rows; what could run or mislead
// sets the file aside, and the rows of the store's own columns come with it into the new file.
// In this process: every connection is hardened, so nothing planted here can hold it.
struct Writer {
  const char* what;
  bool set_aside;
  // The file as the writer leaves it: "{t}" stands for the store's table, "{c}" for a text
  // column of it that is no key, "{create}" for the store's own CREATE statement; "<row>" writes
  // the writer's row (else it is written last), "<spaced>", "<missing>" and "<checked>" make the
  // store's table spaced another way, without its last column, or with a CHECK no row passes.
  std::vector<std::string> make;
  bool missing_column = false;  // the writer's table lacks the store's last column
};

std::string Filled(std::string text, const Shape& shape, const std::string& first_text_column) {
  for (const auto& [mark, value] : {std::pair<std::string, std::string>{"{t}", shape.table},
                                    {"{c}", first_text_column},
                                    {"{create}", shape.create}}) {
    for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + value.size())) {
      text.replace(at, mark.size(), value);
    }
  }
  return text;
}

// The store's CREATE statement laid out and cased another way.
std::string OtherSpacing(const std::string& create) {
  std::string text;
  for (const char ch : create) {
    if (ch == ',') {
      text += " ,\n\t";
    } else if (ch == '(') {
      text += " ( ";
    } else {
      text += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    }
  }
  return text;
}

// The store's table without its last column.
std::string WithoutLastColumn(const std::string& create) {
  const size_t last = create.rfind(',');
  return create.substr(0, last) + ")";
}

TEST(StoreForeignSql, OtherWritersFilesKeepTheirRows) {
  const Writer writers[] = {
      {"the store's own file (control)", false, {"{create}"}},
      {"other spacing and case", false, {"<spaced>"}},
      {"an extra plain index", false, {"{create}", "CREATE INDEX writer_index ON {t}({c})"}},
      {"sqlite_stat1 after ANALYZE", false, {"{create}", "CREATE INDEX writer_index ON {t}({c})", "<row>", "ANALYZE"}},
      {"ALTER TABLE ADD COLUMN", false, {"{create}", "ALTER TABLE {t} ADD COLUMN writer_note TEXT NOT NULL DEFAULT 'n'"}},
      {"another table", false, {"{create}", "CREATE TABLE writer_table(a, b)", "CREATE INDEX writer_index ON writer_table(b)"}},
      {"a CHECK the store's rows fail (not enforced)", false,
       {"<checked>", "PRAGMA ignore_check_constraints=ON"}},
      {"a trigger", true,
       {"{create}", "<row>", "CREATE TRIGGER writer_trigger AFTER INSERT ON {t} BEGIN DELETE FROM {t}; END"}},
      {"a view", true, {"{create}", "CREATE VIEW writer_view AS SELECT * FROM {t}"}},
      {"a virtual table", true,
       {"{create}", "<row>", "PRAGMA writable_schema=ON",
        "INSERT INTO sqlite_schema VALUES('table','writer_virtual','writer_virtual',0,"
        "'CREATE VIRTUAL TABLE writer_virtual USING writer_module(x)')"}},
      {"an index on an expression", true, {"{create}", "CREATE INDEX writer_index ON {t}(lower({c}))"}},
      {"an index with a WHERE", true, {"{create}", "CREATE INDEX writer_index ON {t}({c}) WHERE {c} IS NOT NULL"}},
      {"a generated column", true,
       {"{create}", "ALTER TABLE {t} ADD COLUMN writer_generated TEXT GENERATED ALWAYS AS (upper({c})) VIRTUAL"}},
      {"a missing column", true, {"<missing>"}, true},
      {"a unique index on another column", true, {"{create}", "CREATE UNIQUE INDEX writer_index ON {t}({c})"}},
      // Every insert of the store's would fail with "database or disk is full", every run.
      {"sqlite_sequence at the largest row id", true,
       {"{create}", "<row>", "UPDATE sqlite_sequence SET seq = 9223372036854775807"}},
      {"a row at the largest row id", true, {"{create}", "<row>", "UPDATE {t} SET id = 9223372036854775807"}},
  };
  const char* store_names[] = {"Configs.db", "install_states.db", "OTable.db", "telemetry queue"};
  test::ScratchDir scratch(L"other-writers");
  auto no_copies = DatabaseLogsPlaceSeam().Override([] { return DatabaseLogsPlace{}; });
  int number = 0;
  for (const Store store : {kConfigs, kInstallStates, kOem, kQueue}) {
    const Shape shape = ShapeOf(store);
    // The store's columns after its id, and a row of the writer's in them.
    std::vector<std::string> columns;
    for (std::string rest = std::string(shape.columns).substr(3); !rest.empty();) {
      const size_t comma = rest.find(',');
      columns.push_back(rest.substr(0, comma));
      rest = comma == std::string::npos ? std::string() : rest.substr(comma + 1);
    }
    std::vector<std::string> values;
    switch (store) {
      case kConfigs:
      case kOem:
        values = {"'before'", "'v0'", "0", "'{}'"};
        break;
      case kInstallStates:
        values = {"'before'", "'{\"s\":0}'"};
        break;
      case kQueue:
        // Held by a process when the file was left: it waits again in the new one.
        values = {"'before'", "0", "0", "5", "'{\"k\":\"v\"}'", "0", "1"};
        break;
    }
    // A text column that is no key of the store's.
    const std::string first_text_column = store == kQueue ? columns[0] : columns[1];
    for (const Writer& writer : writers) {
      const std::string what = std::string(store_names[store]) + ", " + writer.what;
      SCOPED_TRACE(what);
      const fs::path folder = scratch / std::to_wstring(++number);
      fs::create_directories(folder);
      const std::string key = "OW" + std::to_string(number) + WideToUtf8(test::NewGuidText().substr(1, 8));
      const std::wstring path = StorePath(store, folder.wstring(), key);
      {
        SQLite::Database db(WideToUtf8(path), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        std::vector<std::string> row_columns = columns;
        std::vector<std::string> row_values = values;
        if (writer.missing_column) {
          row_columns.pop_back();
          row_values.pop_back();
        }
        std::string names;
        std::string list;
        for (size_t i = 0; i < row_columns.size(); ++i) {
          names += (i ? "," : "") + row_columns[i];
          list += (i ? "," : "") + row_values[i];
        }
        const std::string row = "INSERT INTO " + std::string(shape.table) + "(" + names + ") VALUES(" + list + ")";
        bool row_written = false;
        for (const std::string& step : writer.make) {
          if (step == "<row>") {
            db.exec(row);
            row_written = true;
          } else if (step == "<spaced>") {
            db.exec(OtherSpacing(shape.create));
          } else if (step == "<missing>") {
            db.exec(WithoutLastColumn(shape.create));
          } else if (step == "<checked>") {
            std::string create = shape.create;
            create.insert(create.rfind(')'), ",CHECK(id < 0)");
            db.exec(create);
          } else {
            db.exec(Filled(step, shape, first_text_column));
          }
        }
        if (!row_written) db.exec(row);
        if (std::string(writer.what).find("ANALYZE") != std::string::npos) {
          EXPECT_TRUE(db.tableExists("sqlite_stat1"));
        }
      }
      auto db_folder = DatabaseFolderSeam().Override([folder] { return folder.wstring(); });
      bool before = false;
      bool after = false;
      if (store == kConfigs || store == kOem) {
        const std::unique_ptr<config_table::ConfigTable> table = OpenConfigStore(store);
        const auto row = table->Get("before");
        before = row && row->value == "v0";
        after = table->Set({"after", "v1", false, "{}"}) && table->Get("after") &&
                table->Get("after")->value == "v1";
      } else if (store == kInstallStates) {
        SqliteDatabase db;
        db.Initialize(GetInstallStateDbPath(), kInstallStatesCreateSql);
        if (const auto connection = db.database()) {
          before = connection->execAndGet("SELECT count(*) FROM install_states WHERE package_name='before'").getInt() == 1;
          after = SetInstallState(db, "after", "{\"s\":1}") &&
                  connection->execAndGet("SELECT install_state FROM install_states WHERE package_name='after'")
                          .getString() == "{\"s\":1}";
        }
      } else {
        tavrix::RequestStorage storage(QueueFactory(key));
        TavrixConfig config;
        config.app_key = key;
        if (storage.Init(WideToUtf8(folder.wstring()), config)) {
          tavrix::RequestList loaded;
          storage.LoadPendingRequests(loaded);
          before = loaded.size() == 1 && loaded.front()->event_code() == "before" &&
                   loaded.front()->event_map() == tavrix::EventMap{{"k", "v"}};
          tavrix::RequestContext context;
          context.app_key = key;
          int64_t row_id = 0;
          storage.RecordRequest(tavrix::TavrixRequest("after", {{"k", "v"}}, context), 0, row_id);
          storage.LoadPendingRequests(loaded);
          after = loaded.size() == 1 && loaded.front()->event_code() == "after";
        }
      }
      EXPECT_TRUE(before) << "the row written before the open";
      EXPECT_TRUE(after) << "a row of the store's, written and read";
      Running c(what, store, kTrigger);
      c.folder = folder;
      c.path = path;
      EXPECT_EQ(KeptAside(c).size(), writer.set_aside ? 1u : 0u);
      SQLite::Database now(WideToUtf8(path), SQLite::OPEN_READONLY);
      store_guard::HardenConnection(now);
      EXPECT_EQ(store_guard::ForeignSchemaObject(now, shape.create).foreign, "");
    }
  }
}

// The rule's finer cases on Configs.db's table: what misleads the store's REPLACE and its reads
// by place, and what would run at every write, is named; what runs nothing passes.
TEST(StoreForeignSql, TheSchemaRuleNamesWhatMisleads) {
  struct Case {
    const char* what;
    std::vector<std::string> make;
    std::string foreign;  // empty: taken
    bool carry = true;    // the rows of a file set aside are carried
  };
  std::vector<std::string> many = {config_table::kCreateSql};
  for (int i = 0; i < 70; ++i) many.push_back("CREATE INDEX i" + std::to_string(i) + " ON configs(value)");
  const Case cases[] = {
      {"a column in another place",
       {"CREATE TABLE configs(id INTEGER PRIMARY KEY AUTOINCREMENT,value TEXT,key varchar(256) unique,encrypt int,"
        "json_data TEXT)"},
       "table configs with column key in another place"},
      {"the key not unique",
       {"CREATE TABLE configs(id INTEGER PRIMARY KEY AUTOINCREMENT,key varchar(256),value TEXT,encrypt int,json_data "
        "TEXT)"},
       "table configs without a unique key of the program's"},
      {"an id that is not the row id",
       {"CREATE TABLE configs(id INT PRIMARY KEY,key varchar(256) unique,value TEXT,encrypt int,json_data TEXT)"},
       "table configs whose primary key is not its row id"},
      {"WITHOUT ROWID",
       {"CREATE TABLE configs(id INTEGER PRIMARY KEY,key varchar(256) unique,value TEXT,encrypt int,json_data TEXT) "
        "WITHOUT ROWID"},
       "table configs whose primary key is not its row id"},
      {"the key compared without case",
       {"CREATE TABLE configs(id INTEGER PRIMARY KEY AUTOINCREMENT,key varchar(256) unique COLLATE NOCASE,value TEXT,"
        "encrypt int,json_data TEXT)"},
       "table configs with another collation of column key"},
      {"an added column the rows leave empty",
       {"CREATE TABLE configs(id INTEGER PRIMARY KEY AUTOINCREMENT,key varchar(256) unique,value TEXT,encrypt int,"
        "json_data TEXT,note TEXT NOT NULL)"},
       "table configs with column note that the program's rows leave empty"},
      {"an added column filled from an expression",
       {"CREATE TABLE configs(id INTEGER PRIMARY KEY AUTOINCREMENT,key varchar(256) unique,value TEXT,encrypt int,"
        "json_data TEXT,note BLOB DEFAULT (zeroblob(1000)))"},
       "table configs with column note whose default is an expression"},
      {"an index under the store's table's name",
       {"CREATE TABLE other(a)", "CREATE INDEX configs ON other(a)"},
       "index configs in the place of the program's table"},
      {"an expression index on another table",
       {config_table::kCreateSql, "CREATE TABLE other(a)", "CREATE INDEX o ON other(a + 1)"},
       "index o on an expression"},
      {"more objects than a store has", many, "a schema of more than 64 objects", false},
      {"a default literal of 2 MB", {config_table::kCreateSql, "ALTER TABLE configs ADD COLUMN note BLOB DEFAULT x'" + std::string(4 << 20, '0') + "'"},
       "a schema of more than 262144 bytes", false},
      {"a default literal of 8 KiB",
       {config_table::kCreateSql, "ALTER TABLE configs ADD COLUMN note TEXT DEFAULT '" + std::string(8 << 10, 'n') + "'"},
       "table configs with column note whose default is longer than 4096 bytes"},
      {"a CHECK of 1 MB",
       {"CREATE TABLE configs(id INTEGER PRIMARY KEY AUTOINCREMENT,key varchar(256) unique,value TEXT,encrypt int,"
        "json_data TEXT,CHECK(value != '" + std::string(1 << 20, 'c') + "'))"},
       "a schema of more than 262144 bytes", false},
      // Every insert would fail with "database or disk is full": the rows go into a new file.
      {"sqlite_sequence at the largest row id",
       {config_table::kCreateSql, "INSERT INTO configs(key) VALUES('k')",
        "UPDATE sqlite_sequence SET seq = 9223372036854775807"},
       "table configs whose row ids are used up"},
      {"sqlite_sequence at the largest row id as text",
       {config_table::kCreateSql, "INSERT INTO configs(key) VALUES('k')",
        "UPDATE sqlite_sequence SET seq = '9223372036854775807'"},
       "table configs whose row ids are used up"},
      {"a row at the largest row id", {config_table::kCreateSql, "INSERT INTO configs(id, key) VALUES(9223372036854775807, 'k')"},
       "table configs whose row ids are used up"},
      {"row ids far from the largest (control)",
       {config_table::kCreateSql, "INSERT INTO configs(id, key) VALUES(4611686018427387904, 'k')"}, ""},
      // Each of these lets the file open and then refuses every write of the program's.
      {"an index by a collation only its writer has",
       {config_table::kCreateSql, "CREATE INDEX c ON configs(value COLLATE writers_own)"},
       "index c with a collation of its writer's"},
      {"a table that refuses values of another type",
       {"CREATE TABLE configs(id INTEGER PRIMARY KEY AUTOINCREMENT,key TEXT unique,value TEXT,encrypt INT,"
        "json_data TEXT) STRICT"},
       "table configs that refuses values of another type"},
      {"a program column that refuses an empty value",
       {"CREATE TABLE configs(id INTEGER PRIMARY KEY AUTOINCREMENT,key varchar(256) unique,value TEXT,encrypt int,"
        "json_data TEXT NOT NULL)"},
       "table configs whose column json_data refuses an empty value"},
      {"added plain columns with defaults, another table, plain indexes",
       {config_table::kCreateSql, "ALTER TABLE configs ADD COLUMN a INTEGER DEFAULT -1",
        "ALTER TABLE configs ADD COLUMN b TEXT", "CREATE TABLE other(x, y)", "CREATE INDEX o ON other(y DESC)",
        "CREATE INDEX c ON configs(value, encrypt)"},
       ""},
  };
  test::ScratchDir scratch(L"schema-rule");
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = WideToUtf8((scratch / (std::to_wstring(++number) + L".db")).wstring());
    {
      SQLite::Database db(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
      // Another writer's own collation: registered on its connection, unknown to the program's.
      sqlite3_create_collation(
          db.getHandle(), "writers_own", SQLITE_UTF8, nullptr,
          [](void*, int a_size, const void* a, int b_size, const void* b) {
            const int common = std::memcmp(a, b, static_cast<size_t>(std::min(a_size, b_size)));
            return common != 0 ? common : a_size - b_size;
          });
      for (const std::string& step : c.make) db.exec(step);
    }
    SQLite::Database db(path, SQLite::OPEN_READWRITE);
    store_guard::HardenConnection(db);
    const store_guard::SchemaVerdict verdict = store_guard::ForeignSchemaObject(db, config_table::kCreateSql);
    EXPECT_EQ(verdict.foreign, c.foreign);
    EXPECT_EQ(verdict.carry, c.carry);
  }
}

// `count` views written straight into sqlite_schema, as another program may: SQLite parses each
// of them at the first statement of every connection.
std::vector<std::string> ManyViews(int count) {
  return {"PRAGMA writable_schema=ON",
          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(count) +
              ") INSERT INTO sqlite_schema SELECT 'view', 'v' || i, 'v' || i, 0, 'CREATE VIEW v' || i || ' AS SELECT 1' "
              "FROM n",
          "PRAGMA writable_schema=OFF"};
}

// Makes a store file of `create` with the steps of `make`; with `keep_log`, the file is left in
// the write-ahead log mode and the steps stay in its log (as a writer's crash leaves them).
void MakeFile(const std::wstring& path, const std::string& create, const std::vector<std::string>& make,
              bool keep_log) {
  SQLite::Database db(WideToUtf8(path), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  db.exec(create);
  if (keep_log) {
    db.exec("PRAGMA journal_mode=WAL");
    int off = -1;
    ASSERT_EQ(sqlite3_db_config(db.getHandle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, &off), SQLITE_OK);
  }
  for (const std::string& step : make) db.exec(step);
}

// The schema's size read from the file's pages, its log's last commit included, before SQLite
// parses it; what the pages cannot show for sure is left to SQLite.
TEST(StoreForeignSql, TheSchemaIsMeasuredFromTheFilesPages) {
  using Verdict = store_guard::SchemaSize::Verdict;
  struct Case {
    const char* what;
    std::vector<std::string> make;  // after Configs.db's own table
    bool keep_log;
    Verdict verdict;
    std::string why;
  };
  const std::string long_check =
      "CREATE TABLE checked(a CHECK(a != '" + std::string(300 << 10, 'c') + "'))";
  const Case cases[] = {
      {"the store's own file", {"INSERT INTO configs(key) VALUES('k')"}, false, Verdict::kWithin, ""},
      {"the store's own file, its rows in the log", {"INSERT INTO configs(key) VALUES('k')"}, true, Verdict::kWithin, ""},
      {"1,000 views", ManyViews(1000), false, Verdict::kPast, "a schema of more than 64 objects"},
      {"1,000 views in the log only", ManyViews(1000), true, Verdict::kPast, "a schema of more than 64 objects"},
      {"a CHECK of 300 KiB", {long_check}, false, Verdict::kPast, "a schema of more than 262144 bytes"},
      {"a CHECK of 300 KiB in the log only", {long_check}, true, Verdict::kPast, "a schema of more than 262144 bytes"},
  };
  test::ScratchDir scratch(L"schema-size");
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::wstring path = (scratch / (std::to_wstring(++number) + L".db")).wstring();
    MakeFile(path, config_table::kCreateSql, c.make, c.keep_log);
    if (c.keep_log) {
      EXPECT_GT(fs::file_size(path + L"-wal"), 0u);
    }
    const store_guard::SchemaSize size = store_guard::MeasureSchema(path);
    EXPECT_EQ(size.verdict, c.verdict) << size.why;
    EXPECT_EQ(size.why, c.why);
    if (c.verdict == Verdict::kWithin) {
      EXPECT_EQ(size.objects, 3);  // the table, its key's index, sqlite_sequence
    }
  }
  // Not measured: no file yet; a file that is no database, or with a rollback journal beside it.
  const std::wstring missing = (scratch / L"missing.db").wstring();
  EXPECT_EQ(store_guard::MeasureSchema(missing).verdict, Verdict::kWithin);
  test::WriteFileBytes(missing, std::string(4096, 'x'));
  EXPECT_EQ(store_guard::MeasureSchema(missing).why, "no database header");
  // A journal is left to SQLite only when SQLite would play it back: one that begins with its
  // magic. Any other file at that name puts back no page, and leaves no way past the bound.
  const std::string magic = "\xd9\xd5\x05\xf9\x20\xa1\x63\xd7";
  const std::wstring journaled = (scratch / L"3.db").wstring();  // 1,000 views
  test::WriteFileBytes(journaled + L"-journal", magic + std::string(504, '\0'));
  EXPECT_EQ(store_guard::MeasureSchema(journaled).why, "a rollback journal beside it");
  for (const std::string& other : {std::string("x"), std::string(512, 'j'), std::string(512, '\0')}) {
    SCOPED_TRACE(other.size());
    test::WriteFileBytes(journaled + L"-journal", other);
    const store_guard::SchemaSize size = store_guard::MeasureSchema(journaled);
    EXPECT_EQ(size.verdict, Verdict::kPast) << size.why;
    EXPECT_EQ(size.why, "a schema of more than 64 objects");
  }
}

// A store file whose schema is past a bound is set aside before SQLite parses it, or, where its
// pages could not be measured, once SQLite passes a bound: its rows are not carried (reading them
// would parse the schema after all), and the store works on a new file.
TEST(StoreForeignSql, ASchemaPastItsBoundIsSetAsideUnread) {
  struct Case {
    const char* what;
    Store store;
    std::vector<std::string> make;  // after the store's table and its row "before"
    bool keep_log = false;          // the steps stay in the write-ahead log
    bool journal = false;           // a rollback journal beside the file: SQLite reads it as it is
    bool kept = false;              // the file is kept (the control), its row "before" read
  };
  const std::string long_check = "CREATE TABLE checked(a CHECK(a != '" + std::string(1 << 20, 'c') + "'))";
  std::vector<std::string> indexes;
  for (int i = 0; i < 40; ++i) indexes.push_back("CREATE INDEX i" + std::to_string(i) + " ON {t}(event_time)");
  const Case cases[] = {
      {"100,000 views", kConfigs, ManyViews(100000)},
      {"100,000 views", kQueue, ManyViews(100000)},
      {"1,000 views in the log only", kConfigs, ManyViews(1000), true},
      {"a CHECK of 1 MiB", kConfigs, {long_check}},
      {"a CHECK of 1 MiB", kQueue, {long_check}},
      {"a CHECK of 1 MiB, a rollback journal beside", kConfigs, {long_check}, false, true},
      {"a schema within the bounds (control)", kQueue, indexes, false, false, true},
  };
  test::ScratchDir scratch(L"schema-bound");
  auto no_copies = DatabaseLogsPlaceSeam().Override([] { return DatabaseLogsPlace{}; });
  int number = 0;
  for (const Case& c : cases) {
    const std::string what = std::string(c.what) + (c.store == kQueue ? ", the queue" : ", Configs.db");
    SCOPED_TRACE(what);
    const fs::path folder = scratch / std::to_wstring(++number);
    fs::create_directories(folder);
    const std::string key = "SB" + std::to_string(number) + WideToUtf8(test::NewGuidText().substr(1, 8));
    const std::wstring path = StorePath(c.store, folder.wstring(), key);
    const Shape shape = ShapeOf(c.store);
    std::vector<std::string> make = {
        c.store == kQueue ? "INSERT INTO tavrix_events(event_code, priority, report_count, event_time, event_content, "
                            "last_upload_failed_time, running) VALUES('before', 0, 0, 5, '{\"k\":\"v\"}', 0, 0)"
                          : "INSERT INTO configs(key, value, encrypt, json_data) VALUES('before', 'v0', 0, '{}')"};
    for (const std::string& step : c.make) make.push_back(Filled(step, shape, ""));
    const auto made = std::chrono::steady_clock::now();
    MakeFile(path, shape.create, make, c.keep_log);
    if (c.journal) test::WriteFileBytes(path + L"-journal", std::string(512, 'j'));
    const auto opened = std::chrono::steady_clock::now();
    auto db_folder = DatabaseFolderSeam().Override([folder] { return folder.wstring(); });
    bool before = false;
    bool after = false;
    if (c.store == kConfigs) {
      config_table::ConfigTable table(config_table::ConfigTable::GetDbPath());
      before = table.Get("before").has_value();
      after = table.Set({"after", "v1", false, "{}"}) && table.Get("after") && table.Get("after")->value == "v1";
    } else {
      tavrix::RequestStorage storage(QueueFactory(key));
      TavrixConfig config;
      config.app_key = key;
      if (storage.Init(WideToUtf8(folder.wstring()), config)) {
        tavrix::RequestList loaded;
        storage.LoadPendingRequests(loaded);
        before = !loaded.empty() && loaded.front()->event_code() == "before";
        tavrix::RequestContext context;
        context.app_key = key;
        int64_t row_id = 0;
        after = storage.RecordRequest(tavrix::TavrixRequest("after", {{"k", "v"}}, context), 0, row_id);
      }
    }
    const auto done = std::chrono::steady_clock::now();
    std::printf("%s: made in %lld ms, opened in %lld ms\n", what.c_str(),
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(opened - made).count()),
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(done - opened).count()));
    // Set aside, the row was not carried: its reading would have parsed the schema.
    EXPECT_EQ(before, c.kept) << "the row written before the open";
    EXPECT_TRUE(after) << "a row of the store's, written and read";
    Running aside(what, c.store, kTrigger);
    aside.folder = folder;
    aside.path = path;
    EXPECT_EQ(KeptAside(aside).size(), c.kept ? 0u : 1u);
  }
  // The rule's deadline covers the schema's load too, and past it a schema the measure could not
  // vouch for (here: no file to measure) is not judged either; yet the clock proves no bound
  // passed: the open fails, as a lock not had, and sets nothing aside.
  SQLite::Database unmeasured(":memory:", SQLite::OPEN_READWRITE);
  store_guard::HardenConnection(unmeasured);
  {
    auto no_time = store_guard::StoreDeadlinesSeam().Override({std::chrono::milliseconds(0), std::chrono::milliseconds(0)});
    try {
      const store_guard::SchemaVerdict verdict = store_guard::ForeignSchemaObject(unmeasured, kQueueCreate);
      ADD_FAILURE() << "judged out of time: \"" << verdict.foreign << "\", carry " << verdict.carry;
    } catch (const SQLite::Exception& e) {
      EXPECT_EQ(e.getErrorCode() & 0xFF, SQLITE_INTERRUPT) << e.what();
      EXPECT_STREQ(e.what(), "the schema not judged within 0 ms (the file is kept)");
    }
  }
  const store_guard::SchemaVerdict verdict = store_guard::ForeignSchemaObject(unmeasured, kQueueCreate);
  EXPECT_EQ(verdict.foreign, "");
  EXPECT_TRUE(verdict.carry);
}

// A schema the measure found within its bounds is judged in milliseconds: when the rule's
// deadline passes on it all the same (a neighbour's lock, a loaded or sleeping machine), the time
// was not the file's. It is kept as it is with its rows: that open fails, and the next one uses it.
TEST(StoreForeignSql, AHealthyFileOutOfTimeKeepsItsRows) {
  test::ScratchDir scratch(L"schema-late");
  auto no_copies = DatabaseLogsPlaceSeam().Override([] { return DatabaseLogsPlace{}; });
  const auto no_time = [] {
    return store_guard::StoreDeadlinesSeam().Override({std::chrono::milliseconds(0), std::chrono::milliseconds(0)});
  };
  std::vector<std::string> indexes;
  for (int i = 0; i < 40; ++i) indexes.push_back("CREATE INDEX i" + std::to_string(i) + " ON tavrix_events(event_time)");
  {
    SCOPED_TRACE("the rule alone");
    const std::wstring path = (scratch / L"late.db").wstring();
    MakeFile(path, kQueueCreate, indexes, false);
    SQLite::Database db(WideToUtf8(path), SQLite::OPEN_READWRITE);
    store_guard::HardenConnection(db);
    {
      auto late = no_time();
      try {
        const store_guard::SchemaVerdict verdict = store_guard::ForeignSchemaObject(db, kQueueCreate);
        ADD_FAILURE() << "judged out of time: \"" << verdict.foreign << "\", carry " << verdict.carry;
      } catch (const SQLite::Exception& e) {
        EXPECT_EQ(e.getErrorCode() & 0xFF, SQLITE_INTERRUPT) << e.what();
      }
    }
    EXPECT_EQ(store_guard::ForeignSchemaObject(db, kQueueCreate).foreign, "");
  }
  for (const Store store : {kConfigs, kQueue}) {
    const std::string what = store == kQueue ? "the queue" : "Configs.db";
    SCOPED_TRACE(what);
    const fs::path folder = scratch / Utf8ToWide(what);
    fs::create_directories(folder);
    const std::string key = "HL" + WideToUtf8(test::NewGuidText().substr(1, 8));
    const Shape shape = ShapeOf(store);
    Running files(what, store, kTrigger);
    files.folder = folder;
    files.path = StorePath(store, folder.wstring(), key);
    MakeFile(files.path, shape.create,
             {store == kQueue ? "INSERT INTO tavrix_events(event_code, priority, report_count, event_time, "
                                "event_content, last_upload_failed_time, running) VALUES('before', 0, 0, 5, "
                                "'{\"k\":\"v\"}', 0, 0)"
                              : "INSERT INTO configs(key, value, encrypt, json_data) VALUES('before', 'v0', 0, '{}')"},
             false);
    auto db_folder = DatabaseFolderSeam().Override([folder] { return folder.wstring(); });
    // Whether the store opened, and whether it held the row written before.
    const auto open = [&]() -> std::pair<bool, bool> {
      if (store == kConfigs) {
        config_table::ConfigTable table(config_table::ConfigTable::GetDbPath());
        const bool used = table.Set({"after", "v1", false, "{}"});
        return {used, table.Get("before").has_value()};
      }
      tavrix::RequestStorage storage(QueueFactory(key));
      TavrixConfig config;
      config.app_key = key;
      if (!storage.Init(WideToUtf8(folder.wstring()), config)) return {false, false};
      tavrix::RequestList loaded;
      storage.LoadPendingRequests(loaded);
      return {true, !loaded.empty() && loaded.front()->event_code() == "before"};
    };
    {
      auto late = no_time();
      EXPECT_EQ(open(), std::make_pair(false, false)) << "used out of time";
    }
    EXPECT_TRUE(KeptAside(files).empty());
    EXPECT_EQ(open(), std::make_pair(true, true)) << "the file, its row written before";
    EXPECT_TRUE(KeptAside(files).empty());
  }
}

// A healthy queue leaves a long log: a process ended before its checkpoint leaves its rows in the
// log (80 rows near the row bound: 74 MB). Such a log is measured, and the clock alone (the rule's deadline passed:
// a slow disk, a neighbour's lock) costs neither twin its rows, the checkpointed one nor the one
// with the long log: that open fails and the next one takes the file. A bound measured passed
// still sets a file aside within no time at all.
TEST(StoreForeignSql, AQueueWithALongLogKeepsItsRowsOutOfTime) {
  test::ScratchDir scratch(L"long-log");
  auto no_copies = DatabaseLogsPlaceSeam().Override([] { return DatabaseLogsPlace{}; });
  const auto no_time = [] {
    return store_guard::StoreDeadlinesSeam().Override({std::chrono::milliseconds(0), std::chrono::milliseconds(0)});
  };
  constexpr int kRows = 80;
  const std::string content = "{\"k\":\"" + std::string(900 << 10, 'x') + "\"}";
  struct Twin {
    const char* what;
    bool in_log;
    fs::path folder;
    std::string key;
    std::wstring path;
  };
  Twin twins[] = {{"the rewrite checkpointed"}, {"the rewrite in the log", true}};
  for (Twin& twin : twins) {
    twin.folder = scratch / (twin.in_log ? L"log" : L"file");
    fs::create_directories(twin.folder);
    twin.key = "LL" + WideToUtf8(test::NewGuidText().substr(1, 8));
    twin.path = StorePath(kQueue, twin.folder.wstring(), twin.key);
    {
      // The rows as a process that ended before its checkpoint leaves them, or checkpointed.
      SQLite::Database db(WideToUtf8(twin.path), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
      db.exec("PRAGMA journal_mode=WAL;PRAGMA synchronous=OFF;PRAGMA wal_autocheckpoint=0");
      db.exec(kQueueCreate);
      if (twin.in_log) {
        int off = -1;
        ASSERT_EQ(sqlite3_db_config(db.getHandle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, &off), SQLITE_OK);
      }
      SQLite::Transaction transaction(db);
      SQLite::Statement insert(db, "INSERT INTO tavrix_events(event_code, priority, report_count, event_time, "
                                   "event_content, last_upload_failed_time, running) VALUES('ev', 0, 0, 5, ?, 0, 1)");
      for (int i = 0; i < kRows; ++i) {
        insert.reset();
        insert.bind(1, content.data(), static_cast<int>(content.size()));
        insert.exec();
      }
      transaction.commit();
    }
  }
  EXPECT_FALSE(fs::exists(twins[0].path + L"-wal"));
  EXPECT_GT(fs::file_size(twins[1].path + L"-wal"), uint64_t{64} << 20);  // the measure's former bound
  for (Twin& twin : twins) {
    SCOPED_TRACE(twin.what);
    const store_guard::SchemaSize size = store_guard::MeasureSchema(twin.path);
    EXPECT_EQ(size.verdict, store_guard::SchemaSize::Verdict::kWithin) << size.why;
    TavrixConfig config;
    config.app_key = twin.key;
    Running files(twin.what, kQueue, kTrigger);
    files.folder = twin.folder;
    files.path = twin.path;
    {
      auto late = no_time();
      tavrix::RequestStorage storage(QueueFactory(twin.key));
      EXPECT_FALSE(storage.Init(WideToUtf8(twin.folder.wstring()), config)) << "used out of time";
    }
    EXPECT_TRUE(KeptAside(files).empty());
    {
      tavrix::RequestStorage storage(QueueFactory(twin.key));
      ASSERT_TRUE(storage.Init(WideToUtf8(twin.folder.wstring()), config));
      tavrix::RequestList loaded;
      storage.LoadPendingRequests(loaded);
      EXPECT_EQ(loaded.size(), static_cast<size_t>(tavrix::kLoadBatch));
    }
    EXPECT_TRUE(KeptAside(files).empty());
    SQLite::Database db(WideToUtf8(twin.path), SQLite::OPEN_READONLY);
    EXPECT_EQ(db.execAndGet("SELECT count(*) FROM tavrix_events WHERE length(event_content) = " +
                            std::to_string(content.size()))
                  .getInt(),
              kRows);
  }
  {
    SCOPED_TRACE("a schema measured past its bound, out of time");
    const fs::path folder = scratch / L"past";
    fs::create_directories(folder);
    const std::string key = "LP" + WideToUtf8(test::NewGuidText().substr(1, 8));
    Running files("past", kQueue, kTrigger);
    files.folder = folder;
    files.path = StorePath(kQueue, folder.wstring(), key);
    MakeFile(files.path, kQueueCreate, ManyViews(1000), false);
    TavrixConfig config;
    config.app_key = key;
    {
      // The new file is not judged in no time either: the next open takes it.
      auto late = no_time();
      tavrix::RequestStorage storage(QueueFactory(key));
      EXPECT_FALSE(storage.Init(WideToUtf8(folder.wstring()), config));
    }
    EXPECT_EQ(KeptAside(files).size(), 1u);
    tavrix::RequestStorage storage(QueueFactory(key));
    EXPECT_TRUE(storage.Init(WideToUtf8(folder.wstring()), config));
    EXPECT_EQ(KeptAside(files).size(), 1u);
  }
}

// A file set aside goes at the next setting aside only when all its rows went into the new file:
// a queue whose table another writer renamed under a view carries none of them, and its file
// stays; one whose rows were all carried goes.
TEST(StoreForeignSql, AFileSetAsideStaysUntilItsRowsAreCarried) {
  test::ScratchDir scratch(L"aside-kept");
  const std::string key = "AK" + WideToUtf8(test::NewGuidText().substr(1, 8));
  Running files("renamed", kQueue, kView);
  files.folder = scratch.path();
  files.path = StorePath(kQueue, scratch.wpath(), key);
  std::vector<std::string> make;
  for (int i = 0; i < 23; ++i) {
    make.push_back("INSERT INTO tavrix_events(event_code, priority, report_count, event_time, event_content, "
                   "last_upload_failed_time, running) VALUES('old', 0, 0, 5, '{\"k\":\"v\"}', 0, 0)");
  }
  make.push_back("ALTER TABLE tavrix_events RENAME TO events_kept");
  make.push_back("CREATE VIEW tavrix_events AS SELECT * FROM events_kept");
  MakeFile(files.path, kQueueCreate, make, false);
  TavrixConfig config;
  config.app_key = key;
  // Opens the queue, which sets its file aside, and stores one row of its own.
  const auto open = [&] {
    tavrix::RequestStorage storage(QueueFactory(key));
    ASSERT_TRUE(storage.Init(WideToUtf8(scratch.wpath()), config));
    tavrix::RequestContext context;
    context.app_key = key;
    int64_t row_id = 0;
    EXPECT_TRUE(storage.RecordRequest(tavrix::TavrixRequest("new", {{"k", "v"}}, context), 0, row_id));
  };
  const auto plant = [&] {
    SQLite::Database db(WideToUtf8(files.path), SQLite::OPEN_READWRITE);
    db.exec("CREATE TRIGGER planted BEFORE INSERT ON tavrix_events BEGIN SELECT 1; END");
  };
  const auto carried = [](const fs::path& aside) { return fs::exists(aside.wstring() + store_guard::kAllRowsCarried); };
  open();
  std::vector<fs::path> aside = KeptAside(files);
  ASSERT_EQ(aside.size(), 1u);
  const fs::path renamed = aside[0];
  EXPECT_FALSE(carried(renamed));
  plant();
  open();  // its one row, all the file held, carried
  aside = KeptAside(files);
  ASSERT_EQ(aside.size(), 2u);
  const fs::path whole = aside[0] == renamed ? aside[1] : aside[0];
  EXPECT_TRUE(carried(whole));
  plant();
  open();
  aside = KeptAside(files);
  EXPECT_EQ(aside.size(), 2u);
  EXPECT_EQ(std::count(aside.begin(), aside.end(), renamed), 1);
  EXPECT_EQ(std::count(aside.begin(), aside.end(), whole), 0);
  EXPECT_FALSE(fs::exists(whole.wstring() + store_guard::kAllRowsCarried));
  SQLite::Database db(WideToUtf8(renamed.wstring()), SQLite::OPEN_READONLY);
  EXPECT_EQ(db.execAndGet("SELECT count(*) FROM events_kept").getInt(), 23);
}

// The files kept of a kind: one noted as carried goes with what lies beside it, and so does what
// lies beside no file; the others stay up to the bound, the newest by their stamps, and the cap's
// removals are named. A second file set aside in the same second takes a name of its own.
TEST(StoreForeignSql, TheFilesSetAsideKeepABound) {
  test::ScratchDir scratch(L"aside-bound");
  const std::wstring path = (scratch / L"s.db").wstring();
  const std::wstring kind = L".foreign-";
  const auto aside = [&](const std::wstring& stamp) { return path + kind + stamp; };
  std::vector<std::wstring> not_carried;
  for (int day = 1; day <= 5; ++day) {
    not_carried.push_back(aside(L"2020010" + std::to_wstring(day) + L"-000000"));
    test::WriteFileBytes(not_carried.back(), "rows");
    test::WriteFileBytes(not_carried.back() + L"-wal", "log");
  }
  const std::wstring whole = aside(L"20200106-000000");
  test::WriteFileBytes(whole, "rows");
  test::WriteFileBytes(whole + L"-wal", "log");
  ASSERT_EQ(store_guard::NoteAllRowsCarried(whole), static_cast<DWORD>(ERROR_SUCCESS));
  const std::wstring orphan = aside(L"20191231-000000-wal");
  test::WriteFileBytes(orphan, "log");
  test::WriteFileBytes(aside(L"20240101-000000") + store_guard::kAllRowsCarried, "");  // left by a removal
  test::WriteFileBytes(path, "store");
  test::WriteFileBytes(path + L"-wal", "its log");
  const store_guard::SetAsideOutcome outcome = store_guard::SetAsideStoreFile(path, kind, L"20240101-000000");
  EXPECT_EQ(outcome.error, static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(outcome.aside, aside(L"20240101-000000"));
  EXPECT_EQ(test::ReadFileBytes(outcome.aside), "store");
  EXPECT_EQ(test::ReadFileBytes(outcome.aside + L"-wal"), "its log");
  EXPECT_FALSE(fs::exists(outcome.aside + store_guard::kAllRowsCarried)) << "a note of another file";
  EXPECT_FALSE(fs::exists(whole));
  EXPECT_FALSE(fs::exists(whole + L"-wal"));
  EXPECT_FALSE(fs::exists(whole + store_guard::kAllRowsCarried));
  EXPECT_FALSE(fs::exists(orphan));
  // Four in all: the new one and the three newest of the others.
  EXPECT_EQ(outcome.dropped, (std::vector<std::wstring>{not_carried[1], not_carried[0]}));
  for (size_t i = 0; i < not_carried.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(fs::exists(not_carried[i]), i >= 2);
    EXPECT_EQ(fs::exists(not_carried[i] + L"-wal"), i >= 2);
  }
  // Set aside again within the same second: the first keeps its name and its rows.
  test::WriteFileBytes(path, "store again");
  const store_guard::SetAsideOutcome again = store_guard::SetAsideStoreFile(path, kind, L"20240101-000000");
  EXPECT_EQ(again.error, static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(again.aside, aside(L"20240101-000000-1"));
  EXPECT_EQ(test::ReadFileBytes(again.aside), "store again");
  EXPECT_EQ(test::ReadFileBytes(outcome.aside), "store");
  EXPECT_EQ(again.dropped, (std::vector<std::wstring>{not_carried[2]}));
}

// A file set aside that cannot be removed (another process holds it open) stays whole: its note
// stays beside it, so the next setting aside removes it then, and the cap does not name it as
// removed.
TEST(StoreForeignSql, AFileSetAsideThatCannotGoStaysWhole) {
  test::ScratchDir scratch(L"aside-held");
  const std::wstring path = (scratch / L"s.db").wstring();
  const std::wstring kind = L".foreign-";
  const auto aside = [&](const std::wstring& stamp) { return path + kind + stamp; };
  // Opened as SQLite opens a store: others may read and write it, not delete it.
  const auto hold = [](const std::wstring& file) {
    return base::ScopedHandle(::CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  };
  const std::wstring whole = aside(L"20200110-000000");
  test::WriteFileBytes(whole, "rows");
  test::WriteFileBytes(whole + L"-wal", "log");
  ASSERT_EQ(store_guard::NoteAllRowsCarried(whole), static_cast<DWORD>(ERROR_SUCCESS));
  std::vector<std::wstring> not_carried;
  for (int day = 1; day <= 4; ++day) {
    not_carried.push_back(aside(L"2020010" + std::to_wstring(day) + L"-000000"));
    test::WriteFileBytes(not_carried.back(), "rows");
    test::WriteFileBytes(not_carried.back() + L"-wal", "log");
  }
  test::WriteFileBytes(path, "store");
  {
    const base::ScopedHandle held_whole = hold(whole);
    const base::ScopedHandle held_oldest = hold(not_carried[0]);
    ASSERT_TRUE(held_whole && held_oldest);
    const store_guard::SetAsideOutcome outcome = store_guard::SetAsideStoreFile(path, kind, L"20240101-000000");
    EXPECT_EQ(outcome.error, static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_TRUE(fs::exists(whole));
    EXPECT_TRUE(fs::exists(whole + store_guard::kAllRowsCarried)) << "its note went without it";
    EXPECT_TRUE(fs::exists(whole + L"-wal"));
    // The cap's oldest stays with its log, and is named as staying, not as removed.
    EXPECT_TRUE(fs::exists(not_carried[0]));
    EXPECT_TRUE(fs::exists(not_carried[0] + L"-wal"));
    EXPECT_TRUE(outcome.dropped.empty());
    ASSERT_EQ(outcome.not_removed.size(), 1u);
    EXPECT_EQ(outcome.not_removed[0].first, not_carried[0]);
    EXPECT_EQ(outcome.not_removed[0].second, static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  }
  // Let go: the next setting aside removes the carried file and the cap's oldest.
  test::WriteFileBytes(path, "store again");
  const store_guard::SetAsideOutcome again = store_guard::SetAsideStoreFile(path, kind, L"20240102-000000");
  EXPECT_EQ(again.error, static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_FALSE(fs::exists(whole));
  EXPECT_FALSE(fs::exists(whole + store_guard::kAllRowsCarried));
  EXPECT_EQ(again.dropped, (std::vector<std::wstring>{not_carried[1], not_carried[0]}));
  EXPECT_TRUE(again.not_removed.empty());
}

// A file is noted as carried whole only when no value of it stays behind: a column of the
// program's table that the program does not make (a newer writer's) is not carried, and its
// values keep the file.
TEST(StoreForeignSql, AColumnNotCarriedKeepsTheFile) {
  test::ScratchDir scratch(L"carry-columns");
  struct Case {
    const char* what;
    const char* table;
    bool all_rows;
  };
  const Case cases[] = {
      {"the program's columns", "CREATE TABLE configs(id INTEGER PRIMARY KEY, key varchar(256) unique, value TEXT, "
                                "encrypt int, json_data TEXT)",
       true},
      {"a newer writer's column", "CREATE TABLE configs(id INTEGER PRIMARY KEY, key varchar(256) unique, value TEXT, "
                                  "encrypt int, json_data TEXT, theirs TEXT DEFAULT 'kept')",
       false},
  };
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string from = WideToUtf8((scratch / (L"from" + std::to_wstring(++number) + L".db")).wstring());
    {
      SQLite::Database db(from, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
      db.exec(c.table);
      db.exec("INSERT INTO configs(key, value, encrypt, json_data) VALUES('k1', 'v1', 0, '{}'), ('k2', 'v2', 0, '')");
    }
    SQLite::Database into(WideToUtf8((scratch / (L"into" + std::to_wstring(number) + L".db")).wstring()),
                          SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    into.exec(config_table::kCreateSql);
    const store_guard::CarryOutcome outcome = store_guard::CarryProgramRows(from, into, config_table::kCreateSql);
    EXPECT_EQ(outcome.error, "");
    EXPECT_EQ(outcome.carried, 2);
    EXPECT_EQ(outcome.all_rows, c.all_rows);
  }
}

// A carry reads what a hostile file holds within its bounds: a row larger than the row bound
// stays behind unread, the carry stops at its totals, a value the program's id column cannot take
// gets a new id, and names are quoted as the file spells them.
TEST(StoreForeignSql, TheCarryIsBounded) {
  test::ScratchDir scratch(L"carry");
  const std::string from = WideToUtf8((scratch / L"aside.db").wstring());
  {
    SQLite::Database db(from, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db.exec("CREATE TABLE \"Configs\"(id TEXT, key varchar(256), value TEXT, encrypt int, json_data TEXT, \"a\"\"b\" "
            "TEXT)");
    db.exec("INSERT INTO Configs VALUES('x', 'k1', 'v1', 0, '{}', 'q'), (NULL, 'k2', zeroblob(5000), 0, '', 'q'),"
            "(7, 'k3', 'v3', 1, 'j', 'q'), (8, 'k1', 'again', 0, '', 'q'), (9, 'k4', 'v4', 0, '', 'q')");
  }
  struct Case {
    const char* what;
    store_guard::CarryLimits limits;
    std::string keys;  // carried, in their new id order
    int64_t carried;
    int64_t too_large;
    bool stopped;
  };
  // k1 comes twice: the second is read, neither written nor counted.
  const Case cases[] = {
      {"within the bounds", {}, "k1=v1,k2=,k3=v3,k4=v4", 4, 0, false},
      {"a row over the row bound", {1000, 1u << 20, 100}, "k1=v1,k3=v3,k4=v4", 3, 1, false},
      {"the total reached", {1u << 20, 5010, 100}, "k1=v1,k2=", 2, 0, true},  // texts: 6, 5002, then 5
      {"the row count reached", {1u << 20, 1u << 20, 2}, "k1=v1,k2=", 2, 0, true},
      {"the row count reached by the last key only", {1u << 20, 1u << 20, 4}, "k1=v1,k2=,k3=v3,k4=v4", 4, 0, false},
  };
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SQLite::Database into(WideToUtf8((scratch / (std::to_wstring(++number) + L".db")).wstring()),
                          SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    into.exec(config_table::kCreateSql);
    const store_guard::CarryOutcome outcome =
        store_guard::CarryProgramRows(from, into, config_table::kCreateSql, {{"encrypt", 0}}, c.limits);
    EXPECT_EQ(outcome.error, "");
    EXPECT_EQ(outcome.carried, c.carried);
    EXPECT_EQ(outcome.too_large, c.too_large);
    EXPECT_EQ(outcome.stopped, c.stopped);
    EXPECT_EQ(into.execAndGet("SELECT group_concat(key || '=' || CASE WHEN typeof(value) = 'blob' THEN '' ELSE value "
                              "END, ',') FROM (SELECT * FROM configs ORDER BY id)")
                  .getString(),
              c.keys);
    EXPECT_EQ(into.execAndGet("SELECT count(*) FROM configs WHERE encrypt != 0 OR typeof(id) != 'integer'").getInt(), 0);
  }
  {
    SCOPED_TRACE("past the carry's deadline");
    auto no_time = store_guard::StoreDeadlinesSeam().Override({std::chrono::milliseconds(20000), std::chrono::milliseconds(0)});
    SQLite::Database into(WideToUtf8((scratch / L"late.db").wstring()), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    into.exec(config_table::kCreateSql);
    const store_guard::CarryOutcome outcome = store_guard::CarryProgramRows(from, into, config_table::kCreateSql);
    EXPECT_EQ(outcome.error, "the file not carried within 0 ms");
    EXPECT_EQ(outcome.carried, 0);
    EXPECT_EQ(into.execAndGet("SELECT count(*) FROM configs").getInt(), 0);
  }
  // What keeps a value past the bound from being loaded at all: SQLite refuses it by its stored
  // length (k2's value lies on overflow pages, as any large value does).
  SQLite::Database read(from, SQLite::OPEN_READONLY);
  {
    const store_guard::ValueLimit limit(read, 1000);
    try {
      read.execAndGet("SELECT value FROM Configs WHERE key = 'k2'");
      ADD_FAILURE() << "a value past the limit was read";
    } catch (const SQLite::Exception& e) {
      EXPECT_EQ(e.getErrorCode(), SQLITE_TOOBIG) << e.what();
    }
  }
  EXPECT_EQ(read.execAndGet("SELECT length(value) FROM Configs WHERE key = 'k2'").getInt(), 5000);  // put back
}

}  // namespace
