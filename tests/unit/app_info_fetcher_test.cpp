// App-detail requests against a loopback gateway: reply validation, the WinHTTP retry, the
// memory cache, the Configs.db copy and the strict reading of the app record.
#include "tool/app_info_fetcher.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "data/gateway_hosts.h"
#include "log/logger.h"
#include "loopback_server.h"
#include "base/system_helpers.h"
#include "portable/sqlite/config_table.h"
#include "portable/sqlite/core/store_guard.h"
#include "product/multi_inst.h"
#include "registry_redirect.h"
#include "scratch.h"
#include "sqlite_test_support.h"

namespace {

using nlohmann::json;
using test::HttpReply;
using test::HttpRequest;
using test::LoopbackServer;

constexpr char kDetail[] =
    R"({"pkg_name":"com.a.game","app_name":"A Game","icon":"https://i/1.png","downloader_icon":"https://i/2.png",)"
    R"("game_type":2,"developer":"Dev","size":"1.2 GB"})";

std::string AppsReply(const std::string& pkg_name, const std::string& entry) {
  return R"({"code":0,"data":{"apps":{")" + pkg_name + "\":" + entry + "}}}";
}

// Plain HTTP: Wine's WinHTTP cannot be made to trust a loopback certificate, and the WinHTTP
// retry is part of what is tested here.
class AppInfoFetcherTest : public test::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    MultiInst::GetInstance().Init(L"Corvane");
    data::SetGatewayHosts({Origin(production_), Origin(debug_), "https://unused.invalid"});
    data::SetApiDebugModeProvider([] { return false; });
  }
  void TearDown() override {
    data::SetGatewayHosts(built_in_);
    data::SetApiDebugModeProvider(nullptr);
    StoreTest::TearDown();
  }
  static std::string Origin(const LoopbackServer& server) {
    std::string url = server.url("/");
    url.pop_back();
    return url;
  }
  void Reply(int status, std::string body, LoopbackServer* server = nullptr, const char* path = kAppDetailPath) {
    (server ? *server : production_)
        .Handle("POST", path, [=](const HttpRequest&) { return HttpReply{status, body, "application/json", {}}; });
  }
  // Each test asks about packages of its own: the memory cache lives for the whole process.
  std::string Package(const std::string& tag) const {
    return "com." + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "." + tag;
  }
  std::optional<config_table::ConfigRow> StoredRow(const std::string& pkg_name) {
    config_table::ConfigTable table(config_table::ConfigTable::GetDbPath());
    return table.Get(AppDetailConfigKey(pkg_name));
  }

  const data::GatewayHosts built_in_ = data::CurrentGatewayHosts();
  test::ScopedRegistryRedirect registry_;
  LoopbackServer production_;
  LoopbackServer debug_;
};

