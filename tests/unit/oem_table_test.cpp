// The OEM table's cached component lists (format, per-channel rows, refused rows) and the
// OEM counter's once-per-process channel bit.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/registry.h"
#include "base/system_helpers.h"
#include "data/component_name.h"
#include "portable/sqlite/config_table.h"
#include "portable/sqlite/core/store_guard.h"
#include "portable/sqlite/oem_table.h"
#include <SQLiteCpp/SQLiteCpp.h>
#include "registry_redirect.h"
#include "sqlite_test_support.h"

namespace {

using data::ClientUpdateInfo;
using data::Component;
using oem::OemTable;

using OemTableTest = test::StoreTest;

// Two components of two types. The first size, 123456789012, is above 2^32 (4294967296), so it
// round-trips only as a 64-bit value; version and exp_id are both set.
ClientUpdateInfo SampleList() {
  ClientUpdateInfo info;
  info.version = "5.1.0";
  info.exp_id = "exp7";
  info.components = {{123456789012ull, ComponentType::kMain, "CorvaneStore", "http://h/a.7z", "0a1b", "5.1.0.3"},
                     {42, ComponentType::kImage, "Engine", "http://h/b.7z", "ffee", "2.0"}};
  return info;
}

TEST_F(OemTableTest, StoresOneSortedCompactRowPerChannelAndReadsItBack) {
  OemTable table;
  ASSERT_TRUE(table.is_open());
  // The table's file is OTable.db in the directory the fixture provides.
  EXPECT_EQ(OemTable::GetDbPath(), (db_dir_ / L"OTable.db").wstring());
  table.SetClientUpdateInfo(7, SampleList());
  ClientUpdateInfo bare;
  bare.version = "1.0";
  // A list with only a version, under the largest uint64 channel. It shows that a missing exp_id
  // and an empty components array survive the round trip.
  table.SetClientUpdateInfo(18446744073709551615ull, bare);

  // Each channel's list is one row whose key ends in the channel's decimal number.
  const auto row = table.Get("oem.channel.client_update_info.7");
  ASSERT_TRUE(row);
  // The stored JSON has sorted keys and no spaces, and it gives the component type as its number:
  // kMain is 1 and kImage is 3.
  EXPECT_EQ(row->value,
            R"({"components":[{"md5":"0a1b","name":"CorvaneStore","size":123456789012,"type":1,"url":"http://h/a.7z",)"
            R"("version":"5.1.0.3"},{"md5":"ffee","name":"Engine","size":42,"type":3,"url":"http://h/b.7z",)"
            R"("version":"2.0"}],"exp_id":"exp7","version":"5.1.0"})");
  // Lists are stored unencrypted with empty json_data.
  EXPECT_FALSE(row->encrypt);
  EXPECT_EQ(row->json_data, "");

  const auto read = table.GetClientUpdateInfo(7);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->exp_id, "exp7");
  ASSERT_EQ(read->components.size(), 2u);
  EXPECT_EQ(read->components[0].size, 123456789012ull);
  EXPECT_EQ(read->components[1].name, "Engine");

  const auto other = table.GetClientUpdateInfo(18446744073709551615ull);
  ASSERT_TRUE(other);
  // exp_id is optional: a list that never set it reads back without one.
  EXPECT_FALSE(other->exp_id);
  EXPECT_TRUE(other->components.empty());
  // A channel with no row reads as none.
  EXPECT_FALSE(table.GetClientUpdateInfo(8));

  // The install stage removes a list it used; the other channel keeps its own.
  table.Delete(OemTable::ClientUpdateInfoKey(7));
  EXPECT_FALSE(table.GetClientUpdateInfo(7));
  // Deleting one channel's key leaves the other channel's row untouched.
  EXPECT_TRUE(table.GetClientUpdateInfo(18446744073709551615ull));
}

