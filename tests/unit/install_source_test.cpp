// The install-source request: signed JSON body built safely, host choice, and reply parsing.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <io.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/registry.h"
#include "data/gateway_hosts.h"
#include "data/install_source_fetcher.h"
#include "log/logger.h"
#include "loopback_server.h"
#include "product/multi_inst.h"
#include "portable/webclient/transfer_policy.h"
#include "registry_redirect.h"
#include "event_capture.h"
#include "scratch.h"
#include "test_certs.h"

namespace {

namespace fs = std::filesystem;
using test::HttpReply;
using test::HttpRequest;
using test::LoopbackServer;

// Each test gets a registry scope, an event capture and two HTTPS loopback servers. Their origins
// become the production host and the install-source test host. built_in_ is a member, so it is
// read at construction, before SetUp replaces the hosts, and TearDown puts back what was in force.
class InstallSourceTest : public testing::Test {
 protected:
  // OpenSSL looks up the system's random source in the machine registry on first use.
  static void SetUpTestSuite() { LoopbackServer warm_up(LoopbackServer::Transport::kHttps); }

  void SetUp() override {
    // registry_ already exists when SetUp runs, so the CA bundle value is written inside its
    // scope. The web client then accepts the loopback servers' test certificates.
    ASSERT_TRUE(RegSetString(HKEY_LOCAL_MACHINE, web_client::kProductKey, web_client::kCaBundleValue,
                             test::TestCaBundlePath().wstring()));
    // The middle host is an .invalid origin that no server answers. A request that used the
    // general test host would fail, so the debug test shows the request picks its own test host.
    data::SetGatewayHosts({Origin(production_), "https://unused.invalid", Origin(debug_)});
  }
  void TearDown() override {
    // Restores the hosts captured in built_in_ and drops any provider. A later test then decides
    // debug mode from the product environment again.
    data::SetGatewayHosts(built_in_);
    data::SetApiDebugModeProvider(nullptr);
  }
  static std::string Origin(const LoopbackServer& server) {
    std::string url = server.url("/");
    url.pop_back();
    return url;
  }

  void Reply(LoopbackServer& server, int status, std::string body) {
    // The status and body are captured by value, so the handler outlives the arguments. Tests call
    // this again for each case, and the latest registration is the one that answers.
    server.Handle("POST", data::kInstallSourcePath,
                  [=](const HttpRequest&) { return HttpReply{status, body, "application/json", {}}; });
  }

