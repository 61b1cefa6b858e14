// The hand-off against the peer program playing the store and the SDK host: the URL over IPC,
// a store without a channel started instead, installer states in both namespaces, and the
// environment-check watch with the store's query answer and heartbeats.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdint>
#include <fstream>

#include "base/system_helpers.h"
#include "engine_test_support.h"
#include "handoff_test_support.h"
#include "impl/install_interface.h"
#include "ipc/ipc_context.h"
#include "ipc_test_support.h"
#include "scratch.h"
#include "tool/check_environment.h"
#include "tool/installer_state.h"
#include "tool/launch_market.h"
#include "tool/store_product.h"

namespace {

using ipc::Json;
using ipc_test::NamedEvent;
using ipc_test::Peer;

test::ScopedGConfig* g_config_scope = nullptr;
test::RecordingFrontEnd* g_front_end = nullptr;

std::vector<Json> ReadLines(const std::filesystem::path& file) {
  std::vector<Json> lines;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) lines.push_back(Json::parse(line));
  return lines;
}

class HandoffIpcTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    g_config_scope = new test::ScopedGConfig();
    (*g_config_scope)->config.app_id = "com.demo.app";
    g_front_end = new test::RecordingFrontEnd();
    g_front_end->InitIpc();
    ipc::IpcContext::Instance().Init(ipc::ClientType::kInstaller);
  }
  // The store "runs" as far as process snapshots go; its folder holds `store` or nothing.
  base::Seam<store_product::Locations>::ScopedOverride Store(bool running) {
    store_product::Locations l;
    l.store_dir = [this] { return (dir_ / L"store").wstring(); };
    l.engine_dir = [this] { return (dir_ / L"engine").wstring(); };
    l.store_running = [running] { return running; };
    return store_product::g_locations.Override(l);
  }

  test::ScratchDir dir_{L"handoffipc"};
};

// Purpose: a running store takes the URL as message 10003 {"content": URL} in the Global namespace; nothing is started.
TEST_F(HandoffIpcTest, RunningStoreTakesTheUrlOverIpc) {
  auto store = Store(true);
  const auto record = dir_ / L"store.jsonl";
  const std::string tag = ipc_test::UniqueName("store");
  NamedEvent ready(tag + "_ready");
  Peer peer({"endpoint", "as:AppStore", "ns:global", "record:" + WideToUtf8(record.wstring()), "start",
             "signal:" + ready.name(), "wait-packets:1"});
  ASSERT_TRUE(ready.WaitFor());
  std::string url;
  ASSERT_TRUE(LaunchMarket(url));
  ASSERT_EQ(peer.Wait(), 0) << peer.output();
  const auto lines = ReadLines(record);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["ns"], "global");
  const Json& packet = lines[0]["packet"];
  EXPECT_EQ(packet["msg_id"], 10003);
  EXPECT_EQ(packet["to"], 10001);
  EXPECT_EQ(packet["from"], 10008);
  EXPECT_EQ(packet["handle_self_ipc"], true);
  EXPECT_EQ(packet["data"], Json({{"content", url}}));
  EXPECT_FALSE(std::filesystem::exists(dir_ / L"store"));
}

// Purpose: a store process whose channel is absent is started once more with the URL on its command line.
TEST_F(HandoffIpcTest, StoreWithoutChannelIsStarted) {
  auto store = Store(true);
  test::NamedEvent started;
  const auto record = dir_ / L"runs.jsonl";
  handoff_test::PlaceStandIn(dir_ / L"store", L"CorvaneStore.exe", record, started.name());
  ASSERT_TRUE(LaunchMarketEx("corvane://client/windowActive?a=1", true));
  ASSERT_TRUE(started.Wait(60000));
  const auto runs = test::ReadRecords(record);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["args"].get<std::vector<std::string>>(),
            (std::vector<std::string>{"--from", "1002", "--pseudo-protocol", "corvane://client/windowActive?a=1",
                                      "--silent", ""}));
}

