// The event queue on disk: the back-off rule chosen by SQLite, load order and batch size, the
// first-process mark, what happens to unreadable rows and failures mid-batch, and a queue shared
// with a neighbour that holds its lock or takes rows at the same time.
#include <windows.h>

#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/scoped_handle.h"
#include "base/system_helpers.h"
#include "base/user_rights.h"
#include "helper_process.h"
#include "portable/sqlite/core/store_guard.h"
#include "report/storage.h"
#include "report/utils/tavrixutils.h"
#include "tavrix_test_support.h"

namespace {

using namespace tavrix;
using tavrix_test::FakeClocks;

struct StorageFixture {
  StorageFixture() : key(tavrix_test::UniqueKey("ST")), storage(tavrix_test::FactoryFor(nullptr, key)) {
    config.app_key = key;
    db_dir = WideToUtf8(scratch.wpath());
    EXPECT_TRUE(storage.Init(db_dir, config));
    path = storage.path();
  }
  // Inserts a waiting row directly: attempts made so far and seconds since the last failure.
  void AddRow(uint32_t report_count, int64_t failed_ago, int priority = 0, const std::string& content = "") {
    SQLite::Database db(path, SQLite::OPEN_READWRITE);
    SQLite::Statement insert(db,
                             "INSERT INTO tavrix_events (event_code, priority, report_count, event_time, "
                             "event_content, last_upload_failed_time, running) VALUES (?, ?, ?, 5, ?, ?, 0)");
    insert.bind(1, "ev" + std::to_string(next_row++));
    insert.bind(2, priority);
    insert.bind(3, static_cast<int64_t>(report_count));
    insert.bind(4, content.empty() ? std::string("{\"k\":\"v\"}") : content);
    insert.bind(5, failed_ago < 0 ? int64_t{0} : static_cast<int64_t>(NowSeconds()) - failed_ago);
    insert.exec();
  }
  std::vector<std::string> Load() {
    RequestList loaded;
    storage.LoadPendingRequests(loaded);
    std::vector<std::string> codes;
    for (const auto& request : loaded) codes.push_back(request->event_code());
    return codes;
  }

