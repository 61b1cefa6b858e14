// Recall and feedback-group requests against a loopback gateway: the request's shape, which
// replies count as a payload, the reply bound, and what of the payload the window may use.
#include "data/cvn_recall_fetcher.h"
#include "data/feedback_config_fetcher.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <regex>
#include <string>
#include <vector>

#include "base/report_port.h"
#include "data/gateway_hosts.h"
#include "log/logger.h"
#include "loopback_server.h"
#include "product/multi_inst.h"
#include "registry_redirect.h"
#include "scratch.h"

namespace {

using nlohmann::json;
using test::HttpReply;
using test::HttpRequest;
using test::LoopbackServer;

// Points the gateway hosts at two loopback servers, production first and debug second, with a
// third origin never used. The debug-mode provider reads debug_mode_ on each fetch, so a test
// moves to the debug host by setting that flag.
class RecallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MultiInst::GetInstance().Init(L"Corvane");
    data::SetGatewayHosts({Origin(production_), Origin(debug_), "https://unused.invalid"});
    data::SetApiDebugModeProvider([this] { return debug_mode_; });
  }
  void TearDown() override {
    data::SetGatewayHosts(built_in_);
    data::SetApiDebugModeProvider(nullptr);
  }
  // Drops the trailing slash of url("/") to leave the bare origin the host list expects.
  static std::string Origin(const LoopbackServer& server) {
    std::string url = server.url("/");
    url.pop_back();
    return url;
  }
  // Answers recall requests on the production server with a fixed status and body. The case loops
  // call it once per case and expect each fetch to get the newest reply.
  void Reply(int status, std::string body) {
    production_.Handle("POST", data::kRecallPath,
                       [=](const HttpRequest&) { return HttpReply{status, body, "application/json", {}}; });
  }
  // A recall reply whose payload is {"content": content}.
  static std::string GroupReply(const std::string& content) {
    // Builds {"queue":[{"items":[{"fieldS":{"content":content}}]}]}. The first item's fieldS is
    // what the fetcher hands back as payload, as ReplyTable shows.
    return json{{"queue", json::array({{{"items", json::array({{{"fieldS", {{"content", content}}}}})}}})}}.dump();
  }

  bool debug_mode_ = false;
  // Member initializers run before SetUp replaces the hosts, so this holds the built-in list that
  // TearDown puts back.
  const data::GatewayHosts built_in_ = data::CurrentGatewayHosts();
  test::ScopedRegistryRedirect registry_;
  // A fixed guid, so reqHead.userInfo.guid can be compared against a known value.
  base::Seam<report_port::DeviceIdProvider>::ScopedOverride device_id_ =
      report_port::DeviceIdSeam().Override([] { return std::string("0123456789abcdef0123456789abcdef"); });
  LoopbackServer production_;
  LoopbackServer debug_;
};

// Path, headers and body of the request, and the host chosen by the debug switch.
TEST_F(RecallTest, RequestShapeAndHost) {
  // Two identical fetches, so requestId and userInfo can be compared across calls.
  Reply(200, R"({"queue":[{"items":[{"fieldS":{"a":1}}]}]})");
  debug_.Handle("POST", data::kRecallPath, [](const HttpRequest&) { return HttpReply{200, "{}", "application/json", {}}; });
  const json conditions = {{"scene", {{"repStr", {"x"}}}}};
  ASSERT_EQ(data::FetchCvnRecall("Cmd", "bid1", conditions), json({{"a", 1}}));
  ASSERT_EQ(data::FetchCvnRecall("Cmd", "bid1", conditions), json({{"a", 1}}));
  debug_mode_ = true;
  // The debug host answers "{}", which has no queue, so the result is a present null, as in
  // ReplyTable.
  EXPECT_EQ(data::FetchCvnRecall("Cmd", "bid1", conditions), json(nullptr));

  const auto sent = production_.requests(data::kRecallPath);
  ASSERT_EQ(sent.size(), 2u);
  ASSERT_EQ(debug_.requests(data::kRecallPath).size(), 1u);
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
  EXPECT_EQ(sent[0].header("Content-Length"), std::to_string(sent[0].body.size()));
  EXPECT_EQ(sent[0].header("Ual-Access-Businessid"), "bid1");
  EXPECT_FALSE(sent[0].has_header("Ual-Access-Sign"));
  const json first = json::parse(sent[0].body);
  const json second = json::parse(sent[1].body);
  // nlohmann objects keep their keys sorted, so matching its own dump means the body is compact
  // and has sorted keys.
  EXPECT_EQ(sent[0].body, first.dump()) << "compact, keys in order";
  EXPECT_EQ(first["condition"], json({{"bid", "bid1"}, {"listS", conditions}}));
  EXPECT_EQ(first["reqHead"]["cmd"], "Cmd");
  EXPECT_EQ(first["reqHead"]["expSceneIds"], json::array({"92403"}));
  EXPECT_EQ(first["reqHead"]["userInfo"]["guid"], "0123456789abcdef0123456789abcdef");
  // The requestId must look like an uppercase-hex UUID with 8-4-4-4-12 digits.
  EXPECT_TRUE(std::regex_match(first["reqHead"]["requestId"].get<std::string>(),
                               std::regex("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}")));
  // The requestId is new on each request, while the user info stays the same.
  EXPECT_NE(first["reqHead"]["requestId"], second["reqHead"]["requestId"]);
  EXPECT_EQ(first["reqHead"]["userInfo"], second["reqHead"]["userInfo"]);
}