TEST_F(AppInfoFetcherTest, RequestAppInfoAcceptsOnlyCodeZeroWithData) {
  struct Case {
    std::string reply;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {R"({"code":0,"data":{}})", "{}"},
      {R"({"data": {"apps": {"x": {"ext_info": "{}"}}}, "code": 0, "msg": "ok"})", R"({"apps":{"x":{"ext_info":"{}"}}})"},
      {R"({"code":0.0,"data":[1]})", "[1]"},
      {R"({"code":0,"data":null})", "null"},
      {R"({"code":1,"data":{}})", std::nullopt},
      {R"({"code":"0","data":{}})", std::nullopt},
      {R"({"code":false,"data":{}})", std::nullopt},
      {R"({"code":0})", std::nullopt},
      {R"({"data":{}})", std::nullopt},
      {R"([{"code":0,"data":{}}])", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& c : cases) {
    Reply(200, c.reply);
    EXPECT_EQ(RequestAppInfo("com.x"), c.expected) << c.reply;
  }
  // A readable reply is final: no WinHTTP attempt after any of them.
  const auto requests = production_.requests();
  ASSERT_EQ(requests.size(), cases.size());
  EXPECT_EQ(requests[0].path, kAppDetailPath);
  const json body = json::parse(requests[0].body);
  EXPECT_EQ(body.size(), 2u);
  EXPECT_EQ(body.at("pkg_name"), "com.x");
  EXPECT_EQ(body.at("env_info").size(), 30u);
  EXPECT_EQ(requests[0].body.rfind(R"({"env_info":{"architecture":)", 0), 0u);  // compact, ascending keys
  EXPECT_EQ(requests[0].body, body.dump());
}

TEST_F(AppInfoFetcherTest, RequestAppInfoRetriesOnceOverWinHttp) {
  // curl answered with an error status or an empty body: WinHTTP asks again and its reply counts.
  for (int first_status : {500, 200}) {
    production_.ClearRequests();
    const std::string path = kAppDetailPath;
    if (first_status == 500) {
      production_.SetFaults(path, test::HttpFaults{.statuses = {500}});
      Reply(200, R"({"code":0,"data":{"n":1}})");
    } else {
      production_.ClearFaults(path);
      auto calls = std::make_shared<std::atomic<int>>(0);
      production_.Handle("POST", path, [calls](const HttpRequest&) {
        return HttpReply{200, (*calls)++ == 0 ? "" : R"({"code":0,"data":{"n":1}})", "application/json", {}};
      });
    }
    EXPECT_EQ(RequestAppInfo("com.retry"), R"({"n":1})") << first_status;
    const auto requests = production_.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].body, requests[0].body);
    EXPECT_NE(requests[1].header("User-Agent"), requests[0].header("User-Agent"));
    // Both attempts send the same (empty) content type.
    EXPECT_EQ(requests[1].header("Content-Type"), requests[0].header("Content-Type"));
    EXPECT_EQ(requests[1].header("Content-Type"), "");
  }

  // Both fail: nothing.
  production_.ClearFaults(kAppDetailPath);
  production_.ClearRequests();
  Reply(503, R"({"code":0,"data":{}})");
  EXPECT_EQ(RequestAppInfo("com.retry"), std::nullopt);
  EXPECT_GE(production_.requests().size(), 2u);
}

TEST_F(AppInfoFetcherTest, DebugModeEmptyAndUnencodableNames) {
  Reply(200, R"({"code":0,"data":{"host":"test"}})", &debug_, kAppDetailTestPath);
  data::SetApiDebugModeProvider([] { return true; });
  EXPECT_EQ(RequestAppInfo(""), R"({"host":"test"})");
  ASSERT_EQ(debug_.requests().size(), 1u);
  EXPECT_EQ(json::parse(debug_.requests()[0].body).at("pkg_name"), "");  // sent as is

  // A name that is not UTF-8 cannot be put into the body: no request at all.
  EXPECT_EQ(RequestAppInfo("bad\xFF"), std::nullopt);
  EXPECT_EQ(GetAppDetail("bad\xFF"), std::nullopt);
  EXPECT_EQ(GetAppDetail(""), std::nullopt);
  EXPECT_EQ(debug_.requests().size(), 1u);
  EXPECT_TRUE(production_.requests().empty());
}

