// The install-state table: one row per package, replaced on every write, and failed writes
// that answer false and report the statement with its values.
#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "base/system_helpers.h"
#include "portable/sqlite/install_state_table.h"
#include "sqlite_test_support.h"

namespace fs = std::filesystem;

namespace {

using InstallStateTableTest = test::StoreTest;

// Five writes touch four package names, com.a twice, so four rows remain and the later com.a text
// wins. The quote-laden name is stored as plain data: the table still exists for the count.
TEST_F(InstallStateTableTest, EachWriteReplacesThePackagesRow) {
  EXPECT_EQ(GetInstallStateDbPath(), (db_dir_ / L"install_states.db").wstring());
  const std::string unicode_state = "{\"pkgname\":\"com.a\",\"status\":\"\xE5\xAE\x89\xE8\xA3\x85\"}";
  const std::pair<std::string, std::string> writes[] = {
      {"com.a", R"({"pkgname":"com.a","status":"1"})"},
      {"com.b", R"({"pkgname":"com.b"})"},
      {"com.a", unicode_state},
      {"", R"({"pkgname":""})"},
      {"x'); DROP TABLE install_states; --", "{}"},
  };
  for (const auto& [package, json] : writes) {
    SqliteDatabase db;  // a fresh connection per write, as the app-status handling does
    db.Initialize(GetInstallStateDbPath(), kInstallStatesCreateSql);
    ASSERT_TRUE(SetInstallState(db, package, json)) << package;
  }
  SQLite::Database check(WideToUtf8(GetInstallStateDbPath()));
  // Five writes, but com.a's second write replaced its row: 4.
  EXPECT_EQ(check.execAndGet("SELECT count(*) FROM install_states").getInt(), 4);
  EXPECT_EQ(check.execAndGet("SELECT install_state FROM install_states WHERE package_name='com.a'").getString(),
            unicode_state);
  EXPECT_EQ(check.execAndGet("SELECT install_state FROM install_states WHERE package_name=''").getString(),
            R"({"pkgname":""})");
  // Successful writes report nothing.
  EXPECT_TRUE(Events().empty());
}

// A record with a text that is not UTF-8 is not stored, altered or not: the write answers false
// and is reported with the JSON error and no statement (it failed before the statement).
TEST_F(InstallStateTableTest, ARecordThatIsNotUtf8IsReportedNotStored) {
  SqliteDatabase db;
  db.Initialize(GetInstallStateDbPath(), kInstallStatesCreateSql);
  ASSERT_TRUE(db.is_open());
  data::InstallerAppInstallState record;
  record.pkgname = "com.a";
  record.status = "Installed";
  // The 0xFF byte makes the record's JSON conversion fail, so the write stops before any statement
  // is built. Hence the empty sql_str below.
  record.recommend_id = "r\xFF";
  EXPECT_FALSE(SetInstallState(db, record));
  record.recommend_id = "r1";
  // The same record with valid text is stored as exactly AppInstallStateToJson(record).dump().
  EXPECT_TRUE(SetInstallState(db, record));
  SQLite::Database check(WideToUtf8(GetInstallStateDbPath()));
  EXPECT_EQ(check.execAndGet("SELECT install_state FROM install_states WHERE package_name='com.a'").getString(),
            data::AppInstallStateToJson(record).dump());
  const auto events = Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].at("scene"), "2");
  EXPECT_EQ(events[0].at("sql_str"), "");
  EXPECT_NE(events[0].at("detail").find("UTF-8"), std::string::npos) << events[0].at("detail");
  EXPECT_EQ(events[0].at("extra_detail"), "db file copy success: install_states.db.");
}

TEST_F(InstallStateTableTest, AClosedDatabaseAnswersFalseAndIsReportedOnce) {
  // A directory where the database file should be makes the open fail. That failure is the first
  // event.
  fs::create_directories(db_dir_ / L"install_states.db");
  SqliteDatabase db;
  db.Initialize(GetInstallStateDbPath(), kInstallStatesCreateSql);
  EXPECT_FALSE(SetInstallState(db, "com.a", "{}"));
  // The second failing write adds no event, so a closed database is reported only once.
  EXPECT_FALSE(SetInstallState(db, "com.a", "{}"));
  const auto events = Events();
  ASSERT_EQ(events.size(), 2u);  // the open, then one "db is null."
  EXPECT_EQ(events[1].at("scene"), "2");
  EXPECT_EQ(events[1].at("detail"), "db is null.");
  // The unfilled statement with its ? placeholders is reported, since no values were bound.
  EXPECT_EQ(events[1].at("sql_str"), "REPLACE INTO install_states (package_name,install_state) VALUES (?,?)");
}

TEST_F(InstallStateTableTest, ALockedWriteAnswersFalseAndReportsTheFilledInStatement) {
  // A 50-unit busy wait makes the locked write give up quickly instead of waiting out the normal
  // timeout.
  const auto short_wait = DatabaseBusyTimeoutSeam().Override(50);
  SqliteDatabase db;
  db.Initialize(GetInstallStateDbPath(), kInstallStatesCreateSql);
  ASSERT_TRUE(db.is_open());
  SQLite::Database holder(WideToUtf8(GetInstallStateDbPath()), SQLite::OPEN_READWRITE);
  // The exclusive transaction and its uncommitted insert keep the file locked for both writes
  // below.
  SQLite::Transaction hold(holder, SQLite::TransactionBehavior::EXCLUSIVE);
  holder.exec("INSERT INTO install_states(package_name) VALUES('other')");
  EXPECT_FALSE(SetInstallState(db, "com.a", R"({"status":"2"})"));
  EXPECT_FALSE(SetInstallState(db, "com.b", "{}"));
  const auto events = Events();
  // Two failed writes produce one event, for com.a. Its sql_str has the values filled in and
  // quoted, unlike the closed-database report.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].at("scene"), "2");
  EXPECT_EQ(events[0].at("sql_str"),
            R"(REPLACE INTO install_states (package_name,install_state) VALUES ('com.a','{"status":"2"}'))");
  EXPECT_NE(events[0].at("detail").find("locked"), std::string::npos);
  EXPECT_EQ(events[0].at("extra_detail"), "db file copy success: install_states.db.");
}

}  // namespace
