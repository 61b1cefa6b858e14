// JSON from outside measured before it becomes a tree: the nesting limit itself, and every
// reader of a server's reply, a store or a value a user can write fed a text nested far deeper
// than the stack can copy or write out. Each must end through its usual failure path.
#include "base/bounded_json.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "data/cvn_recall_fetcher.h"
#include "data/feedback_config_fetcher.h"
#include "data/gateway_hosts.h"
#include "data/install_source_fetcher.h"
#include "engine_test_support.h"
#include "install_folders.h"
#include "loopback_server.h"
#include "portable/sqlite/oem_table.h"
#include "product/multi_inst.h"
#include "registry_redirect.h"
#include "report/storage.h"
#include "report_capture.h"
#include "sqlite_test_support.h"
#include "tool/app_info_fetcher.h"
#include "tool/client_update_fetcher.h"
#include "tool/launch_market.h"
#include "tool/self_update.h"

namespace {

using nlohmann::json;

std::string Nested(size_t levels, char open = '[', char close = ']') {
  return std::string(levels, open) + std::string(levels, close);
}

// `levels` objects, each the value of the next one's "a".
std::string NestedObjects(size_t levels) {
  std::string text;
  for (size_t i = 0; i < levels; ++i) text += "{\"a\":";
  text += "1";
  return text + std::string(levels, '}');
}

TEST(BoundedJson, SixtyFourLevelsPassSixtyFiveAreRefused) {
  struct Case {
    const char* name;
    std::string text;
    bool accepted;
  };
  const std::string in_string = "[\"" + std::string(100, '[') + std::string(100, '{') + "\"]";
  const Case cases[] = {
      {"arrays 64", Nested(64), true},
      {"arrays 65", Nested(65), false},
      {"objects 64", NestedObjects(64), true},
      {"objects 65", NestedObjects(65), false},
      {"mixed 65", "{\"a\":" + Nested(64) + "}", false},
      {"siblings do not add up", "[" + Nested(63) + "," + Nested(63) + "]", true},
      {"brackets inside a string", in_string, true},
      // An escaped quote does not end the string: what follows it is still inside.
      {"after an escaped quote", "[\"\\\"" + std::string(100, '[') + "\"]", true},
      // An escaped backslash does: the brackets after it count.
      {"after an escaped backslash", "[\"\\\\\"," + Nested(64) + "]", false},
      {"far too deep", Nested(100000), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.accepted) {
      EXPECT_NO_THROW(base::ParseBoundedJson(c.text));
      continue;
    }
    try {
      base::ParseBoundedJson(c.text);
      ADD_FAILURE() << "accepted";
    } catch (const json::parse_error& e) {
      // A parse error as the library gives for malformed text, so callers need nothing new.
      EXPECT_EQ(e.id, 101);
      EXPECT_NE(std::string(e.what()).find("nested too deeply"), std::string::npos) << e.what();
    }
  }
  EXPECT_EQ(base::JsonDepthExceededAt(Nested(65), 64), 64u);
  EXPECT_EQ(base::JsonDepthExceededAt(in_string, 1), std::string::npos);
  EXPECT_THROW(base::ParseBoundedJson("{not json"), json::parse_error);
  EXPECT_EQ(base::ParseBoundedJson(R"({"a":["]",{"b":null}]})"), json::parse(R"({"a":["]",{"b":null}]})"));
}

// A text is measured before it is parsed: one past 4 MiB (the largest any reader hands over) is
// refused as a malformed one is, whatever it holds.
TEST(BoundedJson, TextsPastTheLengthBoundAreRefused) {
  const auto text = [](size_t bytes) { return "\"" + std::string(bytes - 2, 'x') + "\""; };
  EXPECT_EQ(base::ParseBoundedJson(text(base::kMaxJsonBytes)).get_ref<const std::string&>().size(),
            base::kMaxJsonBytes - 2);
  try {
    base::ParseBoundedJson(text(base::kMaxJsonBytes + 1));
    ADD_FAILURE() << "accepted";
  } catch (const json::parse_error& e) {
    EXPECT_EQ(e.id, 101);
    EXPECT_NE(std::string(e.what()).find("too long"), std::string::npos) << e.what();
  }
}

constexpr size_t kDeep = 100000;

