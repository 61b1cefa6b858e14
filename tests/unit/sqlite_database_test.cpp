// The database wrapper: opening and its settings, and the once-only reports with file copies.
#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "base/held_chain.h"
#include "base/system_helpers.h"
#include "base/user_rights.h"
#include "portable/sqlite/core/sqlite_database.h"
#include "recording_folders.h"
#include "sqlite_test_support.h"

namespace fs = std::filesystem;

namespace {

const char kCreate[] = "CREATE TABLE IF NOT EXISTS t(id INTEGER PRIMARY KEY AUTOINCREMENT,k TEXT)";

using SqliteDatabaseTest = test::StoreTest;

TEST_F(SqliteDatabaseTest, OpensInAMissingFolderWithWalFullSyncAndTheBusyWait) {
  const fs::path path = db_dir_ / L"sub" / L"a.db";
  SqliteDatabase db;
  db.Initialize(path.wstring(), kCreate);
  ASSERT_TRUE(db.is_open());
  EXPECT_TRUE(fs::is_regular_file(path));
  auto conn = db.database();
  EXPECT_EQ(conn->execAndGet("PRAGMA journal_mode").getString(), "wal");
  EXPECT_EQ(conn->execAndGet("PRAGMA synchronous").getInt(), 2);
  EXPECT_EQ(conn->execAndGet("PRAGMA busy_timeout").getInt(), 5000);
  EXPECT_TRUE(conn->tableExists("t"));
  EXPECT_TRUE(Events().empty());

  // A second open of the existing file keeps it and its table.
  conn->exec("INSERT INTO t(k) VALUES('x')");
  SqliteDatabase again;
  again.Initialize(path.wstring(), kCreate);
  ASSERT_TRUE(again.is_open());
  EXPECT_EQ(again.database()->execAndGet("SELECT count(*) FROM t").getInt(), 1);
}

// A file holding what the store does not make is used only once it is set aside: while another
// connection keeps it open it cannot be moved, and the store stays closed with that cause
// reported, the file left as it was.
TEST_F(SqliteDatabaseTest, AForeignFileThatCannotBeSetAsideIsNotUsed) {
  const fs::path path = db_dir_ / L"f.db";
  fs::create_directories(db_dir_);
  SQLite::Database holder(path.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  holder.exec(kCreate);
  holder.exec("CREATE TRIGGER planted AFTER INSERT ON t BEGIN DELETE FROM t; END");
  SqliteDatabase db;
  db.Initialize(path.wstring(), kCreate);
  EXPECT_FALSE(db.is_open());
  const auto events = Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].at("scene"), std::to_string(kDbOpPrepare));
  EXPECT_EQ(events[0].at("detail"), "the db holds trigger planted; the file not set aside: error 32");
  EXPECT_EQ(holder.execAndGet("SELECT count(*) FROM sqlite_schema WHERE name='planted'").getInt(), 1);
  for (const auto& entry : fs::directory_iterator(db_dir_)) {
    EXPECT_EQ(entry.path().filename().wstring().find(L".foreign-"), std::wstring::npos) << entry.path();
  }
}

// Closing the last connection copies the log into the file; the next open reads the write.
TEST_F(SqliteDatabaseTest, AWriteReachesTheFileOnCloseAndTheNextOpenReadsIt) {
  const fs::path path = db_dir_ / L"b.db";
  {
    SqliteDatabase db;
    db.Initialize(path.wstring(), kCreate);
    ASSERT_TRUE(db.is_open());
    db.database()->exec("INSERT INTO t(k) VALUES('kept')");
  }
  EXPECT_FALSE(fs::exists(path.wstring() + L"-wal"));
  SqliteDatabase again;
  again.Initialize(path.wstring(), kCreate);
  ASSERT_TRUE(again.is_open());
  EXPECT_EQ(again.database()->execAndGet("SELECT k FROM t").getString(), "kept");
}

// The copy a report leaves in the logs folder holds every committed row, also those the open
// connection still keeps in the write-ahead log, and is one file.
TEST_F(SqliteDatabaseTest, TheReportsCopyHoldsEveryCommittedRow) {
  const fs::path path = db_dir_ / L"c.db";
  SqliteDatabase db;
  db.Initialize(path.wstring(), kCreate);
  ASSERT_TRUE(db.is_open());
  for (const char* k : {"a", "b", "c"}) db.database()->exec(std::string("INSERT INTO t(k) VALUES('") + k + "')");
  ASSERT_GT(fs::file_size(path.wstring() + L"-wal"), 0u);  // the rows are in the log so far
  ReportOnceImpl(kDbOpReplace, path.wstring(), "boom", "SQL");
  const auto events = Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].at("extra_code"), "1");
  const fs::path copy = logs_dir_ / L"c.db.log";
  EXPECT_FALSE(fs::exists(copy.wstring() + L"-wal"));
  SQLite::Database read(copy.string(), SQLite::OPEN_READONLY);
  EXPECT_EQ(read.execAndGet("SELECT group_concat(k, '') FROM t").getString(), "abc");
  // The source keeps its rows and stays usable.
  db.database()->exec("INSERT INTO t(k) VALUES('d')");
  EXPECT_EQ(db.database()->execAndGet("SELECT count(*) FROM t").getInt(), 4);
}

