// App-status records for the SDK host: how a state word becomes a record, its JSON form, the
// strict reading of received records, and what the install-state table keeps.
#include "impl/app_status.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include "base/system_helpers.h"
#include "portable/sqlite/install_state_table.h"
#include "sqlite_test_support.h"

namespace {

using nlohmann::json;

// Traces one record: state "active" with source "sdkp" gives the package name as that source after
// the fixed prefix, ignoring "com.app". The 0.5f becomes "0.500000", the source is repeated in
// listening_source, and notify_source is 2.
TEST(AppStatus, RecordFromStateWord) {
  const auto sdk = MakeAppStatus("active", true, "sdkp", "com.app", "rid7", 0.5f, "5", "10");
  const json written = data::AppInstallStateToJson(sdk);
  EXPECT_EQ(written, json::parse(R"({"pkgname":"com.pccvnsdk.install.sdkp","actualPkgname":"","percent":"0.500000",
      "status":"active","completedLength":"5","totalLength":"10","downloadSpeed":"","engineProgress":true,
      "gameType":0,"installing_market":true,"source":"sdkp","notify_source":2,"recommend_id":"rid7",
      "listening_source":["sdkp"]})"));
  // Keys ascending in the text, as every JSON text of the program.
  EXPECT_EQ(written.dump().rfind(R"({"actualPkgname":"","completedLength":"5","downloadSpeed":"",)", 0), 0u);

  // Another install action: the configured app id, even an empty one.
  EXPECT_EQ(MakeAppStatus("INIT", false, "sdkp", "com.app", "", 0, "", "").pkgname, "com.app");
  // No fallback here: an empty configured app id stays empty in the record.
  EXPECT_EQ(MakeAppStatus("INIT", false, "sdkp", "", "", 0, "", "").pkgname, "");
  // The percentage: exactly 0 is empty, 1.0 is "1.000000", and a non-number never gets out.
  EXPECT_EQ(MakeAppStatus("x", false, "", "", "", 0.0f, "", "").percent, "");
  // Six decimals, so 1.0f reads "1.000000" rather than "1".
  EXPECT_EQ(MakeAppStatus("x", false, "", "", "", 1.0f, "", "").percent, "1.000000");
  // NaN is turned into the same empty string as 0.0f, so it never reaches the JSON text.
  EXPECT_EQ(MakeAppStatus("x", false, "", "", "", std::nanf(""), "", "").percent, "");
}

// Every optional member is filled in, including a last_modify_utc_ms of 2^64-1 and a negative
// code, so a narrower or signed field would break the round trip.
TEST(AppStatus, ReadAndWriteKeepEveryPresentMember) {
  const json full = json::parse(R"({"pkgname":"p","actualPkgname":"a","percent":"0.1","status":"s",
      "completedLength":"1","totalLength":"2","downloadSpeed":"3","engineProgress":false,"engine_name":"e",
      "gameType":4,"installing_market":false,"last_modify_utc_ms":18446744073709551615,"source":"src","code":-3,
      "notify_source":1,"recommend_id":"r","progress_info":{"percent":0.5,"completed_length":1,"total_length":2,
      "download_speed":3},"first_launch":true,"applet_report_info":{"appname":"n","is_zqgamead":1},
      "from_source":"f","listening_source":["a","b"]})");
  // nlohmann::json equality compares content, not key order, so this checks values and the set of
  // keys.
  EXPECT_EQ(data::AppInstallStateToJson(data::AppInstallStateFromJson(full)), full);

  const json minimal = json::parse(R"({"pkgname":"p","actualPkgname":"","percent":"","status":"s",
      "completedLength":"","totalLength":"","downloadSpeed":"","engineProgress":true})");
  const auto read = data::AppInstallStateFromJson(minimal);
  // Without gameType in the text, the record leaves it unset instead of defaulting it to 0.
  EXPECT_FALSE(read.gameType.has_value());  // absent in the text, absent in the record
  // Unset optionals are left out on writing, so nothing appears that the input lacked.
  EXPECT_EQ(data::AppInstallStateToJson(read), minimal);
  // Only these two keys are checked as required; dropping either one must throw rather than yield
  // a default.
  for (const char* key : {"pkgname", "engineProgress"}) {
    json missing = minimal;
    missing.erase(key);
    EXPECT_THROW(data::AppInstallStateFromJson(missing), json::exception) << key;
  }
}

// Launch and update states collapse to "Installed", while download, install and uninstall states
// become "paused". The rest are not stored; the match is case-sensitive, since "installed" is
// dropped while "Installed" is kept.
TEST(AppStatus, StoredStates) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"Installed", "Installed"},     {"paused", "paused"},          {"NeedUpdate", "Installed"},
      {"BeginLaunch", "Installed"},   {"CompleteLaunch", "Installed"}, {"LaunchError", "Installed"},
      {"BeginInstall", "paused"},     {"InstallError", "paused"},    {"Installing", "paused"},
      {"BeginUninstall", "paused"},   {"UnInstalling", "paused"},    {"UnInstallError", "paused"},
      {"active", "paused"},           {"error", "paused"},           {"complete", "paused"},
      {"INIT", std::nullopt},         {"removed", std::nullopt},     {"waiting", std::nullopt},
      {"EndUninstall", std::nullopt}, {"installed", std::nullopt},
  };
  for (const auto& [state, stored] : cases) {
    const auto record = MakeAppStatus(state, false, "s", "com.app", "", 0.25f, "1", "4");
    const auto mapped = ToStoredInstallState(record);
    // The ASSERT ends the whole test at the first mismatch, and the streamed state names the case
    // that failed.
    ASSERT_EQ(mapped.has_value(), stored.has_value()) << state;
    if (!mapped) continue;
    EXPECT_EQ(mapped->status, *stored);
    // The original status is put back on a copy, so equality proves that the mapping changed
    // nothing but status.
    auto same = *mapped;
    same.status = record.status;
    EXPECT_EQ(same, record) << state;  // nothing else changes
  }
}

using AppStatusTableTest = test::StoreTest;

TEST_F(AppStatusTableTest, OnlyMeaningfulStatesAreKeptAndTheLastReplacesTheRow) {
  auto stored = [] {
    std::map<std::string, json> rows;
    // A store that was never written reads as no rows.
    if (!std::filesystem::exists(GetInstallStateDbPath())) return rows;
    SQLite::Database db(WideToUtf8(GetInstallStateDbPath()));
    SQLite::Statement query(db, "SELECT package_name, install_state FROM install_states");
    while (query.executeStep()) rows[query.getColumn(0).getString()] = json::parse(query.getColumn(1).getString());
    return rows;
  };
  // INIT has no stored form, so the save writes nothing.
  SaveInstallState(MakeAppStatus("INIT", false, "", "com.app", "", 0, "", ""));
  EXPECT_TRUE(stored().empty());
  SaveInstallState(MakeAppStatus("active", false, "", "com.app", "", 0.5f, "1", "2"));
  auto rows = stored();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows["com.app"]["status"], "paused");
  EXPECT_EQ(rows["com.app"]["percent"], "0.500000");
  // The same package name again: the row is replaced, not added, so the count stays 1.
  SaveInstallState(MakeAppStatus("Installed", false, "", "com.app", "", 0, "", ""));
  rows = stored();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows["com.app"]["status"], "Installed");
  // The whole row now matches the "Installed" record, so no field of the earlier "paused" row,
  // such as its percent, survives.
  EXPECT_EQ(rows["com.app"], data::AppInstallStateToJson(MakeAppStatus("Installed", false, "", "com.app", "", 0, "", "")));
  EXPECT_TRUE(Events().empty());
}

}  // namespace