// Purpose: an installer state reaches the SDK host once per namespace, Global first, as a JSON string to parse again.
TEST_F(HandoffIpcTest, InstallerStateInBothNamespaces) {
  const auto record = dir_ / L"sdk.jsonl";
  const std::string tag = ipc_test::UniqueName("sdk");
  NamedEvent ready(tag + "_ready");
  Peer peer({"endpoint", "as:PccvnSdk", "ns:both", "record:" + WideToUtf8(record.wstring()), "start",
             "signal:" + ready.name(), "wait-packets:2"});
  ASSERT_TRUE(ready.WaitFor());
  const InstallerStateSent sent = SendInstallerState(kStateEndInstall, "prod", 0x1234);
  EXPECT_TRUE(sent.global);
  EXPECT_TRUE(sent.local);
  ASSERT_EQ(peer.Wait(), 0) << peer.output();
  auto lines = ReadLines(record);
  ASSERT_EQ(lines.size(), 2u);
  if (lines[0]["ns"] != "global") std::swap(lines[0], lines[1]);
  EXPECT_EQ(lines[1]["ns"], "local");
  EXPECT_LE(lines[0]["packet"]["send_time_us"].get<uint64_t>(), lines[1]["packet"]["send_time_us"].get<uint64_t>());
  for (const auto& line : lines) {
    const Json& packet = line["packet"];
    EXPECT_EQ(packet["msg_id"], 80005);
    EXPECT_EQ(packet["to"], 20001);
    ASSERT_TRUE(packet["data"].is_string());
    EXPECT_EQ(packet["data"].get<std::string>(), R"({"hwnd":4660,"product_id":"prod","state":"end_install"})");
  }
}

// Purpose: with no SDK host both sends fail and are reported as failed.
TEST_F(HandoffIpcTest, InstallerStateWithoutHost) {
  const InstallerStateSent sent = SendInstallerState(kStateCancelInstall, "");
  EXPECT_FALSE(sent.global);
  EXPECT_FALSE(sent.local);
}

// Purpose: the store answers query 1 and sends heartbeats: the checks pass; once it is gone the watch reports status 11.
TEST_F(HandoffIpcTest, EnvironmentCheckAgainstTheStore) {
  auto store = Store(true);
  EnvCheckWatchSettings settings = EnvCheckWatchSettings::Process();
  // The heartbeat's age is measured on a clock the test holds 1 s after the last heartbeat.
  settings.now_ns = [] {
    const int64_t beat = last_env_check_heartbeat.load();
    return beat == 0 ? INT64_MAX : beat + 1'000'000'000;
  };
  settings.attempt_pause = std::chrono::nanoseconds(0);
  auto timing = g_env_check_watch.Override(settings);

  const std::string tag = ipc_test::UniqueName("envstore");
  NamedEvent ready(tag + "_ready");
  NamedEvent done(tag + "_done");
  Peer peer({"endpoint", "as:AppStore", "ns:global", R"(answer:1:{"state":true,"webview_loaded":true})", "start",
             "signal:" + ready.name(), R"(packet:Installer:50005:global:0:{"msg":"","result":1})",
             "wait:" + done.name()});
  ASSERT_TRUE(ready.WaitFor());
  EXPECT_TRUE(IsWebviewReady());
  // The heartbeat is handled on the installer's own handler thread: the check passes once it has.
  bool working = false;
  const auto guard = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!working && std::chrono::steady_clock::now() < guard) working = IsEnvironmentCheckWorking();
  EXPECT_TRUE(working);
  settings.now_ns = [] { return last_env_check_heartbeat.load() + 3'000'000'001; };
  {
    auto stale = g_env_check_watch.Override(settings);
    EXPECT_FALSE(IsEnvironmentCheckWorking());
  }
  done.Set();
  ASSERT_EQ(peer.Wait(), 0) << peer.output();

  // The store has gone: every liveness query fails and the watch reports the time-out once.
  settings.query_timeout_ms = 50;
  auto gone = g_env_check_watch.Override(settings);
  CheckEnvironmentWorker(true, *g_front_end, std::make_shared<base::StopSignal>());
  ASSERT_TRUE(g_front_end->WaitFor([] { return !g_front_end->statuses.empty(); }));
  EXPECT_EQ(g_front_end->statuses.back().code, InstallPhase::kEnvCheckTimedOut);
}

}  // namespace