// The copy is written as administrator into the install folder: only from a chain of folders
// the folder rule trusts, reached one name at a time and never through a link, with a fresh
// file in place of what stood at its name. Otherwise there is no copy, and the report says so.
TEST_F(SqliteDatabaseTest, TheCopyGoesOnlyIntoATrustedChainWithoutLinks) {
  const fs::path path = db_dir_ / L"c.db";
  fs::create_directories(db_dir_);
  {
    SQLite::Database make(path.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    make.exec(kCreate);
    make.exec("INSERT INTO t(k) VALUES('a'),('b'),('c')");
  }
  const std::wstring install = dir_.path().wstring();
  const std::vector<base::AccessEntry> others_modify = {{test::kAdmins, FILE_ALL_ACCESS, false},
                                                        {test::kAuthenticatedUsers, 0x1301bf, false}};
  struct Case {
    const char* what;
    std::wstring link;          // a level (or the copy's name) marked as a junction
    bool install_others_modify;  // the install folder is one others may change
    bool copied;
    bool folder_at_name = false;  // a folder stands at the copy's name
  };
  const Case cases[] = {
      {"a trusted chain: a stale copy is replaced", L"", false, true},
      {"a link at the copy's name is replaced as itself", L"c.db.log", false, true},
      {"a folder at the copy's name refuses the copy", L"", false, false, true},
      {"a junction at the logs folder", L"logs", false, false},
      {"a junction at the versioned folder", L"1.0.0.0", false, false},
      {"an install folder others may change", L"", true, false},
  };
  for (const Case& c : cases) {
    test::RecordingFolders folders;
    if (c.install_others_modify) folders.entries[test::Key(install)] = others_modify;
    auto link = base::g_link_attributes.Override([&](const std::wstring& level, DWORD reported) {
      return !c.link.empty() && fs::path(level).filename() == c.link ? reported | FILE_ATTRIBUTE_REPARSE_POINT
                                                                      : reported;
    });
    fs::remove_all(dir_.path() / L"Application");
    fs::create_directories(logs_dir_);
    if (c.folder_at_name) {
      fs::create_directories(logs_dir_ / L"c.db.log");
      test::WriteFileBytes(logs_dir_ / L"c.db.log" / L"inside", "kept");
    } else {
      test::WriteFileBytes(logs_dir_ / L"c.db.log", "stale");
    }
    const size_t before = Events().size();
    ReportOnceImpl(kDbOpReplace, path.wstring(), "boom", "SQL");
    const auto events = Events();
    ASSERT_EQ(events.size(), before + 1) << c.what;
    EXPECT_EQ(events.back().at("extra_code"), c.copied ? "1" : "0") << c.what;
    EXPECT_EQ(events.back().at("extra_detail"), c.copied ? "db file copy success: c.db." : "db file copy failed: c.db.")
        << c.what;
    if (c.copied) {
      SQLite::Database read((logs_dir_ / L"c.db.log").string(), SQLite::OPEN_READONLY);
      EXPECT_EQ(read.execAndGet("SELECT group_concat(k, '') FROM t").getString(), "abc") << c.what;
    } else if (c.folder_at_name) {
      EXPECT_TRUE(test::ReadFileBytes(logs_dir_ / L"c.db.log" / L"inside") == "kept") << c.what;  // left as it was
    } else {
      EXPECT_TRUE(test::ReadFileBytes(logs_dir_ / L"c.db.log") == "stale") << c.what;  // left as it was
    }
  }
}

// A writer that holds the file: SQLite waits for it up to the busy bound. One that lets go in
// time gives the snapshot with its write; one that holds on gives the file as it is, whole,
// and never an empty snapshot counted as a copy.
TEST_F(SqliteDatabaseTest, AWriterHoldingTheFileNeverGivesAnEmptyCopy) {
  fs::create_directories(db_dir_);
  struct Case {
    const char* what;
    bool lets_go;
    int busy_ms;
    const char* rows;
  };
  const Case cases[] = {
      {"held past the busy bound: the file as it is", false, 300, "abc"},
      {"let go within the bound: the snapshot with the write", true, 60000, "abcd"},
  };
  int n = 0;
  for (const Case& c : cases) {
    auto busy = DatabaseBusyTimeoutSeam().Override(c.busy_ms);
    const std::wstring name = L"held" + std::to_wstring(++n) + L".db";
    const fs::path path = db_dir_ / name;
    {
      SQLite::Database make(path.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
      make.exec(kCreate);
      make.exec("INSERT INTO t(k) VALUES('a'),('b'),('c')");
    }
    SQLite::Database writer(path.string(), SQLite::OPEN_READWRITE);
    writer.exec("BEGIN EXCLUSIVE");
    writer.exec("INSERT INTO t(k) VALUES('d')");
    std::thread release;
    if (c.lets_go) {
      release = std::thread([&writer] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        writer.exec("COMMIT");
      });
    }
    ReportOnceImpl(kDbOpReplace, path.wstring(), "boom", "SQL");
    if (release.joinable()) release.join();
    const auto events = Events();
    ASSERT_FALSE(events.empty()) << c.what;
    EXPECT_EQ(events.back().at("extra_code"), "1") << c.what;
    SQLite::Database read((logs_dir_ / (name + L".log")).string(), SQLite::OPEN_READONLY);
    EXPECT_EQ(read.execAndGet("SELECT group_concat(k, '') FROM t").getString(), c.rows) << c.what;
  }
}

TEST_F(SqliteDatabaseTest, AFolderInPlaceOfTheFileIsClosedAndReportedOnceWithoutACopy) {
  const fs::path path = db_dir_ / L"Configs.db";
  fs::create_directories(path);
  for (int i = 0; i < 2; ++i) {
    SqliteDatabase db;
    db.Initialize(path.wstring(), kCreate);
    EXPECT_FALSE(db.is_open());
  }
  const auto events = Events();
  ASSERT_EQ(events.size(), 1u);
  const auto& e = events[0];
  EXPECT_EQ(e.at("scene"), "6");
  EXPECT_EQ(e.at("sql_str"), "");
  EXPECT_EQ(e.at("result"), "0");
  EXPECT_EQ(e.at("code"), "-1");
  EXPECT_EQ(e.at("extra_code"), "0");
  EXPECT_EQ(e.at("extra_detail"), "db file not exist: .");
  EXPECT_FALSE(e.at("detail").empty());
  EXPECT_FALSE(fs::exists(logs_dir_));
}

TEST_F(SqliteDatabaseTest, ACorruptFileIsClosedReportedOnceAndCopiedIntoTheLogs) {
  const fs::path path = db_dir_ / L"bad.db";
  fs::create_directories(db_dir_);
  const std::string junk(8192, 'Z');
  test::WriteFileBytes(path, junk);

  SqliteDatabase db;
  db.Initialize(path.wstring(), kCreate);
  EXPECT_FALSE(db.is_open());
  auto events = Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].at("scene"), "1");
  EXPECT_EQ(events[0].at("sql_str"), kCreate);
  EXPECT_EQ(events[0].at("extra_code"), "1");
  EXPECT_EQ(events[0].at("extra_detail"), "db file copy success: bad.db.");
  EXPECT_NE(events[0].at("detail").find("not a database"), std::string::npos) << events[0].at("detail");
  EXPECT_EQ(test::ReadFileBytes(logs_dir_ / L"bad.db.log"), junk);

  // The same failure again: no event and no fresh copy.
  fs::remove(logs_dir_ / L"bad.db.log");
  SqliteDatabase again;
  again.Initialize(path.wstring(), kCreate);
  EXPECT_FALSE(again.is_open());
  EXPECT_EQ(Events().size(), 1u);
  EXPECT_FALSE(fs::exists(logs_dir_ / L"bad.db.log"));
}