// Which replies give a payload, a present null, or a failure.
TEST_F(RecallTest, ReplyTable) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    // std::nullopt marks a failed fetch, while json(nullptr) marks a reply that parsed but held no
    // payload.
    std::optional<json> expected;
  };
  // A well-formed reply with no queue, an empty queue or null items gives a present null. Wrong
  // types, bodies that are not JSON, and any non-200 status fail, even when the body is valid
  // JSON.
  const std::vector<Case> cases = {
      {"payload", 200, R"({"queue":[{"items":[{"fieldS":"v"}]}]})", json("v")},
      {"no queue: present null", 200, R"({"other":1})", json(nullptr)},
      {"empty queue: present null", 200, R"({"queue":[]})", json(nullptr)},
      {"null items: present null", 200, R"({"queue":[{"items":null}]})", json(nullptr)},
      {"http error with JSON", 400, R"({"queue":[{"items":[{"fieldS":"v"}]}]})", std::nullopt},
      {"empty body", 200, "", std::nullopt},
      {"queue is an object", 200, R"({"queue":{"items":[]}})", std::nullopt},
      {"items is a string", 200, R"({"queue":[{"items":"x"}]})", std::nullopt},
      {"top level is an array", 200, R"([1])", std::nullopt},
      {"not JSON", 200, "<html>", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply(c.status, c.body);
    EXPECT_EQ(data::FetchCvnRecall("Cmd", "bid", json::array()), c.expected);
  }
}

// A reply past 1 MiB is refused before anything parses it.
TEST_F(RecallTest, OversizedReplyIsRefused) {
  // The filler alone fills the bound, so the prefixed body goes past it. Half the filler stays
  // under the bound, and the trailing spaces are valid JSON whitespace, so that reply parses.
  const std::string filler(data::kMaxRecallReplyBytes, ' ');
  Reply(200, R"({"queue":[{"items":[{"fieldS":"v"}]}]})" + filler);
  EXPECT_EQ(data::FetchCvnRecall("Cmd", "bid", json::array()), std::nullopt);
  Reply(200, R"({"queue":[{"items":[{"fieldS":"v"}]}]})" + filler.substr(0, filler.size() / 2));
  EXPECT_EQ(data::FetchCvnRecall("Cmd", "bid", json::array()), json("v"));
}