TEST_F(OemTableTest, RowsThatAreNotASafeListReadAsNone) {
  OemTable table;
  const char* rows[] = {
      "not json",
      R"({"components":[]})",                            // no version
      R"({"version":"1"})",                              // no components
      R"({"version":"1","components":{}})",              // components not an array
      R"({"version":"1","exp_id":null,"components":[]})",
      R"({"version":1,"components":[]})",
      R"({"version":"1","components":[{"name":"a","size":"1","type":1,"url":"u","md5":"m","version":"v"}]})",
  };
  for (const char* value : rows) {
    // Set stores the raw value under the list's key, even one that is not JSON, so only
    // GetClientUpdateInfo judges these rows.
    ASSERT_TRUE(table.Set({OemTable::ClientUpdateInfoKey(1), value, false, ""}));
    // Each row is wrong in one way: not JSON, a missing or mistyped field, a null exp_id, or a
    // size given as a string. Any one of these makes the whole list read as none.
    EXPECT_FALSE(table.GetClientUpdateInfo(1)) << value;
  }
  // Names with path parts, a drive prefix, a device name or no text at all fail the component-name
  // check. One such component makes an otherwise valid list read as none.
  for (const char* name : {"..", "..\\..\\Windows", "a/b", "C:evil", "NUL", "com1.txt", ""}) {
    nlohmann::json list = {{"version", "1"}, {"components", nlohmann::json::array()}};
    list["components"].push_back(
        {{"name", name}, {"size", 1}, {"type", 1}, {"url", "u"}, {"md5", "m"}, {"version", "v"}});
    ASSERT_TRUE(table.Set({OemTable::ClientUpdateInfoKey(1), list.dump(), false, ""}));
    EXPECT_FALSE(table.GetClientUpdateInfo(1)) << name;
  }
}

// A list another writer made longer than a store connection reads (a valid list, padded) is not
// loaded nor parsed: that channel has none, without a failure report, and the others still read.
TEST_F(OemTableTest, AListPastTheBoundReadsAsNoneAndTheOtherChannelsStay) {
  OemTable table;
  table.SetClientUpdateInfo(1, SampleList());
  {
    // A second connection writes straight into the configs table, past OemTable's own setter.
    SQLite::Database writer(WideToUtf8(OemTable::GetDbPath()), SQLite::OPEN_READWRITE);
    SQLite::Statement insert(writer, "INSERT INTO configs(key,value,encrypt,json_data) VALUES(?,?,0,'')");
    insert.bind(1, OemTable::ClientUpdateInfoKey(2));
    // The version alone is kMaxStoreValueBytes characters, so with the JSON around it the value is
    // longer than the bound.
    insert.bind(2, R"({"components":[],"version":")" + std::string(store_guard::kMaxStoreValueBytes, '1') + "\"}");
    insert.exec();
  }
  // The over-long row reads as none, and the row for channel 1 on the next lines still loads with
  // both components.
  EXPECT_FALSE(table.GetClientUpdateInfo(2));
  const auto kept = table.GetClientUpdateInfo(1);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->components.size(), 2u);
  // No event is recorded for the over-long row.
  EXPECT_TRUE(Events().empty());
}

// An OTable.db failure is reported on OTable.db (its copy, its name), and does not use up the
// once-only report of the same failure on Configs.db.
TEST_F(OemTableTest, FailuresAreReportedOnItsOwnFileWithItsOwnOnceFlags) {
  config_table::ConfigTable configs(config_table::ConfigTable::GetDbPath());
  ASSERT_TRUE(configs.Set({"k", "v", false, ""}));
  OemTable table;
  ASSERT_TRUE(table.is_open());
  // Dropping the table under the open connection makes the set and the get below fail.
  table.database()->exec("DROP TABLE configs");
  table.SetClientUpdateInfo(7, SampleList());
  EXPECT_FALSE(table.GetClientUpdateInfo(7));

  configs.database()->exec("DROP TABLE configs");
  // The same kind of failure, now on Configs.db, after OTable.db's.
  EXPECT_FALSE(configs.Set({"k", "v", false, ""}));

  const auto events = Events();
  // Three events in order: scene 2 naming OTable.db's copy, a scene 7 event, then scene 2 naming
  // Configs.db. So OTable.db's failure did not use up Configs.db's once-only report.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].at("scene"), "2");
  EXPECT_EQ(events[0].at("extra_detail"), "db file copy success: OTable.db.");
  EXPECT_EQ(events[1].at("scene"), "7");
  EXPECT_EQ(events[2].at("scene"), "2");
  EXPECT_EQ(events[2].at("extra_detail"), "db file copy success: Configs.db.");
  // Each database file gets its own log in the logs directory.
  EXPECT_TRUE(std::filesystem::is_regular_file(logs_dir_ / L"OTable.db.log"));
  EXPECT_TRUE(std::filesystem::is_regular_file(logs_dir_ / L"Configs.db.log"));
}

