// The configuration table: row replacement, the enciphered column keyed by the device id, and
// failures (closed table, a lock held by another connection, a statement that fails) that
// return false or nothing and are reported once.
#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "base/report_port.h"
#include "base/system_helpers.h"
#include "base/xxtea.h"
#include "portable/sqlite/config_table.h"
#include "portable/sqlite/core/store_guard.h"
#include "sqlite_test_support.h"

namespace fs = std::filesystem;
using config_table::ConfigRow;
using config_table::ConfigTable;

namespace {

class ConfigTableTest : public test::StoreTest {
 protected:
  std::string device_id_ = "0123456789abcdef0123456789abcdef";
  base::Seam<report_port::DeviceIdProvider>::ScopedOverride fixed_id_ =
      report_port::DeviceIdSeam().Override([this] { return device_id_; });
};

TEST_F(ConfigTableTest, SetReplacesTheWholeRowAndGetReadsItBack) {
  ConfigTable table(ConfigTable::GetDbPath());
  ASSERT_TRUE(table.is_open());
  EXPECT_EQ(ConfigTable::GetDbPath(), (db_dir_ / L"Configs.db").wstring());
  ASSERT_TRUE(table.Set({"k", "v1", true, R"({"a":1})"}));
  const int64_t first_id = table.database()->execAndGet("SELECT id FROM configs WHERE key='k'").getInt64();
  ASSERT_TRUE(table.Set({"k", "v2", false, ""}));
  auto row = table.Get("k");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->value, "v2");
  EXPECT_FALSE(row->encrypt);
  EXPECT_EQ(row->json_data, "");
  EXPECT_NE(table.database()->execAndGet("SELECT id FROM configs WHERE key='k'").getInt64(), first_id);
  EXPECT_EQ(table.database()->execAndGet("SELECT count(*) FROM configs").getInt(), 1);

  // Values are bound, never spliced into the SQL.
  const std::string hostile = "x'); DROP TABLE configs; --";
  ASSERT_TRUE(table.Set({hostile, hostile, false, hostile}));
  ASSERT_TRUE(table.Get(hostile));
  EXPECT_EQ(table.Get(hostile)->json_data, hostile);

  const std::string long_key(300, 'k');
  ASSERT_TRUE(table.Set({long_key, "long", false, ""}));
  EXPECT_EQ(table.Get(long_key)->key, long_key);

  EXPECT_FALSE(table.Get("missing"));
  EXPECT_FALSE(table.Get(""));
  table.Delete("k");
  EXPECT_FALSE(table.Get("k"));
  EXPECT_TRUE(Events().empty());
}

TEST_F(ConfigTableTest, EncipheredColumnReadsBackOnlyWithTheSameDeviceId) {
  const std::string json = R"({"name":"Spiel","size":12})";
  {
    ConfigTable table(ConfigTable::GetDbPath());
    ASSERT_TRUE(table.Set({"app", "plain", true, json}));
    SQLite::Statement raw(*table.database(), "SELECT encrypt,json_data FROM configs WHERE key='app'");
    ASSERT_TRUE(raw.executeStep());
    EXPECT_EQ(raw.getColumn(0).getInt(), 1);
    const std::string stored = raw.getColumn(1).getString();
    EXPECT_NE(stored, json);
    EXPECT_FALSE(Base64Decode(stored).empty());
    EXPECT_EQ(table.Get("app")->json_data, json);
  }
  device_id_ = "fedcba9876543210fedcba9876543210";
  ConfigTable other_machine(ConfigTable::GetDbPath());
  auto row = other_machine.Get("app");
  ASSERT_TRUE(row);
  EXPECT_TRUE(row->encrypt);
  EXPECT_EQ(row->value, "plain");
  EXPECT_EQ(row->json_data, "");
}

