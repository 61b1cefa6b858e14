// The component-list request against a loopback gateway: strict reading of the reply, the
// request body, the channel override, fifteen curl tries with their pauses and the WinHTTP
// retry, and the error reports of each failure.
#include "tool/client_update_fetcher.h"

#include <gtest/gtest.h>

#include "base/registry.h"
#include "data/gateway_hosts.h"
#include "engine_test_support.h"
#include "log/logger.h"
#include "loopback_server.h"
#include "product/multi_inst.h"
#include "registry_redirect.h"
#include "report_capture.h"
#include "scratch.h"

namespace {

using nlohmann::json;
using test::HttpReply;
using test::HttpRequest;
using test::LoopbackServer;

// Two components whose types 1 and 3 read back as kMain and kImage in ReadsTheListStrictly, which
// also checks the second one's size 7 and md5 "bb".
constexpr char kComponents[] =
    R"([{"size":100,"type":1,"name":"CorvaneStore","url":"http://h/a.7z","md5":"aa","version":"5.1"},)"
    R"({"size":7,"type":3,"name":"Image","url":"http://h/b.7z","md5":"bb","version":"2.0"}])";

// The data text is pasted in raw, so it must already be JSON; the "no data" and "not json" cases
// build their bodies without this envelope.
std::string Reply(const std::string& data) { return R"({"code":0,"data":)" + data + "}"; }

// Plain HTTP: the WinHTTP retry is part of what is tested, and Wine's WinHTTP cannot be made to
// trust a loopback certificate.
class ClientUpdateFetcherTest : public ::testing::Test {
 protected:
  // Production and debug hosts point at the two loopback servers, and the third host is never
  // reached. The debug-mode provider reads debug_mode_, so a test switches gateways by setting
  // that flag. Channel 3000 is the configured value that BodyAndChannelOverride expects to be sent
  // when the registry gives none it uses.
  void SetUp() override {
    MultiInst::GetInstance().Init(L"Corvane");
    data::SetGatewayHosts({Origin(production_), Origin(debug_), "https://unused.invalid"});
    data::SetApiDebugModeProvider([this] { return debug_mode_; });
    config_->config.channel_id = 3000;
  }
  // Restores the hosts captured in built_in_ and drops the provider, whose lambda captures this
  // fixture and would dangle once the fixture is gone.
  void TearDown() override {
    data::SetGatewayHosts(built_in_);
    data::SetApiDebugModeProvider(nullptr);
  }
  // url("/") ends in a slash; removing it leaves the bare origin that SetGatewayHosts is given.
  static std::string Origin(const LoopbackServer& server) {
    std::string url = server.url("/");
    url.pop_back();
    return url;
  }
  // Replaces production's handler. Status and body are captured by value, so each reply holds
  // until the next Answer. Only production_ is answered here; debug_ gets a handler only in
  // BodyAndChannelOverride.
  void Answer(int status, std::string body) {
    production_.Handle("POST", kClientUpdatePath,
                       [=](const HttpRequest&) { return HttpReply{status, body, "application/json", {}}; });
  }
  // Reports pile up over a whole test, so callers compare sizes taken before and after a request
  // rather than absolute counts.
  std::vector<std::map<std::string, std::string>> Errors() {
    std::vector<std::map<std::string, std::string>> out;
    for (const auto& event : reports_.events("dt_error")) out.push_back(event.params);
    return out;
  }