// What the feedback group's request sends and which values the window gets back.
TEST_F(RecallTest, FeedbackGroupValues) {
  const std::string fallback_number = data::kFallbackWubboNumber;
  const std::string fallback_link = data::kFallbackWubboLink;
  // The fallbacks are pinned by length and must pass the same link check that screens links from
  // replies.
  ASSERT_EQ(fallback_number.size(), 9u);
  ASSERT_EQ(fallback_link.size(), 185u);
  ASSERT_TRUE(data::IsAcceptableWubboLink(fallback_link));
  const std::string link = "https://group.example/join?k=1";
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string number;
    std::string link;
  };
  // content is a JSON array dumped to text, because fieldS.content is itself parsed as JSON a
  // second time.
  const auto content = [](const json& array) { return array.dump(); };
  // The number must be a non-negative JSON number that fits in 64 bits. Fractions are cut toward
  // zero (42.0 gives "42", 123456789.75 gives "123456789", 0.5 gives "0"). A bad number, as text,
  // negative or too large, drops both values to the fallbacks. A missing or rejected link falls
  // back alone and keeps the number. The beyond-64-bit case is written as raw text because no C++
  // integer literal holds 2^64.
  const std::vector<Case> cases = {
      {"unreachable", 503, "", fallback_number, fallback_link},
      {"both replaced", 200, GroupReply(content({{{"wubbo_number", 123456789}, {"wubbo_group_link", link}}})),
       "123456789", link},
      {"float number", 200, GroupReply(content({{{"wubbo_number", 42.0}, {"wubbo_group_link", link}}})), "42", link},
      {"number as text", 200, GroupReply(content({{{"wubbo_number", "123"}, {"wubbo_group_link", link}}})),
       fallback_number, fallback_link},
      {"link missing", 200, GroupReply(content({{{"wubbo_number", 77}}})), "77", fallback_link},
      {"empty array", 200, GroupReply("[]"), fallback_number, fallback_link},
      {"content not JSON", 200, GroupReply("{"), fallback_number, fallback_link},
      {"content an object", 200, GroupReply("{}"), fallback_number, fallback_link},
      {"no content", 200, R"({"queue":[{"items":[{"fieldS":{"x":1}}]}]})", fallback_number, fallback_link},
      {"negative number", 200, GroupReply(content({{{"wubbo_number", -5}, {"wubbo_group_link", link}}})),
       fallback_number, fallback_link},
      {"largest 64-bit number", 200,
       GroupReply(content({{{"wubbo_number", 18446744073709551615ull}, {"wubbo_group_link", link}}})),
       "18446744073709551615", link},
      {"beyond 64 bits", 200,
       GroupReply(R"([{"wubbo_number":18446744073709551616,"wubbo_group_link":")" + link + R"("}])"),
       fallback_number, fallback_link},
      {"fractional number converted", 200,
       GroupReply(content({{{"wubbo_number", 123456789.75}, {"wubbo_group_link", link}}})), "123456789", link},
      {"fraction below one", 200, GroupReply(content({{{"wubbo_number", 0.5}, {"wubbo_group_link", link}}})), "0",
       link},
      {"negative fraction", 200, GroupReply(content({{{"wubbo_number", -0.5}, {"wubbo_group_link", link}}})),
       fallback_number, fallback_link},
      {"unsafe link", 200, GroupReply(content({{{"wubbo_number", 8}, {"wubbo_group_link", "file:///c:/x.exe"}}})), "8",
       fallback_link},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply(c.status, c.body);
    // An empty scene is sent as "unkown", spelled as it stands (see the listS check below).
    const data::FeedbackGroupCfg cfg = data::FetchWubboGroupCfg("");
    EXPECT_EQ(cfg.number, c.number);
    EXPECT_EQ(cfg.link, c.link);
  }
  // This is the last request of the loop, from the "unsafe link" case.
  const json sent = json::parse(production_.requests(data::kRecallPath).back().body);
  EXPECT_EQ(sent["reqHead"]["cmd"], "RecallBbsFeedbackCfg");
  EXPECT_EQ(sent["condition"]["bid"], "cvnpcclient");
  EXPECT_EQ(sent["condition"]["listS"],
            json({{"error_code", {{"repStr", {"0"}}}}, {"scene", {{"repStr", {"unkown"}}}}}));
  EXPECT_EQ(production_.requests(data::kRecallPath).back().header("Ual-Access-Businessid"), "cvnpcclient");
  // A non-empty scene is sent as given.
  data::FetchWubboGroupCfg("box");
  EXPECT_EQ(json::parse(production_.requests(data::kRecallPath).back().body)["condition"]["listS"]["scene"],
            json({{"repStr", {"box"}}}));
}

// Links the shell may open: http or https, bounded, no control characters.
TEST(WubboLinkTest, AcceptsOnlyPlainWebLinks) {
  struct Case {
    std::string link;
    bool accepted;
  };
  // The scheme is matched without regard to case, and a host must follow "//". The NUL case passes
  // an explicit length of 20 so the string keeps its embedded NUL and the "x" after it. A link
  // longer than kMaxWubboLinkLength is refused.
  const std::vector<Case> cases = {
      {"http://a.example/x", true},
      {"HTTPS://a.example/x?y=1", true},
      {"https://", false},
      {"https:///path", false},
      {"file:///c:/windows/system32/calc.exe", false},
      {"javascript:alert(1)", false},
      {"c:\\windows\\notepad.exe", false},
      {"https://a.example/\r\nx", false},
      {std::string("https://a.example/\0x", 20), false},
      {"https://a.example/\x7f", false},
      {"https://a.example/" + std::string(data::kMaxWubboLinkLength, 'a'), false},
  };
  for (const Case& c : cases) EXPECT_EQ(data::IsAcceptableWubboLink(c.link), c.accepted) << c.link;
}

// The only test here that starts the process's logger: the failure lines and their functions.
TEST_F(RecallTest, FailureLogLines) {
  test::ScratchDir temp(L"recalllog");
  {
    // The environment is redirected only while Init runs, which is when the logger settles its
    // file path under the scratch directory.
    test::ScopedTempEnv env(temp.wpath());
    Logger::GetInstance().Init("corvane_install", std::ios_base::app);
  }
  // Three failures in turn: HTTP 404, a queue that is an object, and a group number given as text.
  Reply(404, "no");
  data::FetchCvnRecall("Cmd", "bid", json::array());
  Reply(200, R"({"queue":{}})");
  data::FetchCvnRecall("Cmd", "bid", json::array());
  Reply(200, GroupReply(R"([{"wubbo_number":"1"}])"));
  data::FetchWubboGroupCfg("");
  // Uninit before reading, so the log file is read only after the logger has stopped.
  Logger::GetInstance().Uninit();
  const std::string text = test::ReadFileBytes(temp.path() / L"Pelkrow" / L"Corvane" / L"corvane_install.log");
  // error_code 0 with http_code 404 means the transfer itself finished and only the status failed.
  EXPECT_NE(text.find("[FetchCvnRecall]: curl request fail, error_code: 0, http_code: 404\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("[FetchCvnRecall]: json parse fail, message: "), std::string::npos) << text;
  EXPECT_NE(text.find("[FetchWubboGroupCfg]: FetchWubboGroupCfg json parse error, "), std::string::npos) << text;
}

}  // namespace