// A program that never connected the device id must not store rows under an empty key, nor
// present a row it cannot decipher as read.
TEST_F(ConfigTableTest, WithoutADeviceIdEncipheredRowsFailAndPlainRowsWork) {
  ConfigTable table(ConfigTable::GetDbPath());
  ASSERT_TRUE(table.Set({"kept", "v", true, R"({"a":1})"}));
  device_id_.clear();
  EXPECT_FALSE(table.Set({"new", "v", true, R"({"b":2})"}));
  EXPECT_FALSE(table.Get("new"));
  EXPECT_FALSE(table.Get("kept"));
  EXPECT_TRUE(table.Set({"plain", "v", false, "{}"}));
  EXPECT_EQ(table.Get("plain")->json_data, "{}");
  const auto events = Events();
  ASSERT_EQ(events.size(), 2u);  // one per operation kind: the replace and the select
  EXPECT_EQ(events[0].at("scene"), std::to_string(kDbOpReplace));
  EXPECT_EQ(events[1].at("scene"), std::to_string(kDbOpSelect));
  device_id_ = "0123456789abcdef0123456789abcdef";
  EXPECT_EQ(table.Get("kept")->json_data, R"({"a":1})");
}

// A value another writer of the user's made longer than a store connection reads is not loaded:
// its key reads as absent, without a failure report, the other rows read as before and a later
// write replaces it. One at the bound still reads.
TEST_F(ConfigTableTest, AValuePastTheBoundReadsAsAbsentAndTheOtherRowsStay) {
  ConfigTable table(ConfigTable::GetDbPath());
  ASSERT_TRUE(table.Set({"before", "1", false, ""}));
  const std::string past(store_guard::kMaxStoreValueBytes + 1, 'v');
  const std::string at_bound(store_guard::kMaxStoreValueBytes, 'v');
  {
    SQLite::Database writer(WideToUtf8(ConfigTable::GetDbPath()), SQLite::OPEN_READWRITE);
    SQLite::Statement insert(writer, "INSERT INTO configs(key,value,encrypt,json_data) VALUES(?,?,0,?)");
    struct Row {
      const char* key;
      const std::string& value;
      const std::string& json_data;
    };
    const std::string none;
    for (const Row& row : {Row{"long value", past, none}, Row{"long json", none, past}, Row{"at the bound", at_bound, none}}) {
      insert.bind(1, row.key);
      insert.bind(2, row.value);
      insert.bind(3, row.json_data);
      insert.exec();
      insert.reset();
    }
  }
  EXPECT_FALSE(table.Get("long value"));
  EXPECT_FALSE(table.Get("long json"));
  const auto kept = table.Get("at the bound");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->value.size(), at_bound.size());
  EXPECT_EQ(table.Get("before")->value, "1");
  ASSERT_TRUE(table.Set({"long value", "short", false, ""}));
  EXPECT_EQ(table.Get("long value")->value, "short");
  table.Delete("long json");
  EXPECT_EQ(table.database()->execAndGet("SELECT count(*) FROM configs").getInt(), 3);
  EXPECT_TRUE(Events().empty());
}

// A schema object longer than a store connection reads (a CHECK of 5 MiB) makes SQLite refuse
// the whole schema: the file is set aside, its rows left there, and a new store works.
TEST_F(ConfigTableTest, ASchemaPastTheBoundSetsTheFileAside) {
  fs::create_directories(db_dir_);
  {
    SQLite::Database writer(WideToUtf8(ConfigTable::GetDbPath()), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    writer.exec(config_table::kCreateSql);
    writer.exec("INSERT INTO configs(key,value) VALUES('kept','1')");
    writer.exec("CREATE TABLE other(x CHECK (x != '" + std::string(store_guard::kMaxStoreValueBytes + 1, 'c') + "'))");
  }
  ConfigTable table(ConfigTable::GetDbPath());
  ASSERT_TRUE(table.is_open());
  EXPECT_FALSE(table.Get("kept"));
  ASSERT_TRUE(table.Set({"k", "v", false, ""}));
  EXPECT_EQ(table.Get("k")->value, "v");
  EXPECT_TRUE(Events().empty());
  int aside = 0;
  for (const auto& entry : fs::directory_iterator(db_dir_)) {
    if (entry.path().filename().wstring().rfind(L"Configs.db.foreign-", 0) == 0) ++aside;
  }
  EXPECT_EQ(aside, 1);
}

TEST_F(ConfigTableTest, NullColumnsReadAsEmpty) {
  ConfigTable table(ConfigTable::GetDbPath());
  table.database()->exec("INSERT INTO configs(key) VALUES('bare')");
  auto row = table.Get("bare");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->value, "");
  EXPECT_FALSE(row->encrypt);
  EXPECT_EQ(row->json_data, "");
}