  const data::GatewayHosts built_in_ = data::CurrentGatewayHosts();
  test::ScopedRegistryRedirect registry_;
  test::EventCapture reports_;
  LoopbackServer production_{LoopbackServer::Transport::kHttps};
  LoopbackServer debug_{LoopbackServer::Transport::kHttps};
};

TEST(GatewayHostsTest, BuiltInHostsAreDistinctHttpsOrigins) {
  const data::GatewayHosts hosts = data::CurrentGatewayHosts();
  for (const std::string& host : {hosts.production, hosts.test, hosts.install_source_test}) {
    EXPECT_EQ(host.rfind("https://", 0), 0u) << host;
  }
  EXPECT_NE(hosts.production, hosts.install_source_test);
}

TEST_F(InstallSourceTest, ReturnsSourceTextOnlyWhenItIsText) {
  struct Case {
    int status;
    std::string reply;
    std::string expected;
  };
  // Only a JSON object whose "source" is a string yields text. A number, an array, non-JSON or an
  // empty body all give "". The 500 case still returns its source, so the status code is not what
  // decides.
  const std::vector<Case> cases = {
      {200, R"({"source":"{\"app_id\":\"7\"}"})", R"({"app_id":"7"})"},
      {200, R"({"source":""})", ""},
      {200, R"({"source":42})", ""},
      {200, R"(["source"])", ""},
      {200, "not json", ""},
      {200, "", ""},
      {500, R"({"source":"still used"})", "still used"},
  };
  for (const auto& c : cases) {
    Reply(production_, c.status, c.reply);
    EXPECT_EQ(data::GetInstallSource("CorvaneInstaller_abc"), c.expected) << c.reply;
  }
  // One request per case, none to the debug server: a bad reply triggers no retry and no fallback
  // host.
  ASSERT_EQ(production_.requests().size(), cases.size());
  EXPECT_TRUE(debug_.requests().empty());
  const HttpRequest first = production_.requests()[0];
  EXPECT_EQ(first.body, R"({"source_id":"CorvaneInstaller_abc"})");
  EXPECT_EQ(first.header("Content-Type"), "application/json");
  // The signature is checked only for its length of 32 characters, not its value.
  EXPECT_EQ(first.header("Ual-Access-Signature").size(), 32u);
}

// An unusable reply is logged (URL, body, reply) without the signature, and nothing goes to
// the standard output. The only test of this program that starts the process's logger.
TEST_F(InstallSourceTest, UnusableReplyIsLoggedWithoutSignatureAndNotPrinted) {
  test::ScratchDir temp(L"log");
  {
    test::ScopedTempEnv env(temp.wpath());
    Logger::GetInstance().Init("corvane_install", std::ios_base::app);
  }
  const fs::path out_file = temp.path() / L"stdout.txt";
  // Flushing before fd 1 is redirected keeps earlier buffered output out of the capture file.
  // saved keeps the real stdout so it can be restored.
  std::fflush(stdout);
  const int saved = _dup(1);
  FILE* out = _wfopen(out_file.c_str(), L"wb");
  ASSERT_NE(out, nullptr);
  _dup2(_fileno(out), 1);
  Reply(production_, 200, "no json here");
  const std::string answer = data::GetInstallSource("logged_id");
  // A second flush pushes anything the request printed into the file before fd 1 is pointed back
  // at saved.
  std::fflush(stdout);
  _dup2(saved, 1);
  _close(saved);
  std::fclose(out);
  Logger::GetInstance().Uninit();

  EXPECT_EQ(answer, "");
  EXPECT_EQ(test::ReadFileBytes(out_file), "");
  const std::string log = test::ReadFileBytes(temp.path() / L"Pelkrow" / L"Corvane" / L"corvane_install.log");
  EXPECT_NE(log.find(production_.url(data::kInstallSourcePath)), std::string::npos) << log;
  EXPECT_NE(log.find(R"({"source_id":"logged_id"})"), std::string::npos) << log;
  EXPECT_NE(log.find("no json here"), std::string::npos) << log;
  ASSERT_EQ(production_.requests().size(), 1u);
  const std::string signature = production_.requests()[0].header("Ual-Access-Signature");
  ASSERT_EQ(signature.size(), 32u);
  // The 32-character signature sent on the wire must not appear anywhere in the log, even though
  // the URL, body and reply do.
  EXPECT_EQ(log.find(signature), std::string::npos);
}

TEST_F(InstallSourceTest, BodyIsValidJsonWhateverTheId) {
  Reply(production_, 200, R"({"source":"x"})");
  // The ids are empty, long, full of characters JSON must escape, and multibyte UTF-8. Every body
  // must parse to exactly one key whose value round-trips to the id.
  const std::vector<std::string> ids = {"", std::string(40, 'a'), "quote\"back\\slash", "\xE5\xAE\x89\xE8\xA3\x85"};
  for (const auto& id : ids) data::GetInstallSource(id);
  ASSERT_EQ(production_.requests().size(), ids.size());
  EXPECT_EQ(production_.requests()[0].body, R"({"source_id":""})");
  for (size_t i = 0; i < ids.size(); ++i) {
    const auto sent = nlohmann::json::parse(production_.requests()[i].body);
    EXPECT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent.at("source_id").get<std::string>(), ids[i]);
  }
}

TEST_F(InstallSourceTest, DebugModeUsesTheRequestsOwnTestHost) {
  Reply(debug_, 200, R"({"source":"from test host"})");
  // A provider returning true overrides everything, so production sees no request.
  data::SetApiDebugModeProvider([] { return true; });
  EXPECT_EQ(data::GetInstallSource("id"), "from test host");
  EXPECT_TRUE(production_.requests().empty());
  ASSERT_EQ(debug_.requests().size(), 1u);

  // Without a provider the product environment decides: "api_debug_mode" 1 in the machine hive.
  data::SetApiDebugModeProvider(nullptr);
  MultiInst::GetInstance().Init(L"Corvane");
  // With no provider, the value "api_debug_mode" under the product's key decides: 1 selects the
  // test host and 0 selects production.
  ASSERT_TRUE(RegSetQword(HKEY_LOCAL_MACHINE, MultiInst::GetInstance().GetRegKey(0), L"api_debug_mode", 1));
  EXPECT_EQ(data::GetInstallSource("id"), "from test host");
  EXPECT_EQ(debug_.requests().size(), 2u);
  ASSERT_TRUE(RegSetQword(HKEY_LOCAL_MACHINE, MultiInst::GetInstance().GetRegKey(0), L"api_debug_mode", 0));
  Reply(production_, 200, R"({"source":"from production"})");
  EXPECT_EQ(data::GetInstallSource("id"), "from production");

  // One transfer, one monitor event, no retry on failure.
  data::SetApiDebugModeProvider([] { return true; });
  // A 503 with an empty body gives "". The debug count rises from 2 to 3, a single transfer, and
  // the four GetInstallSource calls in this test left four events.
  Reply(debug_, 503, "");
  EXPECT_EQ(data::GetInstallSource("id"), "");
  EXPECT_EQ(debug_.requests().size(), 3u);
  EXPECT_EQ(reports_.events().size(), 4u);
}

}  // namespace