  FakeClocks clocks;
  test::ScratchDir scratch{L"tavrix-db"};
  std::string key;
  TavrixConfig config;
  std::string db_dir;
  RequestStorage storage;
  std::string path;
  int next_row = 0;
};

// Rows are due while tried fewer than 10 times, then only once (attempts - 2)^2 seconds passed.
TEST(TavrixStorage, BackOffRuleChoosesDueRows) {
  struct Case {
    uint32_t report_count;
    int64_t failed_ago;
    bool due;
  };
  const Case cases[] = {{0, -1, true},   {9, 1, true},    {10, 64, false}, {10, 65, true},
                        {11, 81, false}, {11, 82, true},  {20, 324, false}, {20, 325, true}};
  for (const Case& c : cases) {
    StorageFixture f;
    f.AddRow(c.report_count, c.failed_ago);
    EXPECT_EQ(f.Load().size(), c.due ? 1u : 0u) << c.report_count << " attempts, " << c.failed_ago << " s ago";
  }
  EXPECT_EQ(BuildPowerCondition(1700000000),
            " ( 1700000000 - last_upload_failed_time )  >  POWER(  ( report_count - 3 + 1 ) ,  2  ) ");
}

// Without the user's rights no call touches the queue: a request is not stored but kept as the
// database's failure (tried again later), never dropped as one that cannot be stored.
TEST(TavrixStorage, WithoutTheUsersRightsNothingRunsAndRequestsAreKept) {
  StorageFixture f;
  f.AddRow(0, -1);
  auto refused = base::UserRightsSeams::Token().Override([](DWORD* error) {
    *error = ERROR_PRIVILEGE_NOT_HELD;
    return base::UserRightsToken{};
  });
  const auto request = tavrix_test::FactoryFor(nullptr, f.key)("ev", EventMap{{"k", "v"}});
  int64_t row = -1;
  EXPECT_FALSE(f.storage.RecordRequest(*request, 0, row));
  EXPECT_TRUE(f.storage.last_failure_was_database());
  EXPECT_EQ(row, -1);
  EXPECT_TRUE(f.Load().empty());
  EXPECT_EQ(tavrix_test::CountRows(f.path, "running = 0"), 1);
}

// Twelve due rows: ten per load, higher priority first then oldest; loaded rows are marked running.
TEST(TavrixStorage, LoadsTenByPriorityThenAgeAndMarksThemRunning) {
  StorageFixture f;
  for (int i = 0; i < 12; ++i) f.AddRow(0, -1, i == 7 ? 1 : 0);
  const auto first = f.Load();
  ASSERT_EQ(first.size(), 10u);
  EXPECT_EQ(first[0], "ev7");
  EXPECT_EQ(first[1], "ev0");
  EXPECT_EQ(first[9], "ev9");
  EXPECT_EQ(tavrix_test::CountRows(f.path, "running = 1"), 10);
  EXPECT_EQ(f.Load(), (std::vector<std::string>{"ev10", "ev11"}));
  EXPECT_TRUE(f.Load().empty());
}

// Only the first process of an app key returns held rows to the queue; later ones leave the marks.
TEST(TavrixStorage, OnlyTheFirstProcessClearsRunningMarks) {
  StorageFixture f;
  f.AddRow(0, -1);
  ASSERT_EQ(f.Load().size(), 1u);
  RequestStorage second(tavrix_test::FactoryFor(nullptr, f.key));
  ASSERT_TRUE(second.Init(f.db_dir, f.config));  // the key's mark exists: this is not the first
  EXPECT_EQ(tavrix_test::CountRows(f.path, "running = 1"), 1);
}

// A row that does not parse is dropped and the load goes on; it never blocks later loads.
TEST(TavrixStorage, UnreadableRowIsRemovedAndTheRestLoads) {
  StorageFixture f;
  f.AddRow(0, -1);
  f.AddRow(0, -1, 0, "not json");
  f.AddRow(0, -1, 0, "{\"n\":1}");  // JSON, but not every value a string
  f.AddRow(0, -1);
  EXPECT_EQ(f.Load(), (std::vector<std::string>{"ev0", "ev3"}));
  EXPECT_EQ(tavrix_test::CountRows(f.path), 2);
}

// A failure in the middle of a batch hands out nothing: no event may be sent twice. (The queue
// runs no trigger, so the failure is the third row's request, which cannot be made.)
TEST(TavrixStorage, FailureMidBatchReturnsNothing) {
  StorageFixture f;
  for (int i = 0; i < 3; ++i) f.AddRow(0, -1);
  const RequestFactory made = tavrix_test::FactoryFor(nullptr, f.key);
  RequestStorage failing([&made](const std::string& code, EventMap map) {
    if (code == "ev2") throw std::runtime_error("no request");
    return made(code, std::move(map));
  });
  ASSERT_TRUE(failing.Init(f.db_dir, f.config));
  RequestList loaded;
  EXPECT_TRUE(failing.LoadPendingRequests(loaded).empty());
  EXPECT_EQ(tavrix_test::CountRows(f.path, "running = 0"), 3);  // the marks of rows 1 and 2 rolled back
}

// A row past 1 MiB (code and content) is not stored, and one another writer put in the queue is
// deleted by the load without being read; the rows beside it load.
TEST(TavrixStorage, ARowPastTheBoundIsNeitherStoredNorRead) {
  StorageFixture f;
  f.AddRow(0, -1);
  f.AddRow(0, -1, 0, "{\"k\":\"" + std::string(2u << 20, 'x') + "\"}");
  f.AddRow(0, -1);
  // Such a queue still opens as another key's first process, which returns every row to waiting.
  TavrixConfig other = f.config;
  other.app_key = tavrix_test::UniqueKey("BR");
  const std::string copy = GetStorageDbPath(f.db_dir, other.app_key);
  for (const char* part : {"", "-wal"}) {
    std::filesystem::copy_file(Utf8ToWide(f.path + part), Utf8ToWide(copy + part));
  }
  RequestStorage first(tavrix_test::FactoryFor(nullptr, other.app_key));
  EXPECT_TRUE(first.Init(f.db_dir, other));

  EXPECT_EQ(f.Load(), (std::vector<std::string>{"ev0", "ev2"}));
  EXPECT_EQ(tavrix_test::CountRows(f.path), 2);

  const auto at_bound = tavrix_test::FactoryFor(nullptr, f.key)("ev", {{"k", std::string((1u << 20) - 10, 'x')}});
  int64_t row_id = -1;
  EXPECT_TRUE(f.storage.RecordRequest(*at_bound, 0, row_id));  // {"k":"..."} and "ev": 1 MiB
  const auto past = tavrix_test::FactoryFor(nullptr, f.key)("ev", {{"k", std::string(1u << 20, 'x')}});
  int64_t untouched = -1;
  EXPECT_FALSE(f.storage.RecordRequest(*past, 0, untouched));
  EXPECT_FALSE(f.storage.last_failure_was_database());  // the event's fault: not kept for a retry
  EXPECT_EQ(untouched, -1);
}

// A row another writer made past the bound in any column (a value past what the connection reads,
// in the load's index too, or texts that together pass 1 MiB) is deleted unread at the first
// process's start, before its reset rewrites each row; the rest load.
TEST(TavrixStorage, ARowPastTheBoundInAnyColumnIsDeletedAtTheStart) {
  const std::string past = std::to_string(store_guard::kMaxStoreValueBytes + 1);
  struct Case {
    const char* what;
    std::function<void(SQLite::Database&)> make;  // makes the row "ev1" so
    bool unreadable;  // a value past the connection's limit: no load hands the row out
  };
  const Case cases[] = {
      {"event_time a blob past the connection's limit",
       [&](SQLite::Database& db) { db.exec("UPDATE tavrix_events SET event_time = zeroblob(" + past + ") WHERE id = 2"); },
       true},
      {"priority, in the load's index, past it",
       [&](SQLite::Database& db) { db.exec("UPDATE tavrix_events SET priority = zeroblob(" + past + ") WHERE id = 2"); },
       true},
      {"an added column past it",
       [&](SQLite::Database& db) {
         db.exec("ALTER TABLE tavrix_events ADD COLUMN extra");
         db.exec("UPDATE tavrix_events SET extra = zeroblob(" + past + ") WHERE id = 2");
       },
       true},
      {"texts and blobs of all columns past 1 MiB, each within it",
       [](SQLite::Database& db) {
         db.exec("ALTER TABLE tavrix_events ADD COLUMN extra");
         SQLite::Statement update(db, "UPDATE tavrix_events SET extra = zeroblob(600000), event_content = ? WHERE id = 2");
         update.bind(1, "{\"k\":\"" + std::string(500000, 'x') + "\"}");
         update.exec();
       },
       false},
      {"a text past 1 MiB after the content, within the connection's limit",
       [](SQLite::Database& db) {
         db.exec("ALTER TABLE tavrix_events ADD COLUMN extra");
         db.exec("UPDATE tavrix_events SET extra = CAST(zeroblob(2000000) AS TEXT) WHERE id = 2");
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StorageFixture f;
    for (int i = 0; i < 3; ++i) f.AddRow(0, -1);
    {
      SQLite::Database db(f.path, SQLite::OPEN_READWRITE);
      c.make(db);
    }
    // The first process of another key, on a copy: its reset rewrites every row it leaves.
    TavrixConfig other = f.config;
    other.app_key = tavrix_test::UniqueKey("PB");
    const std::string copy = GetStorageDbPath(f.db_dir, other.app_key);
    for (const char* part : {"", "-wal"}) {
      std::filesystem::copy_file(Utf8ToWide(f.path + part), Utf8ToWide(copy + part));
    }
    RequestStorage first(tavrix_test::FactoryFor(nullptr, other.app_key));
    ASSERT_TRUE(first.Init(f.db_dir, other));
    EXPECT_EQ(tavrix_test::CountRows(copy), 2);
    RequestList loaded;
    first.LoadPendingRequests(loaded);
    EXPECT_EQ(loaded.size(), 2u);
    // A later process of the same key resets nothing and sweeps nothing: a row no load can read
    // stops one load, which deletes it; one within the connection's limit is sent as it is.
    RequestStorage later(tavrix_test::FactoryFor(nullptr, f.key));
    ASSERT_TRUE(later.Init(f.db_dir, f.config));
    EXPECT_EQ(tavrix_test::CountRows(f.path), 3);
    if (c.unreadable) {
      EXPECT_TRUE(f.Load().empty());
      EXPECT_EQ(tavrix_test::CountRows(f.path), 2);
      EXPECT_EQ(f.Load(), (std::vector<std::string>{"ev0", "ev2"}));
    } else {
      EXPECT_EQ(f.Load(), (std::vector<std::string>{"ev0", "ev1", "ev2"}));
    }
  }
}

// The sweep of rows past the bound runs under the write lock, which every neighbour waits for: it
// runs at the first process's start, whose reset rewrites every row anyway, and not at a later
// process's start, which reads no row.
TEST(TavrixStorage, OnlyTheFirstProcessSweepsAtItsStart) {
  StorageFixture f;
  for (int i = 0; i < 3; ++i) f.AddRow(0, -1);
  int sweeps = 0;
  auto counted = StorageSweepSeam().Override([&sweeps] { ++sweeps; });
  RequestStorage later(tavrix_test::FactoryFor(nullptr, f.key));
  ASSERT_TRUE(later.Init(f.db_dir, f.config));
  EXPECT_EQ(sweeps, 0) << "a later process's start";
  TavrixConfig other = f.config;
  other.app_key = tavrix_test::UniqueKey("SW");
  RequestStorage first(tavrix_test::FactoryFor(nullptr, other.app_key));
  ASSERT_TRUE(first.Init(f.db_dir, other));
  EXPECT_EQ(sweeps, 1) << "a first process's start";
  EXPECT_EQ(f.Load(), (std::vector<std::string>{"ev0", "ev1", "ev2"}));
}

// A row made past the connection's limit while the queue runs stops one load at most: that load
// hands out nothing and deletes it, the next hands out the rest.
TEST(TavrixStorage, ARowMadePastTheBoundLaterIsDeletedByTheLoad) {
  StorageFixture f;
  for (int i = 0; i < 3; ++i) f.AddRow(0, -1);
  {
    SQLite::Database db(f.path, SQLite::OPEN_READWRITE);
    db.exec("UPDATE tavrix_events SET event_time = zeroblob(" + std::to_string(store_guard::kMaxStoreValueBytes + 1) +
            ") WHERE id = 2");
  }
  EXPECT_TRUE(f.Load().empty());
  EXPECT_EQ(tavrix_test::CountRows(f.path), 2);
  EXPECT_EQ(f.Load(), (std::vector<std::string>{"ev0", "ev2"}));
}

// A schema object longer than the connection reads makes SQLite refuse the whole schema: the file
// is set aside and a new queue works.
TEST(TavrixStorage, ASchemaPastTheBoundSetsTheFileAside) {
  FakeClocks clocks;
  test::ScratchDir scratch{L"tavrix-schema"};
  TavrixConfig config;
  config.app_key = tavrix_test::UniqueKey("SB");
  const std::string dir = WideToUtf8(scratch.wpath());
  {
    SQLite::Database db(GetStorageDbPath(dir, config.app_key), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db.exec("CREATE TABLE other(x CHECK (x != '" + std::string(store_guard::kMaxStoreValueBytes + 1, 'c') + "'))");
  }
  const RequestFactory factory = tavrix_test::FactoryFor(nullptr, config.app_key);
  RequestStorage storage(factory);
  ASSERT_TRUE(storage.Init(dir, config));
  int64_t row_id = -1;
  ASSERT_TRUE(storage.RecordRequest(*factory("new", EventMap{{"k", "v"}}), 0, row_id));
  RequestList loaded;
  storage.LoadPendingRequests(loaded);
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded.front()->event_code(), "new");
  size_t aside = 0;
  for (const auto& entry : std::filesystem::directory_iterator(scratch.path())) {
    if (entry.path().filename().wstring().find(L".foreign-") != std::wstring::npos) ++aside;
  }
  EXPECT_EQ(aside, 1u);
}

// The queue and the carry of a file set aside keep one bound: a row whose code and content make
// exactly 1 MiB is stored, handed out and carried; one byte more is neither.
TEST(TavrixStorage, TheRowAtTheBoundIsSentAndCarriedAlike) {
  FakeClocks clocks;
  test::ScratchDir scratch{L"tavrix-bound"};
  TavrixConfig config;
  config.app_key = tavrix_test::UniqueKey("RB");
  const std::string dir = WideToUtf8(scratch.wpath());
  const RequestFactory factory = tavrix_test::FactoryFor(nullptr, config.app_key);
  const std::string at_bound(1u << 20, 'x');  // {"k":"..."} and "ev": 1 MiB
  const auto request = factory("ev", {{"k", at_bound.substr(10)}});
  std::string path;
  {
    RequestStorage storage(factory);
    ASSERT_TRUE(storage.Init(dir, config));
    path = storage.path();
    int64_t row_id = -1;
    ASSERT_TRUE(storage.RecordRequest(*request, 0, row_id));
    RequestList loaded;
    storage.LoadPendingRequests(loaded);
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded.front()->event_map().at("k").size(), at_bound.size() - 10);
  }
  {
    // Another writer: a row one byte past, and a trigger, which sets the file aside.
    SQLite::Database db(path, SQLite::OPEN_READWRITE);
    SQLite::Statement insert(db,
                             "INSERT INTO tavrix_events (event_code, priority, report_count, event_time, event_content, "
                             "last_upload_failed_time, running) VALUES ('ev', 0, 0, 5, ?, 0, 0)");
    insert.bind(1, at_bound.substr(1));
    insert.exec();
    db.exec("CREATE TRIGGER planted AFTER INSERT ON tavrix_events BEGIN SELECT 1; END");
  }
  RequestStorage again(factory);
  ASSERT_TRUE(again.Init(dir, config));
  EXPECT_EQ(tavrix_test::CountRows(path), 1);
  RequestList loaded;
  again.LoadPendingRequests(loaded);
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded.front()->event_map().at("k").size(), at_bound.size() - 10);
}

void Power(sqlite3_context* context, int, sqlite3_value** argv) {
  sqlite3_result_double(context, std::pow(sqlite3_value_double(argv[0]), sqlite3_value_double(argv[1])));
}

// The load walks the queue's index to its rows, in its order: no scan of the table, no sort.
TEST(TavrixStorage, TheLoadWalksTheIndex) {
  StorageFixture f;
  SQLite::Database db(f.path, SQLite::OPEN_READONLY);
  db.createFunction("POWER", 2, true, nullptr, &Power);
  SQLite::Statement plan(db, "EXPLAIN QUERY PLAN " + PendingRowsQuery(NowSeconds()));
  std::string steps;
  while (plan.executeStep()) steps += plan.getColumn(3).getString() + "; ";
  EXPECT_NE(steps.find("USING INDEX tavrix_events_load"), std::string::npos) << steps;
  EXPECT_EQ(steps.find("TEMP B-TREE"), std::string::npos) << steps;
}

// Writes: the inserted row id, exact deletes, and content that is not UTF-8 refused by the JSON writer.
TEST(TavrixStorage, RecordUpdateAndDelete) {
  StorageFixture f;
  auto request = tavrix_test::FactoryFor(nullptr, f.key)("ev", {{"event_code", "ev"}, {"k", "v"}});
  request->attempt_count = 2;
  int64_t row_id = -1;
  ASSERT_TRUE(f.storage.RecordRequest(*request, 1, row_id));
  EXPECT_GT(row_id, 0);
  request->row_id = row_id;
  request->attempt_count = 3;
  EXPECT_TRUE(f.storage.UpdateFailedRequest(*request));
  EXPECT_EQ(tavrix_test::CountRows(f.path, "report_count = 3 AND running = 0 AND last_upload_failed_time = " +
                                               std::to_string(NowSeconds())),
            1);
  EXPECT_TRUE(f.storage.DeleteRequest(row_id));
  EXPECT_FALSE(f.storage.DeleteRequest(row_id));

  auto bad = tavrix_test::FactoryFor(nullptr, f.key)("ev", {{"k\xC0\x80", "v"}});
  int64_t untouched = -1;
  EXPECT_FALSE(f.storage.RecordRequest(*bad, 1, untouched));
  EXPECT_EQ(untouched, -1);
}

// Without a db folder or application-data folder the database is a bare file name.
TEST(TavrixStorage, DatabasePathFallsBackToABareName) {
  auto no_app_data = AppDataDirSeam().Override([] { return std::wstring(); });
  EXPECT_EQ(GetStorageDbPath("", "KEY"), "lk_KEY_0e.db");
  EXPECT_EQ(GetStorageDbPath("C:\\db", "KEY"), "C:\\db\\lk_KEY_0e.db");
  test::ScratchDir app_data(L"appdata");
  auto scratch_app_data = AppDataDirSeam().Override([&] { return app_data.wpath(); });
  EXPECT_EQ(GetStorageDbPath("", "KEY"), WideToUtf8(app_data.wpath()) + "\\Pelkrow\\tavrix\\lk_KEY_0e.db");
}

// A queue file that is not a database (a garbage log beside it) is kept aside under a dated
// name, and a new queue is made in its place; a later damage keeps the earlier file too (none of
// its rows was carried).
TEST(TavrixStorage, ADamagedFileIsKeptAsideWithTheEarlierOnes) {
  FakeClocks clocks;
  test::ScratchDir scratch(L"tavrix-damaged");
  TavrixConfig config;
  config.app_key = tavrix_test::UniqueKey("DM");
  const std::string dir = WideToUtf8(scratch.wpath());
  const std::wstring path = Utf8ToWide(GetStorageDbPath(dir, config.app_key));
  auto kept_aside = [&] {
    std::set<std::wstring> names;
    const std::wstring prefix = std::filesystem::path(path).filename().wstring() + L".damaged-";
    for (const auto& entry : std::filesystem::directory_iterator(scratch.path())) {
      const std::wstring name = entry.path().filename().wstring();
      if (name.rfind(prefix, 0) == 0) names.insert(name);
    }
    return names;
  };
  EXPECT_EQ(DamagedDbSuffix(clocks.system_ms), ".damaged-20231114-221320");
  const std::wstring first = path + Utf8ToWide(DamagedDbSuffix(clocks.system_ms));
  test::WriteFileBytes(path, std::string(4096, '\x5A'));
  test::WriteFileBytes(path + L"-wal", "not a log either");
  {
    RequestStorage storage(tavrix_test::FactoryFor(nullptr, config.app_key));
    ASSERT_TRUE(storage.Init(dir, config));
    auto request = tavrix_test::FactoryFor(nullptr, config.app_key)("ev", {{"k", "v"}});
    int64_t row_id = 0;
    EXPECT_TRUE(storage.RecordRequest(*request, 0, row_id));
  }
  EXPECT_EQ(test::ReadFileBytes(first), std::string(4096, '\x5A'));
  EXPECT_EQ(tavrix_test::CountRows(WideToUtf8(path)), 1);

  clocks.system_ms += 3'600'000;
  const std::wstring second = path + Utf8ToWide(DamagedDbSuffix(clocks.system_ms));
  test::WriteFileBytes(path, "SQLite format 3");
  {
    RequestStorage storage(tavrix_test::FactoryFor(nullptr, config.app_key));
    ASSERT_TRUE(storage.Init(dir, config));
  }
  // Both files.
  const std::wstring first_name = std::filesystem::path(first).filename().wstring();
  const std::wstring second_name = std::filesystem::path(second).filename().wstring();
  const auto kept = kept_aside();
  for (const std::wstring& name : {first_name, second_name}) {
    EXPECT_EQ(kept.count(name), 1u) << WideToUtf8(name);
  }
  EXPECT_EQ(test::ReadFileBytes(first), std::string(4096, '\x5A'));
  EXPECT_EQ(tavrix_test::CountRows(WideToUtf8(path)), 0);
}

// A queue as an earlier process left it: the table's layout, in the write-ahead log mode.
constexpr char kQueueTable[] =
    "CREATE TABLE tavrix_events(id INTEGER PRIMARY KEY AUTOINCREMENT,event_code TEXT,priority INTEGER,"
    "report_count INTEGER,event_time BIGINT,event_content BLOB,last_upload_failed_time INTEGER,running INTEGER)";

void CreateQueueTable(SQLite::Database& db) {
  db.exec(kQueueTable);
  db.exec("PRAGMA journal_mode=WAL");
}

// The set-up waits while a neighbour holds the database's lock, whether it is creating the file
// or writing to an existing queue, and shows the key's mark only with its reset; a lock held
// past the bound fails the set-up after waiting.
TEST(TavrixStorage, SetUpWaitsWhileANeighbourHoldsTheLock) {
  struct Case {
    const char* what;
    bool existing_queue;
    bool released;
  };
  const Case cases[] = {{"neighbour creating the file", false, true},
                        {"neighbour writing to the queue", true, true},
                        {"neighbour never lets go", true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::ScratchDir scratch{L"tavrix-busy"};
    TavrixConfig config;
    config.app_key = tavrix_test::UniqueKey("BZ");
    const std::string dir = WideToUtf8(scratch.wpath());
    const std::string path = GetStorageDbPath(dir, config.app_key);
    SQLite::Database neighbour(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    if (c.existing_queue) {
      CreateQueueTable(neighbour);
      neighbour.exec("BEGIN IMMEDIATE");
      neighbour.exec("INSERT INTO tavrix_events (event_code, report_count, running) VALUES ('held', 0, 1)");
    } else {
      neighbour.exec("BEGIN EXCLUSIVE");
      neighbour.exec(kQueueTable);  // another process's set-up of the same queue
    }
    base::ScopedHandle waiting(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    base::ScopedHandle finished(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    // Another process takes the key's mark as "an earlier process started": it must not show
    // before this first process has returned the rows to waiting, or that one's taken rows
    // would be freed under it.
    const std::wstring mark_name = L"TTavrixClient_" + Utf8ToWide(config.app_key);
    std::atomic<bool> mark_shown{false};
    auto seen = StorageBusyWaitSeam().Override([&] {
      if (HANDLE mark = ::OpenMutexW(SYNCHRONIZE, FALSE, mark_name.c_str())) {
        mark_shown = true;
        ::CloseHandle(mark);
      }
      ::SetEvent(waiting.get());
    });
    // Released: a bound no scheduling delay reaches. Held: a short one, to see it end the wait;
    // it runs from the first busy answer, so however late the set-up gets there, it waits first.
    const auto bound = c.released ? std::chrono::milliseconds(600000) : std::chrono::milliseconds(200);
    auto limits = StorageBusyLimitsSeam().Override(StorageBusyLimits{bound, bound});
    RequestStorage storage(tavrix_test::FactoryFor(nullptr, config.app_key));
    bool opened = false;
    std::thread opener([&] {
      opened = storage.Init(dir, config);
      ::SetEvent(finished.get());
    });
    const HANDLE events[] = {waiting.get(), finished.get()};
    EXPECT_EQ(::WaitForMultipleObjects(2, events, FALSE, 60000), WAIT_OBJECT_0) << "the set-up did not wait";
    if (c.released) neighbour.exec("COMMIT");
    opener.join();
    EXPECT_EQ(opened, c.released);
    EXPECT_FALSE(mark_shown) << "the mark showed before the reset";
    if (!c.released) {
      neighbour.exec("ROLLBACK");
    } else if (c.existing_queue) {
      // The first process of the key: the neighbour's row, committed before the reset, waits again.
      EXPECT_EQ(tavrix_test::CountRows(path, "running = 0"), 1);
    }
  }
}

// What a failed open writes to the SDK log, as a process with the log on writes it: the error
// text, and for the open itself the file's path.
TEST(TavrixStorage, FailedOpenLogLines) {
  struct Case {
    const char* what;
    int kind;  // 0: a folder at the file's name; 1: a damaged file; 2: a table of another layout
    bool opened;
    std::string line;  // the end of one line of the log; "{path}" stands for the file's path
  };
  const Case cases[] = {
      {"the file cannot be opened", 0, false, "db init error:unable to open database file, path: {path}"},
      {"the table set-up fails (the damaged file is then kept aside)", 1, true, "db query error:file is not a database"},
      {"a table the queue cannot use (the file is then kept aside)", 2, true,
       "db holds table tavrix_events without column priority, which could run or mislead the queue, path: {path}"},
  };
  const auto worker = std::filesystem::path(GetExePath()).parent_path() / L"storage_queue_worker.exe";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::ScratchDir scratch{L"tavrix-openlog"};
    const std::string key = tavrix_test::UniqueKey("OL");
    const std::string path = GetStorageDbPath(WideToUtf8(scratch.wpath()), key);
    if (c.kind == 0) {
      std::filesystem::create_directory(Utf8ToWide(path));
    } else if (c.kind == 1) {
      test::WriteFileBytes(Utf8ToWide(path), std::string(4096, '\x5A'));
    } else {
      SQLite::Database db(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
      db.exec("CREATE TABLE tavrix_events(id INTEGER PRIMARY KEY AUTOINCREMENT,event_code TEXT)");
    }
    const std::filesystem::path logs = scratch / L"log";
    std::filesystem::create_directory(logs);
    HANDLE process = test::StartHelper(worker, L"--open \"" + scratch.wpath() + L"\" " + Utf8ToWide(key) + L" \"" +
                                                   logs.wstring() + L"\"");
    ASSERT_NE(process, nullptr) << "error " << ::GetLastError();
    EXPECT_EQ(test::WaitAndClose(process), c.opened ? 0u : 3u);
    std::string wanted = c.line;
    if (const size_t at = wanted.find("{path}"); at != std::string::npos) wanted.replace(at, 6, path);
    const std::string log = test::ReadFileBytes(logs / L"tavrix_report.log");
    EXPECT_NE(log.find("] " + wanted + "\r\n"), std::string::npos) << log;
  }
}

// Two processes start together on a queue that holds events: each stores events of its own while
// both take due rows. Every event is taken exactly once, and none is left behind.
TEST(TavrixStorage, TwoProcessesShareOneQueue) {
  constexpr int kQueued = 200;
  constexpr int kEvents = 100;  // per process
  const std::wstring names[] = {L"A", L"B"};
  test::ScratchDir scratch{L"tavrix-shared"};
  const std::string key = tavrix_test::UniqueKey("SQ");
  const std::string path = GetStorageDbPath(WideToUtf8(scratch.wpath()), key);
  std::vector<std::string> expected;
  {
    SQLite::Database db(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    CreateQueueTable(db);
    SQLite::Transaction transaction(db);
    SQLite::Statement insert(db,
                             "INSERT INTO tavrix_events (event_code, priority, report_count, event_time, "
                             "event_content, last_upload_failed_time, running) VALUES (?, 0, 0, 5, ?, 0, 0)");
    for (int i = 0; i < kQueued; ++i) {
      expected.push_back("Q-" + std::to_string(i));
      insert.reset();
      insert.bind(1, expected.back());
      insert.bind(2, "{\"event_code\":\"" + expected.back() + "\"}");
      insert.exec();
    }
    transaction.commit();
  }
  for (const std::wstring& name : names) {
    for (int i = 0; i < kEvents; ++i) expected.push_back(WideToUtf8(name) + "-" + std::to_string(i));
  }

  const auto worker = std::filesystem::path(GetExePath()).parent_path() / L"storage_queue_worker.exe";
  test::NamedEvent ready[2];
  test::NamedEvent go;
  std::vector<HANDLE> processes;
  for (int p = 0; p < 2; ++p) {
    const std::wstring tail = L"\"" + scratch.wpath() + L"\" " + Utf8ToWide(key) + L" " + names[p] + L" " +
                              std::to_wstring(kEvents) + L" " + ready[p].name() + L" " + go.name() + L" \"" +
                              (scratch / (names[p] + L".taken")).wstring() + L"\"";
    processes.push_back(test::StartHelper(worker, tail));
    EXPECT_NE(processes.back(), nullptr) << "error " << ::GetLastError();
  }
  for (auto& process_ready : ready) EXPECT_TRUE(process_ready.Wait(60000));
  go.Set();
  for (HANDLE process : processes) {
    if (process) {
      EXPECT_EQ(test::WaitAndClose(process), 0u);
    }
  }

  std::set<int64_t> ids;
  std::map<std::string, int> taken;
  std::string twice, gone, lost;
  for (const std::wstring& name : names) {
    std::ifstream in(scratch / (name + L".taken"));
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      int64_t id = 0;
      std::string code;
      int deleted = 0;
      fields >> id >> code >> deleted;
      if (!ids.insert(id).second) twice += " " + code;
      if (deleted != 1) gone += " " + code;
      ++taken[code];
    }
  }
  for (const std::string& code : expected) {
    if (taken[code] == 0) lost += " " + code;
  }
  EXPECT_EQ(twice, "") << "taken by both processes";
  EXPECT_EQ(gone, "") << "deleted by the other process first";
  EXPECT_EQ(lost, "") << "never taken";
  EXPECT_EQ(taken.size(), expected.size());
  EXPECT_EQ(tavrix_test::CountRows(path), 0);
}

}  // namespace
