// The messaging endpoint against the peer program: filters, handlers, queries both ways,
// sends to absent peers, the automatic namespace, and statistics over two runs.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "base/registry.h"
#include "base/system_helpers.h"
#include "ipc/ipc_context.h"
#include "ipc/ipc_querier.h"
#include "ipc/ipc_send.h"
#include "ipc/shm_channel.h"
#include "ipc_test_support.h"
#include "log/logger.h"
#include "registry_redirect.h"
#include "scratch.h"

namespace {

using ipc::ClientType;
using ipc::IpcContext;
using ipc::Json;
using ipc_test::NamedEvent;
using ipc_test::Peer;

// What the test's own handlers saw.
struct Seen {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::pair<int32_t, Json>> packets;

  void Add(const ipc::IpcPacket& packet) {
    std::lock_guard<std::mutex> lock(mutex);
    packets.emplace_back(packet.msg_id, packet.data);
    changed.notify_all();
  }
  bool WaitForData(const Json& data) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(60), [&] {
      for (const auto& entry : packets) {
        if (entry.second == data) return true;
      }
      return false;
    });
  }
};

Seen g_seen;

// Takes the response channel of the queries a test forges the reply to, as any process that
// can open that channel could (the observer sees every packet before the filters, so the
// query this process sends itself is seen although nobody handles it).
constexpr int32_t kForgedQueryId = 50077;

struct ForgedReplies {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<std::pair<std::string, bool>> channel;  // name, global

  void Observe(const ipc::IpcPacket& packet) {
    if (packet.msg_id != ipc::kQueryMsgId || !packet.response_channel) return;
    const auto envelope = ipc::ParseQueryEnvelope(packet.data);
    if (!envelope || envelope->query_id != kForgedQueryId) return;
    std::lock_guard<std::mutex> lock(mutex);
    channel.emplace(*packet.response_channel, packet.uac.value_or(true));
    changed.notify_all();
  }
  std::optional<std::pair<std::string, bool>> Take() {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait_for(lock, std::chrono::seconds(60), [&] { return channel.has_value(); });
    auto taken = std::move(channel);
    channel.reset();
    return taken;
  }
};

ForgedReplies g_forged;

class EndpointTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    IpcContext& context = IpcContext::Instance();
    for (int32_t id : {50003, 50004}) {
      ASSERT_TRUE(context.msg_handler()->Register(id, [](std::shared_ptr<ipc::IpcPacket> packet) {
        g_seen.Add(*packet);
        return true;
      }));
    }
    ASSERT_FALSE(context.msg_handler()->Register(50003, [](std::shared_ptr<ipc::IpcPacket>) { return false; }));
    context.query_responser()->Register(50001, [](const Json& request) { return Json{{"stopped", true}, {"req", request}}; });
    context.SetReceiveObserver([](const ipc::IpcPacket& packet, bool) { g_forged.Observe(packet); });
    context.Init(ClientType::kInstaller);
  }
};

std::string Pid() { return std::to_string(::GetCurrentProcessId()); }