// The gateway on plain HTTP, so a reply that fails over curl meets the same text over WinHTTP.
class DeepJsonEntries : public test::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    MultiInst::GetInstance().Init(L"Corvane");
    std::string origin = gateway_.url("/");
    origin.pop_back();
    data::SetGatewayHosts({origin, origin, origin});
    data::SetApiDebugModeProvider([] { return false; });
  }
  void TearDown() override {
    data::SetGatewayHosts(built_in_);
    data::SetApiDebugModeProvider(nullptr);
    StoreTest::TearDown();
  }
  void Answer(const std::string& path, std::string body) {
    gateway_.Handle("POST", path, [body = std::move(body)](const test::HttpRequest&) {
      return test::HttpReply{200, body, "application/json", {}};
    });
  }

  const data::GatewayHosts built_in_ = data::CurrentGatewayHosts();
  test::ScopedRegistryRedirect registry_;
  test::ScopedGConfig config_;
  test::ReportCapture reports_;
  test::LoopbackServer gateway_;
};

// Each reply puts the deep part where its reader copies it or writes it out again. One
// instance per reader: on a stack overflow the program ends, so each is run on its own.
struct ReplyCase {
  const char* name;
  const char* path;
  std::string (*reply)(const std::string& deep);
  bool (*failed)();
};

const ReplyCase kReplyCases[] = {
    {"Recall", data::kRecallPath, [](const std::string& deep) { return R"({"queue":)" + deep + "}"; },
     [] { return !data::FetchCvnRecall("cmd", "bid", json::array()).has_value(); }},
    {"FeedbackGroup", data::kRecallPath,
     [](const std::string& deep) { return json{{"queue", {{{"items", {{{"fieldS", {{"content", deep}}}}}}}}}}.dump(); },
     [] { return data::FetchWubboGroupCfg("scene").number == data::kFallbackWubboNumber; }},
    {"AppInfo", kAppDetailPath, [](const std::string& deep) { return R"({"code":0,"data":)" + deep + "}"; },
     [] { return !RequestAppInfo("com.deep.info").has_value(); }},
    {"AppDetail", kAppDetailPath,
     [](const std::string& deep) { return R"({"code":0,"data":{"apps":{"com.deep.detail":)" + deep + "}}}"; },
     [] { return !GetAppDetail("com.deep.detail").has_value(); }},
    {"ComponentList", kClientUpdatePath,
     [](const std::string& deep) { return R"({"code":0,"data":{"components":)" + deep + "}}"; },
     [] { return !RequestClientUpdateInfo().has_value(); }},
    {"UpdatePolicy", "/pc_cvn/pccvn_get_downloader_policy",
     [](const std::string& deep) { return R"({"msg":)" + deep + "}"; },
     [] { return !GetInstallerUpdateInfo().has_value(); }},
    {"InstallSource", data::kInstallSourcePath, [](const std::string& deep) { return R"({"source":)" + deep + "}"; },
     [] { return data::GetInstallSource("stem").empty(); }},
};

class DeepReplies : public DeepJsonEntries, public testing::WithParamInterface<ReplyCase> {};

TEST_P(DeepReplies, EndThroughTheirFailurePath) {
  Answer(GetParam().path, GetParam().reply(Nested(kDeep)));
  EXPECT_TRUE(GetParam().failed());
  EXPECT_EQ(gateway_.requests(GetParam().path).size(), 1u);  // answered, not failed in transit
}

INSTANTIATE_TEST_SUITE_P(Readers, DeepReplies, testing::ValuesIn(kReplyCases),
                         [](const testing::TestParamInfo<ReplyCase>& info) { return std::string(info.param.name); });

// The same for texts the user's own programs can write: stores, the stored install source.
TEST_F(DeepJsonEntries, UserWritableTextsEndThroughTheirFailurePaths) {
  const std::string deep = Nested(kDeep);
  oem::OemTable oem_table;
  ASSERT_TRUE(oem_table.Set({oem::OemTable::ClientUpdateInfoKey(5), R"({"components":)" + deep + "}", false, ""}));
  EXPECT_FALSE(oem_table.GetClientUpdateInfo(5).has_value());

  tavrix::EventMap params{{"kept", "no"}};
  EXPECT_FALSE(tavrix::EventParamsFromJson(R"({"a":)" + deep + "}", params));

  EXPECT_EQ(ParseAppDiskSpace(R"({"apps":)" + deep + "}"), ParseAppDiskSpace("not json"));

  const std::string source = R"({"extra_info":)" + deep + R"(,"report_info":)" + deep + "}";
  EXPECT_TRUE(GetExtraInfo(source).is_null());
  config_->install_source = source;
  EXPECT_EQ(MakeChildInstallSource().find("extra_info"), std::string::npos);
}

}  // namespace