// A failure copy is at most 4 MiB, whatever length the file claims: a file past it is copied byte
// for byte up to the bound and never snapshot in memory, and so is one whose write-ahead log is
// past it. A copy cut at the bound says so in the report.
TEST_F(SqliteDatabaseTest, TheCopyIsBoundedWhateverLengthTheFileClaims) {
  constexpr uint64_t kBound = 4u << 20;
  fs::create_directories(db_dir_);
  struct Case {
    const char* what;
    const wchar_t* name;
    bool cut;
  };
  const Case cases[] = {
      {"no database, 64 MiB claimed (sparse)", L"sparse.db", true},
      {"the store's rows past the bound", L"large.db", true},
      {"a small file with a log past the bound", L"logged.db", false},
  };
  std::unique_ptr<SQLite::Database> holder;  // keeps the last case's log
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path path = db_dir_ / c.name;
    const std::string row(64 * 1024, 'r');
    if (std::wstring(c.name) == L"sparse.db") {
      test::WriteFileBytes(path, std::string(8192, 'Z'));
      fs::resize_file(path, 64u << 20);
    } else if (std::wstring(c.name) == L"large.db") {
      SQLite::Database make(path.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
      make.exec(kCreate);
      SQLite::Statement insert(make, "INSERT INTO t(k) VALUES(?)");
      for (int i = 0; i < 80; ++i) {
        insert.bind(1, row);
        insert.exec();
        insert.reset();
      }
    } else {
      holder = std::make_unique<SQLite::Database>(path.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
      holder->exec("PRAGMA journal_mode=WAL");
      holder->exec("PRAGMA wal_autocheckpoint=0");
      holder->exec(kCreate);
      SQLite::Statement insert(*holder, "INSERT INTO t(k) VALUES(?)");
      for (int i = 0; i < 80; ++i) {
        insert.bind(1, row);
        insert.exec();
        insert.reset();
      }
      ASSERT_GT(fs::file_size(path.wstring() + L"-wal"), kBound);
    }
    const std::string file = test::ReadFileBytes(path);
    ReportOnceImpl(kDbOpReplace, path.wstring(), "boom", "SQL");
    const auto events = Events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().at("extra_code"), "1");
    const std::string name = WideToUtf8(c.name);
    EXPECT_EQ(events.back().at("extra_detail"),
              "db file copy success: " + name + "." + (c.cut ? " Cut at its first 4194304 bytes." : ""));
    const std::string copy = test::ReadFileBytes(logs_dir_ / (std::wstring(c.name) + L".log"));
    EXPECT_LE(copy.size(), kBound);
    EXPECT_TRUE(copy == file.substr(0, kBound)) << "the file as it is, up to the bound (" << copy.size() << " of "
                                                << file.size() << " bytes)";
  }
}