TEST_F(EndpointTest, FiltersAndOneHandlerPerMessageId) {
  IpcContext& context = IpcContext::Instance();
  const uint64_t dropped_before = context.dropped_packets();
  // Own sends: dropped unless they ask to be handled.
  auto own = std::make_shared<ipc::IpcPacket>(ClientType::kInstaller, ClientType::kInstaller, 50003, "own", false);
  ASSERT_TRUE(ipc::SendPacket(own, true));
  auto own_handled =
      std::make_shared<ipc::IpcPacket>(ClientType::kInstaller, ClientType::kInstaller, 50003, "own-handled", true);
  ASSERT_TRUE(ipc::SendPacket(own_handled, true));

  Peer peer({"endpoint", "as:AppStore", "ns:global", "start",
             R"(raw:Installer:global:{"from":10001,"to":10001,"msg_id":50003,"data":"other-type"})",
             R"(raw:Installer:global:{"from":10001,"to":10008,"msg_id":50003,"data":"other-pid","to_process_id":1})",
             R"(raw:Installer:global:{"from":10001,"to":10008,"msg_id":50003,"data":"our-pid","to_process_id":)" + Pid() + "}",
             "raw:Installer:global:garbage",
             R"(raw:Installer:global:{"from":10001,"to":10008,"msg_id":50003,"data":1,"uac":"yes"})",
             R"(packet:Installer:50099:auto:0:"no-handler")",
             R"(packet:Installer:50004:auto:0:"end")"});
  ASSERT_EQ(peer.Wait(), 0) << peer.output();
  ASSERT_TRUE(g_seen.WaitForData("end"));
  ASSERT_TRUE(context.WaitHandlersIdle(std::chrono::seconds(30)));

  std::lock_guard<std::mutex> lock(g_seen.mutex);
  std::vector<std::pair<int32_t, Json>> expected{
      {50003, "own-handled"}, {50003, "our-pid"}, {50004, "end"}};
  auto seen = g_seen.packets;
  std::sort(seen.begin(), seen.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(context.dropped_packets() - dropped_before, 2u);  // garbage and the bad "uac"
  g_seen.packets.clear();
}

TEST_F(EndpointTest, QueriesAreAnsweredBothWaysAndTimeOutWithinLimits) {
  const std::string tag = ipc_test::UniqueName("q");
  NamedEvent ready(tag + "_ready"), done(tag + "_done");
  Peer peer({"endpoint", "as:AppStore", "ns:global", R"(answer:1:{"state":2,"webview_loaded":true})", "start",
             R"(query:Installer:50001:5000:global:{"app":"x"})", "signal:" + ready.name(), "wait:" + done.name()});
  ASSERT_TRUE(ready.WaitFor());

  auto answer = ipc::IpcQuerier::Query(ClientType::kAppStore, ipc::QueryId::kStoreState, nullptr, 5000, true).get();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer, Json::parse(R"({"state":2,"webview_loaded":true})"));

  // No responder for this id: the query runs into its time-out (never before it; how far
  // beyond depends on the machine's load, so that is not asserted).
  const auto start = std::chrono::steady_clock::now();
  const auto result = ipc::IpcQuerier::QueryImpl(ClientType::kAppStore, 4242, nullptr, 1000, std::nullopt);
  EXPECT_EQ(result.status, ipc::QueryStatus::kTimedOut);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));

  done.Set();
  ASSERT_EQ(peer.Wait(), 0) << peer.output();
  EXPECT_EQ(peer.Lines("answer "), std::vector<std::string>{R"(answer {"req":{"app":"x"},"stopped":true})"});
}