TEST(ComponentName, AcceptsOnlyOnePlainPathComponent) {
  const std::pair<const char*, bool> cases[] = {
      {"CorvaneStore", true}, {"Engine_x64", true},  {"vm-2.1", true},     {"console", true},
      {"", false},            {".", false},          {"..", false},        {"a..b", false},
      {"a/b", false},         {"a\\b", false},       {"C:x", false},       {"x:", false},
      {"name.", false},       {"name ", false},      {"CON", false},       {"nul.txt", false},
      {"Com9", false},        {"lpt1 .log", false},  {"CONOUT$", false},   {"a*b", false},
      {"a\tb", false},
  };
  // Rejected names include dot-only or doubled-dot names, separators, colons, a trailing dot or
  // space, reserved device names in any case even with an extension or a space, CONOUT$, wildcards
  // and control characters.
  for (const auto& [name, safe] : cases) EXPECT_EQ(data::IsSafeComponentName(name), safe) << name;
}

class OemCounterTest : public ::testing::Test {
 protected:
  // Reads the OemCounter QWORD under key_; a missing value reads as 0.
  uint64_t Counter() { return RegGetQword(HKEY_LOCAL_MACHINE, key_, L"OemCounter", 0); }
  oem::OemChannelBitSet Bits() {
    oem::OemChannelBitSet bits;
    // A fresh bit set aimed at the fixture's key; each case gets its own, so its done flag starts
    // clear.
    bits.counter_key = key_;
    return bits;
  }
  test::ScopedRegistryRedirect redirect_;
  const std::wstring key_ = L"SOFTWARE\\Pelkrow\\Corvane";
};

TEST_F(OemCounterTest, SetsTheChannelBitOncePerProcess) {
  struct Case {
    uint64_t before;
    const char* name;
    uint64_t after;
  };
  // cvn ORs in 1 and wubbogame ORs in 8, so 0 becomes 1, 6 becomes 7 and 1 becomes 9. A bit
  // already set leaves 7 unchanged, and an unlisted name changes nothing.
  const Case cases[] = {{0, "cvn", 1}, {6, "cvn", 7}, {7, "cvn", 7}, {1, "wubbogame", 9}, {6, "other", 6}};
  for (const auto& c : cases) {
    ASSERT_TRUE(RegSetQword(HKEY_LOCAL_MACHINE, key_, L"OemCounter", c.before));
    auto bits = Bits();
    oem::AddOemCounter(bits, c.name);
    EXPECT_EQ(Counter(), c.after) << c.name << " " << c.before;
    // done is set even when the name added no bit.
    EXPECT_TRUE(bits.done);
    // Any later call on the same object, with any name, does nothing.
    oem::AddOemCounter(bits, "brakov");
    EXPECT_EQ(Counter(), c.after);
  }
  // OemChannelBits returns the same object on every call, so its done flag is shared by the whole
  // process.
  EXPECT_EQ(&oem::OemChannelBits(), &oem::OemChannelBits());
  // zelk maps to the bit value 2.
  EXPECT_EQ(oem::OemChannelBits().bits.at("zelk"), 2u);
}

}  // namespace
