// The engine's messages against the peer program: app statuses reach the SDK host in both
// namespaces as one packet, and the store's messages and the stop query reach the front end
// through the real endpoint with the right values.
#include <windows.h>

#include <gtest/gtest.h>

#include <fstream>

#include "base/system_helpers.h"
#include "engine_test_support.h"
#include "impl/app_status.h"
#include "ipc/ipc_context.h"
#include "ipc_test_support.h"
#include "portable/sqlite/core/sqlite_database.h"
#include "scratch.h"

namespace {

using ipc::ClientType;
using ipc::Json;
using ipc_test::NamedEvent;
using ipc_test::Peer;

// One configuration and one front end for the process: handlers are registered once and
// the endpoint starts once.
test::ScopedGConfig* g_config_scope = nullptr;
test::RecordingFrontEnd* g_front_end = nullptr;

class EngineIpcTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The config is set before the front end and the endpoint start. channel_id 2345 is the one
    // the store's query carries, and app_id and sdk_product are the values expected in the control
    // entries.
    g_config_scope = new test::ScopedGConfig();
    (*g_config_scope)->install_action = 1;
    (*g_config_scope)->config.channel_id = 2345;
    (*g_config_scope)->config.app_id = "com.app";
    (*g_config_scope)->sdk_product = "sdkp";
    g_front_end = new test::RecordingFrontEnd();
    g_front_end->InitIpc();
    ipc::IpcContext::Instance().Init(ClientType::kInstallerDownloader);
  }
  // dir_ is declared before the overrides, so it exists when their lambdas run and outlives them.
  // The overrides send the database and its logs into the scratch folder for this test only.
  test::ScratchDir dir_{L"engipc"};
  base::Seam<std::function<std::wstring()>>::ScopedOverride db_folder_ =
      DatabaseFolderSeam().Override([this] { return (dir_.path() / L"db").wstring(); });
  base::Seam<std::function<DatabaseLogsPlace()>>::ScopedOverride logs_folder_ =
      DatabaseLogsPlaceSeam().Override([this] { return DatabaseLogsPlace{dir_.path().wstring(), L"logs"}; });
};

TEST_F(EngineIpcTest, AppStatusGoesToTheSdkHostInBothNamespacesWithOneUniqueId) {
  const auto record_file = dir_ / L"sdk.jsonl";
  const std::string tag = ipc_test::UniqueName("sdk");
  NamedEvent ready(tag + "_ready");
  // The peer acts as the SDK host in both namespaces, records each packet as a JSON line in the
  // file, signals ready once started and exits after two packets. The status is sent only after
  // ready, so neither receiver can miss it.
  Peer peer({"endpoint", "as:PccvnSdk", "ns:both", "record:" + WideToUtf8(record_file.wstring()), "start",
             "signal:" + ready.name(), "wait-packets:2"});
  ASSERT_TRUE(ready.WaitFor());
  const auto state = MakeAppStatus("active", true, "sdkp", "com.app", "rid", 0.5f, "5", "10");
  SendAppStatus(state);
  ASSERT_EQ(peer.Wait(), 0) << peer.output();

  std::vector<Json> lines;
  std::ifstream in(record_file);
  for (std::string line; std::getline(in, line);) lines.push_back(Json::parse(line));
  ASSERT_EQ(lines.size(), 2u);
  // The peer's two receivers record in whatever order they run; the send times tell the order.
  if (lines[0]["ns"] != "global") std::swap(lines[0], lines[1]);
  EXPECT_EQ(lines[0]["ns"], "global");
  EXPECT_EQ(lines[1]["ns"], "local");
  EXPECT_LE(lines[0]["packet"]["send_time_us"].get<uint64_t>(), lines[1]["packet"]["send_time_us"].get<uint64_t>());
  for (const Json& line : lines) {
    const Json& packet = line["packet"];
    // Each of the two copies must carry the same ids and flag, and the JSON the status converts
    // to.
    EXPECT_EQ(packet["msg_id"], 80001);
    EXPECT_EQ(packet["from"], 10011);
    EXPECT_EQ(packet["to"], 20001);
    EXPECT_EQ(packet["handle_self_ipc"], false);
    EXPECT_EQ(packet["data"], data::AppInstallStateToJson(state));
  }
  EXPECT_EQ(lines[0]["packet"]["unique_id"], lines[1]["packet"]["unique_id"]);
  // The id must also be non-empty, so two empty ids cannot pass as one.
  EXPECT_FALSE(lines[0]["packet"]["unique_id"].get<std::string>().empty());
}