  // Declared first and initialised at construction, before SetUp runs, so it holds the hosts that
  // were in force before this test changed them.
  const data::GatewayHosts built_in_ = data::CurrentGatewayHosts();
  test::ScopedRegistryRedirect registry_;
  test::ScopedGConfig config_;
  test::ReportCapture reports_;
  LoopbackServer production_;
  LoopbackServer debug_;
  bool debug_mode_ = false;
  // Each pause the fetcher asks for is recorded instead of slept for, so the retry tests run
  // without 2 s waits. The override lasts as long as the fixture.
  std::vector<std::chrono::milliseconds> pauses_;
  base::Seam<RetryPause>::ScopedOverride pause_ =
      g_client_update_pause.Override([this](std::chrono::milliseconds pause) { pauses_.push_back(pause); });
};

// A rejected body adds exactly one dt_error with error_code 6 and detail_code_0 0; an accepted one
// adds none. A fractional size passes, but a size given as text, a negative size, a boolean type
// or a type above 32 bits does not.
TEST_F(ClientUpdateFetcherTest, ReadsTheListStrictly) {
  struct Case {
    std::string name;
    std::string body;
    bool accepted;
  };
  const std::string good = std::string(R"({"version":"5.1.0","exp_id":"e1","components":)") + kComponents + "}";
  const std::vector<Case> cases = {
      {"complete", Reply(good), true},
      {"no exp_id", Reply(R"({"version":"1","components":[{"size":1,"type":4,"name":"n","url":"u","md5":"m","version":"v"}]})"), true},
      {"size as a fraction", Reply(R"({"version":"1","components":[{"size":12.7,"type":1,"name":"n","url":"u","md5":"m","version":"v"}]})"), true},
      {"empty components", Reply(R"({"version":"1","components":[]})"), false},
      {"component without md5", Reply(R"({"version":"1","components":[{"size":1,"type":1,"name":"n","url":"u","version":"v"}]})"), false},
      {"exp_id null", Reply(R"({"version":"1","exp_id":null,"components":[{"size":1,"type":1,"name":"n","url":"u","md5":"m","version":"v"}]})"), false},
      {"size as text", Reply(R"({"version":"1","components":[{"size":"1","type":1,"name":"n","url":"u","md5":"m","version":"v"}]})"), false},
      {"negative size", Reply(R"({"version":"1","components":[{"size":-1,"type":1,"name":"n","url":"u","md5":"m","version":"v"}]})"), false},
      {"type as a boolean", Reply(R"({"version":"1","components":[{"size":1,"type":true,"name":"n","url":"u","md5":"m","version":"v"}]})"), false},
      {"type beyond 32 bits", Reply(R"({"version":"1","components":[{"size":1,"type":4294967297,"name":"n","url":"u","md5":"m","version":"v"}]})"), false},
      {"no data", R"({"code":0})", false},
      {"not json", "<html>", false},
  };
  for (const auto& c : cases) {
    Answer(200, c.body);
    // Counted per case because Errors() keeps every earlier case's reports.
    const size_t errors_before = Errors().size();
    const auto info = RequestClientUpdateInfo();
    EXPECT_EQ(info.has_value(), c.accepted) << c.name;
    const auto errors = Errors();
    if (c.accepted) {
      EXPECT_EQ(errors.size(), errors_before) << c.name;
    } else {
      ASSERT_EQ(errors.size(), errors_before + 1) << c.name;
      EXPECT_EQ(errors.back().at("error_code"), "6") << c.name;
      EXPECT_EQ(errors.back().at("detail_code_0"), "0");
    }
  }
  // One request per case: a 200 reply that fails to read is final and is not retried, which is
  // also why no pause was recorded.
  EXPECT_EQ(production_.requests().size(), cases.size());  // every answer was final
  EXPECT_TRUE(pauses_.empty());

  Answer(200, Reply(good));
  const auto info = RequestClientUpdateInfo();
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->version, "5.1.0");
  EXPECT_EQ(info->exp_id, "e1");
  ASSERT_EQ(info->components.size(), 2u);
  EXPECT_EQ(info->components[0].type, ComponentType::kMain);
  EXPECT_EQ(info->components[1].type, ComponentType::kImage);
  EXPECT_EQ(info->components[1].size, 7u);
  EXPECT_EQ(info->components[1].md5, "bb");
}

TEST_F(ClientUpdateFetcherTest, BodyAndChannelOverride) {
  Answer(200, Reply(std::string(R"({"version":"1","components":)") + kComponents + "}"));
  const std::wstring key = MultiInst::GetInstance().GetProductRegKey();
  struct Case {
    std::optional<uint64_t> registry;
    uint32_t sent;
  };
  // The registry value stays set between iterations, so each case overwrites the last. 2000 leaves
  // the configured 3000 in place; 0x100000BB9 is sent as 0xBB9, its low 32 bits; 7 is sent as is.
  for (const Case& c : {Case{std::nullopt, 3000}, Case{2000, 3000}, Case{0x100000BB9ull, 0xBB9}, Case{7, 7}}) {
    if (c.registry) {
      ASSERT_TRUE(RegSetQword(HKEY_LOCAL_MACHINE, key, L"InstallChannelId", *c.registry));
    }
    production_.ClearRequests();
    ASSERT_TRUE(RequestClientUpdateInfo().has_value());
    const auto requests = production_.requests();
    ASSERT_EQ(requests.size(), 1u);
    const json body = json::parse(requests[0].body);
    EXPECT_EQ(body.at("supply_channel"), c.sent);
    // Exactly five keys. Comparing with dump() checks for compact output with keys in ascending
    // order, and the rfind at 0 checks that env_info comes first.
    EXPECT_EQ(body.size(), 5u);
    EXPECT_EQ(body.at("scene"), 2);
    EXPECT_EQ(body.at("oem_type"), 0);
    EXPECT_EQ(body.at("guid").get<std::string>().size(), 32u);
    EXPECT_EQ(body.at("env_info").size(), 30u);
    EXPECT_EQ(requests[0].body, body.dump());  // compact, keys ascending
    EXPECT_EQ(requests[0].body.rfind(R"({"env_info":{)", 0), 0u);
  }
  // Debug mode asks the test gateway.
  debug_mode_ = true;
  // Only this handler answers version "d", so the result proves the request went to the debug
  // gateway.
  debug_.Handle("POST", kClientUpdatePath, [](const HttpRequest&) {
    return HttpReply{200, Reply(std::string(R"({"version":"d","components":)") + kComponents + "}"), "application/json", {}};
  });
  const auto info = RequestClientUpdateInfo();
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->version, "d");
}