// The only test of this program that starts the process's logger (it starts once per process).
TEST_F(AppInfoFetcherTest, RefusedRepliesAndFailedPostsAreLogged) {
  test::ScratchDir temp(L"log");
  {
    test::ScopedTempEnv env(temp.wpath());
    Logger::GetInstance().Init("corvane_install", std::ios_base::app);
  }
  Reply(200, R"({"code":1,"data":{}})");
  EXPECT_EQ(RequestAppInfo("com.logged"), std::nullopt);
  Reply(404, "gone");
  EXPECT_EQ(RequestAppInfo("com.logged"), std::nullopt);
  Reply(200, "{broken");
  EXPECT_EQ(RequestAppInfo("com.logged"), std::nullopt);
  Logger::GetInstance().Uninit();

  const std::string text = test::ReadFileBytes(temp.path() / L"Pelkrow" / L"Corvane" / L"corvane_install.log");
  const std::string url = production_.url(kAppDetailPath);
  for (const std::string& line : {
           "[RequestAppInfo]: retry update api, http code: 200 error code: 0 url: " + url + "\n",
           "[RequestAppInfo]: response check fail, url:" + url + "\n",
           std::string("[RequestAppInfo]: response check fail, http header:HTTP/1.1 200"),
           std::string("[RequestAppInfo]: response check fail, http response:{\"code\":1,\"data\":{}}\n"),
           std::string("[RequestAppInfo]: curl post error, httpcode 404, errorcode 0\n"),
           std::string("[RequestAppInfo]: winhttp post error, httpcode 404, errorcode 0\n"),
           std::string("[RequestAppInfo]: json parse fail, "),
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
}

TEST_F(AppInfoFetcherTest, GetAppDetailFetchesOnceAndKeepsATableCopy) {
  const std::string pkg = Package("a");
  json entry = json::parse(kDetail);
  entry["pkg_name"] = pkg;
  entry["extra"] = "ignored";
  Reply(200, AppsReply(pkg, entry.dump()));

  const auto first = GetAppDetail(pkg);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->app_name, "A Game");
  EXPECT_EQ(first->game_type, 2);
  EXPECT_EQ(first->developer, "Dev");
  EXPECT_EQ(first->size, "1.2 GB");
  EXPECT_EQ(first->editor_intro, std::nullopt);

  const auto row = StoredRow(pkg);
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->key, "corvane." + pkg + ".fetcher.cache.app_detail");
  EXPECT_FALSE(row->encrypt);
  EXPECT_EQ(row->json_data, "");
  entry.erase("extra");
  EXPECT_EQ(row->value, entry.dump());

  // Later calls come from memory, whatever the gateway would say now.
  Reply(500, "");
  const auto second = GetAppDetail(pkg);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->app_name, "A Game");
  EXPECT_EQ(production_.requests().size(), 1u);
  EXPECT_TRUE(Events().empty());
}

TEST_F(AppInfoFetcherTest, TableCopyOnlyWhenTheGatewayAnsweredWithoutTheApp) {
  const std::string pkg = Package("b");
  json stored = json::parse(kDetail);
  stored["pkg_name"] = pkg;
  stored["app_name"] = "From an earlier run";
  {
    config_table::ConfigTable table(config_table::ConfigTable::GetDbPath());
    ASSERT_TRUE(table.Set({AppDetailConfigKey(pkg), stored.dump(), false, ""}));
  }

  // Gateway unreachable: nothing, and no WinHTTP attempt.
  Reply(502, "bad gateway");
  EXPECT_EQ(GetAppDetail(pkg), std::nullopt);
  EXPECT_EQ(production_.requests().size(), 1u);

  // Answered, but the app is listed under another name, or its entry is malformed: the copy.
  const std::vector<std::string> replies = {
      AppsReply("com.other", kDetail),
      AppsReply(pkg, R"({"pkg_name":"x","app_name":"y","icon":"","downloader_icon":"","game_type":1,"size":3})"),
      R"({"code":7,"data":{}})",
      R"({"code":0,"data":{"apps":[]}})",
      "not json",
  };
  for (const auto& reply : replies) {
    Reply(200, reply);
    const auto detail = GetAppDetail(pkg);
    ASSERT_TRUE(detail.has_value()) << reply;
    EXPECT_EQ(detail->app_name, "From an earlier run");
  }
  // The copy does not fill the memory cache: each call asked the gateway again.
  EXPECT_EQ(production_.requests().size(), 1u + replies.size());

  // A copy that no longer reads as a record gives nothing.
  {
    config_table::ConfigTable table(config_table::ConfigTable::GetDbPath());
    ASSERT_TRUE(table.Set({AppDetailConfigKey(pkg), R"({"pkg_name":1})", false, ""}));
  }
  Reply(200, AppsReply("com.other", kDetail));
  EXPECT_EQ(GetAppDetail(pkg), std::nullopt);
}