TEST_F(EngineIpcTest, StoreMessagesReachTheFrontEndWithTheirValues) {
  const int64_t heartbeat_before = last_env_check_heartbeat.load();
  // Of the 50002 packets only code 1 is a control. The query on 50001 makes the second control,
  // code 2, and gets the null answer.
  Peer peer({"endpoint", "as:AppStore", "ns:global", "start",
             R"(packet:InstallerDownloader:50002:global:0:{"code":9})",  // dropped: not a control code
             R"(packet:InstallerDownloader:50002:global:0:{"code":1,"app_id":"com.app","source":"sdkp"})",
             R"(packet:InstallerDownloader:50003:global:0:{"pkgname":"com.g","actualPkgname":"com.g","percent":"0.300000","status":"active","completedLength":"3","totalLength":"10","downloadSpeed":"1","engineProgress":true,"gameType":2})",
             R"(packet:InstallerDownloader:50004:global:0:{"app_id":"com.g","pseudo_protocol":"https://x/"})",  // dropped
             R"(packet:InstallerDownloader:50004:global:0:{"app_id":"com.g","pseudo_protocol":"corvane://app/x","show":true})",
             R"(packet:InstallerDownloader:50005:global:0:{"result":1})",
             R"(packet:InstallerDownloader:50005:global:0:{"result":4,"msg":"vt off"})",
             R"(query:InstallerDownloader:50001:10000:global:{"channel_id":2345})"});
  ASSERT_EQ(peer.Wait(), 0) << peer.output();
  EXPECT_EQ(peer.Lines("answer "), std::vector<std::string>{"answer null"});
  // Five callbacks are expected: two controls, one app status, one parameter set and one env-check
  // status. Waiting afterwards for the handlers to go idle makes sure none is still writing when
  // the lists are read under the lock.
  ASSERT_TRUE(g_front_end->WaitFor([] { return g_front_end->total() >= 5; }));
  ASSERT_TRUE(ipc::IpcContext::Instance().WaitHandlersIdle(std::chrono::seconds(30)));

  std::lock_guard lock(g_front_end->mutex);
  auto ctrls = g_front_end->user_ctrls;
  // Sorted by code, so the check does not rest on whether the packet or the query arrived first.
  std::sort(ctrls.begin(), ctrls.end(), [](const auto& a, const auto& b) { return a.code < b.code; });
  EXPECT_EQ(ctrls, (std::vector<InstallCtrl>{{1, "com.app", "sdkp"}, {2, "com.app", "sdkp"}}));
  ASSERT_EQ(g_front_end->app_statuses.size(), 1u);
  // The store's "active" arrives as "app_downloading", and the other sent values, gameType 2
  // included, pass through.
  EXPECT_EQ(g_front_end->app_statuses[0],
            (AppInstallCtrl{"com.g", "app_downloading", "0.300000", "3", "10", "1", true, 2, "UNKNOWN", std::nullopt}));
  // Only the corvane link with show true is kept; the https one is dropped.
  EXPECT_EQ(g_front_end->params, (std::vector<InstallerParams>{{"com.g", "corvane://app/x", true}}));
  InstallStatus failed{InstallPhase::kEnvCheckFailed};
  failed.message = "vt off";
  // Result 4 becomes one kEnvCheckFailed status carrying the message, result 1 adds no status, and
  // the heartbeat must have moved forward.
  EXPECT_EQ(g_front_end->statuses, std::vector<InstallStatus>{failed});
  EXPECT_GT(last_env_check_heartbeat.load(), heartbeat_before);
}

}  // namespace