TEST_F(SqliteDatabaseTest, ReportNamesTheFileOnlyWhenARegularFileExists) {
  fs::create_directories(db_dir_);
  ReportOnceImpl(kDbOpReplace, (db_dir_ / L"missing.db").wstring(), "boom", "SQL");
  test::WriteFileBytes(db_dir_ / L"here.db", "abc");
  ReportOnceImpl(kDbOpDelete, (db_dir_ / L"here.db").wstring(), "boom", "SQL");
  const auto events = Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].at("extra_detail"), "db file not exist: .");
  EXPECT_EQ(events[0].at("extra_code"), "0");
  EXPECT_EQ(events[1].at("scene"), "4");
  EXPECT_EQ(events[1].at("extra_detail"), "db file copy success: here.db.");
  EXPECT_EQ(test::ReadFileBytes(logs_dir_ / L"here.db.log"), "abc");
}

// A thread that cannot take the user's rights runs no statement and opens nothing (each reported
// as its own failure), and its close keeps the write-ahead log and its index: deleting them
// by path would be done as administrator.
TEST_F(SqliteDatabaseTest, WithoutTheUsersRightsNothingRunsAndTheCloseDeletesNothing) {
  const fs::path path = db_dir_ / L"r.db";
  auto db = std::make_unique<SqliteDatabase>();
  db->Initialize(path.wstring(), kCreate);
  ASSERT_TRUE(db->is_open());
  db->database()->exec("INSERT INTO t(k) VALUES('a')");
  ASSERT_TRUE(fs::exists(path.wstring() + L"-wal"));

  auto refused = base::UserRightsSeams::Token().Override([](DWORD* error) {
    *error = ERROR_PRIVILEGE_NOT_HELD;
    return base::UserRightsToken{};
  });
  static DatabaseOperationFlags flags;  // once made, a flag stays listed for the process
  bool ran = false;
  EXPECT_FALSE(RunDatabaseOperation(flags, kDbOpReplace, path.wstring(), "SQL", [&] { ran = true; }));
  EXPECT_FALSE(ran);
  SqliteDatabase other;
  other.Initialize((db_dir_ / L"s.db").wstring(), kCreate);
  EXPECT_FALSE(other.is_open());
  EXPECT_FALSE(fs::exists(db_dir_ / L"s.db"));
  db.reset();
  EXPECT_TRUE(fs::exists(path.wstring() + L"-wal"));
  EXPECT_TRUE(fs::exists(path.wstring() + L"-shm"));

  const auto events = Events();
  ASSERT_EQ(events.size(), 2u);
  for (const auto& event : events) {
    EXPECT_NE(event.at("detail").find("user's rights could not be taken: error 1314"), std::string::npos)
        << event.at("detail");
    EXPECT_EQ(event.at("extra_code"), "0");  // nothing read to copy
  }
  EXPECT_EQ(events[0].at("scene"), "2");
  EXPECT_EQ(events[1].at("scene"), "6");
}

}  // namespace