// A reply is measured before it is parsed, as a packet is: anyone who can open a query's
// response channel may answer it, and the JSON library copies and frees a tree one stack frame
// per level. As deep as a packet may be: answered, and handed over whole. Deeper: refused at
// once (not a time-out), with a log line.
TEST_F(EndpointTest, RepliesNestedDeeperThanPacketsAreRefused) {
  test::ScratchDir temp(L"ipclog");
  {
    test::ScopedTempEnv env(temp.wpath());
    Logger::GetInstance().Init("ipc_endpoint_test", std::ios_base::app);
  }
  const struct {
    size_t depth;
    bool answered;
  } rows[] = {{64, true}, {65, false}, {100000, false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.depth);
    const std::string text = std::string(row.depth, '[') + std::string(row.depth, ']');
    auto query = ipc::IpcQuerier::Query(ClientType::kInstaller, static_cast<ipc::QueryId>(kForgedQueryId), nullptr,
                                        120000, true);
    const auto channel = g_forged.Take();
    ASSERT_TRUE(channel.has_value());
    ipc::ShmChannel reply(channel->first, channel->second);
    ASSERT_TRUE(reply.Connect(false));
    ASSERT_TRUE(reply.Send(60000, text.c_str(), text.size() + 1));
    // Long before the query's own time-out: a refusal ends the query.
    ASSERT_EQ(query.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    const std::optional<Json> answer = query.get();
    ASSERT_EQ(answer.has_value(), row.answered);
    if (row.answered) {
      EXPECT_EQ(answer->dump(), text);
    }
  }
  // The status says why the query has no answer.
  auto status = std::async(std::launch::async, [] {
    return ipc::IpcQuerier::QueryImpl(ClientType::kInstaller, kForgedQueryId, nullptr, 120000, true).status;
  });
  const auto channel = g_forged.Take();
  ASSERT_TRUE(channel.has_value());
  ipc::ShmChannel reply(channel->first, channel->second);
  ASSERT_TRUE(reply.Connect(false));
  const std::string deep = std::string(65, '[') + std::string(65, ']');
  ASSERT_TRUE(reply.Send(60000, deep.c_str(), deep.size() + 1));
  EXPECT_EQ(status.get(), ipc::QueryStatus::kRefused);
  Logger::GetInstance().Uninit();
  const std::string log = test::ReadFileBytes(temp.path() / L"Pelkrow" / L"Corvane" / L"ipc_endpoint_test.log");
  EXPECT_NE(log.find("ipc query 50077 reply refused (200001 bytes): [json.exception.parse_error.101] parse error at byte 65: "
                     "nested too deeply"), std::string::npos) << log;
}

TEST_F(EndpointTest, SendsToPeersThatAreNotAliveFail) {
  auto packet = [](ClientType to, int32_t id) {
    return std::make_shared<ipc::IpcPacket>(ipc::MakeIpcPacket(to, id, nullptr, true));
  };
  EXPECT_FALSE(IsIpcPeerAlive(ClientType::kAppStore, true));
  EXPECT_FALSE(IsIpcPeerAlive(ClientType::kAppStore, false));
  EXPECT_TRUE(IsIpcPeerAlive(ClientType::kPccvnSdk, true));  // not watched
  for (std::optional<bool> global : {std::optional<bool>(), std::optional<bool>(true), std::optional<bool>(false)}) {
    EXPECT_FALSE(ipc::SendPacket(packet(ClientType::kAppStore, 10003), global));
  }
  EXPECT_FALSE(ipc::SendPacket(packet(ClientType::kUnused10007, 1)));
  EXPECT_FALSE(ipc::SendPacket(packet(static_cast<ClientType>(12345), 1)));
  // Alive by the rules but nobody receives: the channel refuses.
  EXPECT_FALSE(ipc::SendPacket(packet(ClientType::kPccvnSdk, 77001), true));
  // A queue that exists while no receiver is connected (another sender holds it) refuses too.
  const std::string sdk = ipc::ClientTypeName(ClientType::kPccvnSdk);
  {
    ipc::ShmChannel holder(sdk, true);
    ASSERT_TRUE(ipc::ShmChannel::QueueExists(sdk, true));
    EXPECT_FALSE(ipc::SendPacket(packet(ClientType::kPccvnSdk, 77001), true));
  }
  EXPECT_FALSE(ipc::ShmChannel::QueueExists(sdk, true));
  const auto stats = IpcContext::Instance().quality_monitor()->SendStats();
  const auto& stat = stats.at(ipc::IpcStatKey{ClientType::kInstaller, ClientType::kPccvnSdk, 77001});
  EXPECT_EQ(stat.total, 2u);
  EXPECT_EQ(stat.success, 0u);

  // Not sent is decided before any wait for an answer begins.
  EXPECT_EQ(ipc::IpcQuerier::QueryImpl(ClientType::kAppStore, 1, nullptr, 60000, std::nullopt).status,
            ipc::QueryStatus::kNotSent);
}

std::vector<Json> RecordLines(const std::filesystem::path& file) {
  std::vector<Json> lines;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) lines.push_back(Json::parse(line));
  return lines;
}

TEST_F(EndpointTest, AutomaticNamespaceFollowsTheLivenessMutex) {
  test::ScratchDir dir(L"ipcns");
  for (const std::string ns : {"global", "local"}) {
    const auto record = dir / Utf8ToWide(ns + ".jsonl");
    const std::string tag = ipc_test::UniqueName("ns");
    NamedEvent ready(tag + "_ready");
    Peer peer({"endpoint", "as:AppStore", "ns:" + ns, "record:" + WideToUtf8(record.wstring()), "start",
               "signal:" + ready.name(), "wait-packets:1"});
    ASSERT_TRUE(ready.WaitFor());
    EXPECT_EQ(IsIpcPeerAlive(ClientType::kAppStore, true), ns == "global");
    EXPECT_TRUE(IsIpcPeerAlive(ClientType::kAppStore, ns == "global"));
    auto sent = std::make_shared<ipc::IpcPacket>(ipc::MakeIpcPacket(ClientType::kAppStore, 10003, Json{{"content", ns}}, true));
    EXPECT_TRUE(ipc::SendPacket(sent));
    ASSERT_EQ(peer.Wait(), 0) << peer.output();
    const auto lines = RecordLines(record);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["ns"], ns);
    EXPECT_EQ(lines[0]["packet"], ipc::IpcPacketToJson(*sent));
  }
}