// A copy another writer made longer than a store connection reads is not loaded nor parsed: that
// app has no copy, without a failure report, and another app's copy still reads.
TEST_F(AppInfoFetcherTest, ACopyPastTheBoundReadsAsNoneAndOtherCopiesStay) {
  const std::string kept = Package("kept");
  const std::string padded = Package("padded");
  json record = json::parse(kDetail);
  {
    config_table::ConfigTable table(config_table::ConfigTable::GetDbPath());
    ASSERT_TRUE(table.Set({AppDetailConfigKey(kept), record.dump(), false, ""}));
    record["developer"] = std::string(store_guard::kMaxStoreValueBytes, 'd');
    SQLite::Database writer(WideToUtf8(config_table::ConfigTable::GetDbPath()), SQLite::OPEN_READWRITE);
    SQLite::Statement insert(writer, "INSERT INTO configs(key,value,encrypt,json_data) VALUES(?,?,0,'')");
    insert.bind(1, AppDetailConfigKey(padded));
    insert.bind(2, record.dump());
    insert.exec();
  }
  Reply(200, AppsReply("com.other", kDetail));
  EXPECT_EQ(GetAppDetail(padded), std::nullopt);
  const auto detail = GetAppDetail(kept);
  ASSERT_TRUE(detail.has_value());
  EXPECT_EQ(detail->app_name, "A Game");
  EXPECT_TRUE(Events().empty());
}

TEST_F(AppInfoFetcherTest, FailingDatabaseStillGivesTheFetchedRecord) {
  // A folder where Configs.db should be: the table cannot open, nothing throws.
  std::filesystem::create_directories(db_dir_ / L"Configs.db");
  const std::string pkg = Package("c");
  Reply(200, AppsReply(pkg, kDetail));
  const auto detail = GetAppDetail(pkg);
  ASSERT_TRUE(detail.has_value());
  EXPECT_EQ(detail->pkg_name, "com.a.game");
  EXPECT_FALSE(Events().empty());

  Reply(200, AppsReply("com.other", kDetail));
  EXPECT_EQ(GetAppDetail(Package("d")), std::nullopt);
}

TEST(AppDetailRecord, StrictReadingAndOptionalMembers) {
  struct Case {
    const char* what;
    std::string text;
    bool readable;
  };
  const std::string base = R"("pkg_name":"p","app_name":"n","icon":"i","downloader_icon":"d")";
  const std::vector<Case> cases = {
      {"integer type", "{" + base + R"(,"game_type":3})", true},
      {"fraction cut off", "{" + base + R"(,"game_type":3.9})", true},
      {"all optionals", "{" + base + R"(,"game_type":1,"developer":"a","size":"2 MB","editor_intro":"c"})", true},
      {"boolean type", "{" + base + R"(,"game_type":true})", false},
      {"type as text", "{" + base + R"(,"game_type":"3"})", false},
      {"type beyond 32 bits", "{" + base + R"(,"game_type":4294967296})", false},
      {"type missing", "{" + base + "}", false},
      {"size as number", "{" + base + R"(,"game_type":1,"size":12})", false},
      {"developer null", "{" + base + R"(,"game_type":1,"developer":null})", false},
      {"icon missing", R"({"pkg_name":"p","app_name":"n","downloader_icon":"d","game_type":1})", false},
      {"not an object", "[]", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const json value = json::parse(c.text);
    if (!c.readable) {
      EXPECT_ANY_THROW(AppDetailFromJson(value));
      continue;
    }
    const AppDetail detail = AppDetailFromJson(value);
    EXPECT_EQ(detail.game_type, value.at("game_type").get<int32_t>());
    json written;
    AppDetailToJson(written, detail);
    json expected = value;
    expected["game_type"] = detail.game_type;
    EXPECT_EQ(written, expected);  // optional members only when present
  }
}

}  // namespace