TEST_F(ClientUpdateFetcherTest, FifteenCurlTriesThenWinHttp) {
  Answer(200, Reply(std::string(R"({"version":"w","components":)") + kComponents + "}"));
  // Fifteen failures, then the WinHTTP try gets the normal answer.
  production_.SetFaults(kClientUpdatePath, test::HttpFaults{.statuses = std::vector<int>(15, 500)});
  const auto info = RequestClientUpdateInfo();
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->version, "w");
  const auto requests = production_.requests();
  ASSERT_EQ(requests.size(), 16u);
  EXPECT_EQ(requests[15].body, requests[0].body);
  // The fallback sends no content type of its own, as the libcurl tries do not.
  EXPECT_EQ(requests[15].header("Content-Type"), "");
  EXPECT_EQ(pauses_, std::vector<std::chrono::milliseconds>(15, std::chrono::milliseconds(2000)));
  EXPECT_TRUE(Errors().empty());

  // A failure on the third try: two pauses and no WinHTTP.
  production_.ClearRequests();
  pauses_.clear();
  // Two 502 replies and then success on the third curl try give three requests and two pauses.
  production_.SetFaults(kClientUpdatePath, test::HttpFaults{.statuses = {502, 502}});
  ASSERT_TRUE(RequestClientUpdateInfo().has_value());
  EXPECT_EQ(production_.requests().size(), 3u);
  EXPECT_EQ(pauses_.size(), 2u);
}

TEST_F(ClientUpdateFetcherTest, EveryTryFailingIsReportedWithBothTransportsCodes) {
  struct Case {
    int status;
    std::string body;
    std::string http_code;
  };
  // An empty body fails even with 200.
  for (const Case& c : {Case{500, "oops", "500"}, Case{200, "", "200"}}) {
    production_.ClearRequests();
    pauses_.clear();
    Answer(c.status, c.body);
    const size_t errors_before = Errors().size();
    EXPECT_FALSE(RequestClientUpdateInfo().has_value());
    EXPECT_EQ(production_.requests().size(), 16u);
    EXPECT_EQ(pauses_.size(), 15u);
    const auto errors = Errors();
    ASSERT_EQ(errors.size(), errors_before + 1);
    EXPECT_EQ(errors.back().at("error_code"), "1");
    EXPECT_EQ(errors.back().at("detail_code_0"), c.http_code);
    EXPECT_EQ(errors.back().at("detail_code_1"), "0");
    EXPECT_EQ(errors.back().at("detail_code_2"), c.http_code);
    EXPECT_EQ(errors.back().at("detail_code_3"), "0");
  }
}

// The only test of this program that starts the process's logger (it starts once per process).
TEST_F(ClientUpdateFetcherTest, LogLinesCarryTheirFunctionNames) {
  test::ScratchDir temp(L"cuflog");
  {
    test::ScopedTempEnv env(temp.wpath());
    // The temp environment is in force only during Init, yet the log is later read from under
    // temp, so its path is fixed when Init runs.
    Logger::GetInstance().Init("corvane_install", std::ios_base::app);
  }
  // Channel 42 in the registry yields the "Use debug channel id:42" line.
  ASSERT_TRUE(RegSetQword(HKEY_LOCAL_MACHINE, MultiInst::GetInstance().GetProductRegKey(), L"InstallChannelId", 42));
  Answer(500, "down");
  EXPECT_FALSE(RequestClientUpdateInfo().has_value());
  // An empty component list produces the "json parse fail, components empty" line.
  Answer(200, Reply(R"({"version":"1","components":[]})"));
  EXPECT_FALSE(RequestClientUpdateInfo().has_value());
  // The logger is closed before its file is read.
  Logger::GetInstance().Uninit();

  const std::string text = test::ReadFileBytes(temp.path() / L"Pelkrow" / L"Corvane" / L"corvane_install.log");
  const std::string url = production_.url(kClientUpdatePath);
  // Each line may sit anywhere in the log. The header lines carry no newline because the header
  // text continues past the status line, and "[operator ()]" is the name the retry lambda logs
  // under.
  for (const std::string& line : {
           std::string("[RequestClientUpdateInfo]: Use debug channel id:42\n"),
           "[operator ()]: retry update api, http code: 500 error code: 0 url: " + url + "\n",
           std::string("[RequestClientUpdateInfo]: curl post error, httpcode 500, errorcode 0\n"),
           std::string("[RequestClientUpdateInfo]: winhttp post error, httpcode 500, errorcode 0\n"),
           "[RequestClientUpdateInfo]: response check fail, url:" + url + "\n",
           std::string("[RequestClientUpdateInfo]: response check fail, http header:HTTP/1.1 500"),
           std::string("[RequestClientUpdateInfo]: response check fail, http response:down\n"),
           "[RequestClientUpdateInfo]: url:" + url + " header:HTTP/1.1 200",
           std::string("[RequestClientUpdateInfo]: json parse fail, components empty\n"),
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
}

}  // namespace