TEST_F(EndpointTest, PeerStatisticsAreSavedAndMergedOverTwoRuns) {
  test::ScratchRegKey key;
  for (int run = 0; run < 2; ++run) {
    const std::string tag = ipc_test::UniqueName("st");
    NamedEvent ready(tag + "_ready");
    Peer peer({"endpoint", "as:PccvnSdk", "ns:global", "stats-key:" + WideToUtf8(key.path()), "handle:80001", "start",
               R"(packet:Installer:50004:global:0:"from-sdk")", "signal:" + ready.name(), "wait-packets:2"});
    ASSERT_TRUE(ready.WaitFor());
    for (int i = 0; i < 2; ++i) {
      auto sent = std::make_shared<ipc::IpcPacket>(ipc::MakeIpcPacket(ClientType::kPccvnSdk, 80001, i, false));
      EXPECT_TRUE(ipc::SendPacket(sent, true));
    }
    ASSERT_EQ(peer.Wait(), 0) << peer.output();
    EXPECT_EQ(peer.Lines("sent "), std::vector<std::string>{"sent 1"});
  }
  const std::string send = WideToUtf8(RegGetString(HKEY_CURRENT_USER, key.path(), L"ipc_send_analysis", L""));
  EXPECT_EQ(send, R"([[{"from":20001,"msg_id":50004,"to":10008},{"success":2,"total":2}]])");
  const auto recv = ipc::IpcQualityMonitor::RecvStatsFromText(
      WideToUtf8(RegGetString(HKEY_CURRENT_USER, key.path(), L"ipc_recv_analysis", L"")));
  ASSERT_EQ(recv.size(), 1u);
  EXPECT_EQ(recv.at(ipc::IpcStatKey{ClientType::kInstaller, ClientType::kPccvnSdk, 80001}).total, 4u);
}

// What a peer makes up is counted under one key: message ids without a handler, a sender that
// is no client type, a target that is not this endpoint. Known traffic keeps its own key.
TEST_F(EndpointTest, ReceivedStatisticsKeepOneKeyForWhatTheEndpointDoesNotKnow) {
  const auto monitor = IpcContext::Instance().quality_monitor();
  const auto before = monitor->RecvStats();
  const auto other_before = [&] {
    const auto found = before.find(ipc::kOtherStatKey);
    return found == before.end() ? uint64_t{0} : found->second.total;
  }();
  std::vector<std::string> steps = {"endpoint", "as:PccvnSdk", "ns:global", "start",
                                    R"(packet:Installer:50004:global:0:"known")"};
  constexpr int kMadeUpIds = 300;
  for (int i = 0; i < kMadeUpIds; ++i) steps.push_back("packet:Installer:" + std::to_string(700000 + i) + ":global:0:null");
  steps.push_back(R"(raw:Installer:global:{"from":12345,"to":10008,"msg_id":50004,"data":"no-type"})");
  steps.push_back(R"(raw:Installer:global:{"from":20001,"to":77,"msg_id":50004,"data":"not-us"})");
  Peer peer(steps);
  ASSERT_EQ(peer.Wait(), 0) << peer.output();
  ASSERT_TRUE(g_seen.WaitForData("known"));
  // The two raw packets come last; the counts settle once the other key has all of them.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  ipc::IpcRecvStats after;
  do {
    after = monitor->RecvStats();
    const auto found = after.find(ipc::kOtherStatKey);
    if (found != after.end() && found->second.total >= other_before + kMadeUpIds + 2) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } while (std::chrono::steady_clock::now() < deadline);
  ASSERT_TRUE(after.contains(ipc::kOtherStatKey));
  EXPECT_EQ(after.at(ipc::kOtherStatKey).total, other_before + kMadeUpIds + 2);
  std::vector<ipc::IpcStatKey> added;
  for (const auto& [key, stat] : after) {
    if (!before.contains(key) && !(key == ipc::kOtherStatKey)) added.push_back(key);
  }
  for (const auto& key : added) {
    EXPECT_TRUE((key == ipc::IpcStatKey{ClientType::kPccvnSdk, ClientType::kInstaller, 50004}))
        << static_cast<int>(key.from) << " " << static_cast<int>(key.to) << " " << key.msg_id;
  }
  EXPECT_LE(added.size(), 1u);
}

}  // namespace