TEST_F(ConfigTableTest, AClosedTableAnswersFalseAndReportsEachOperationOnce) {
  fs::create_directories(db_dir_ / L"Configs.db");  // a folder where the file should be
  ConfigTable table(ConfigTable::GetDbPath());
  ASSERT_FALSE(table.is_open());
  for (int i = 0; i < 2; ++i) {
    EXPECT_FALSE(table.Set({"k", "v", false, ""}));
    EXPECT_FALSE(table.Get("k"));
    table.Delete("k");
  }
  const auto events = Events();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].at("scene"), "6");
  const std::pair<const char*, const char*> expected[] = {
      {"2", "REPLACE INTO configs (key,value,encrypt,json_data) VALUES (?,?,?,?)"},
      {"7", "SELECT * FROM configs where key=?"},
      {"4", "DELETE FROM configs where key=?"}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(events[i + 1].at("scene"), expected[i].first);
    EXPECT_EQ(events[i + 1].at("sql_str"), expected[i].second);
    EXPECT_EQ(events[i + 1].at("detail"), "db is null.");
    EXPECT_EQ(events[i + 1].at("extra_detail"), "db file not exist: .");
  }
}

TEST_F(ConfigTableTest, AWriteBlockedByAnotherConnectionReturnsFalseAndIsReportedOnce) {
  const auto short_wait = DatabaseBusyTimeoutSeam().Override(50);
  ConfigTable table(ConfigTable::GetDbPath());
  ASSERT_TRUE(table.Set({"kept", "1", false, ""}));
  {
    SQLite::Database holder(WideToUtf8(ConfigTable::GetDbPath()), SQLite::OPEN_READWRITE);
    SQLite::Transaction hold(holder, SQLite::TransactionBehavior::EXCLUSIVE);
    holder.exec("UPDATE configs SET value='2' WHERE key='kept'");
    EXPECT_FALSE(table.Set({"new", "v", false, ""}));
    EXPECT_FALSE(table.Set({"new", "v", false, ""}));
    // Readers still see the last committed row while the writer waits.
    EXPECT_EQ(table.Get("kept")->value, "1");
  }
  const auto events = Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].at("scene"), "2");
  EXPECT_NE(events[0].at("detail").find("locked"), std::string::npos) << events[0].at("detail");
  EXPECT_EQ(events[0].at("extra_detail"), "db file copy success: Configs.db.");
  EXPECT_TRUE(fs::is_regular_file(logs_dir_ / L"Configs.db.log"));

  // The lock is gone: the same write now goes through.
  EXPECT_TRUE(table.Set({"new", "v", false, ""}));
  EXPECT_EQ(table.Get("new")->value, "v");
}

TEST_F(ConfigTableTest, AFailingStatementIsCaughtForEveryOperation) {
  ConfigTable table(ConfigTable::GetDbPath());
  ASSERT_TRUE(table.is_open());
  table.database()->exec("DROP TABLE configs");
  EXPECT_FALSE(table.Set({"k", "v", false, ""}));
  EXPECT_FALSE(table.Get("k"));
  table.Delete("k");
  const auto events = Events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].at("scene"), "2");
  EXPECT_EQ(events[1].at("scene"), "7");
  EXPECT_EQ(events[2].at("scene"), "4");
  for (const auto& e : events) EXPECT_NE(e.at("detail").find("no such table"), std::string::npos) << e.at("detail");
}

TEST_F(ConfigTableTest, ThreadsFailingTogetherProduceOneReport) {
  fs::create_directories(db_dir_ / L"Configs.db");
  ConfigTable table(ConfigTable::GetDbPath());
  ASSERT_FALSE(table.is_open());
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&table] {
      for (int j = 0; j < 50; ++j) EXPECT_FALSE(table.Set({"k", "v", false, ""}));
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(Events().size(), 2u);  // the open and one "db is null."
}

}  // namespace
