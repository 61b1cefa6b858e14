// Traffic statistics: counting, the stored text, merging with earlier runs and unreadable stored values.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/registry.h"
#include "base/system_helpers.h"
#include "ipc/ipc_statistics.h"
#include "registry_redirect.h"

namespace {

using ipc::ClientType;
using ipc::IpcPacket;
using ipc::IpcQualityMonitor;
using ipc::IpcStatKey;

const std::wstring kKey = L"Software\\CorvaneIpcStatsTest";

IpcPacket Received(int32_t msg_id, std::optional<uint64_t> send_time_us) {
  IpcPacket packet;
  packet.from = ClientType::kAppStore;
  packet.to = ClientType::kInstaller;
  packet.msg_id = msg_id;
  packet.send_time_us = send_time_us;
  return packet;
}

std::string Stored(const wchar_t* value) {
  return WideToUtf8(RegGetString(HKEY_CURRENT_USER, kKey, value, L"<absent>"));
}

TEST(IpcStatistics, ReceiveAverageIsRunningMeanAndMissingTimeCostsZero) {
  IpcQualityMonitor monitor(kKey);
  monitor.CountRecv(Received(1, 1000), 1300, true);  // 300
  monitor.CountRecv(Received(1, 1000), 1100, true);  // 100
  monitor.CountRecv(Received(1, std::nullopt), 5000, true);  // 0
  const auto stats = monitor.RecvStats();
  const auto& stat = stats.at(IpcStatKey{ClientType::kAppStore, ClientType::kInstaller, 1});
  EXPECT_EQ(stat.total, 3u);
  EXPECT_EQ(stat.avg_cost, (2 * 200 + 0) / 3u);
}

TEST(IpcStatistics, FirstAndSecondRunMergeIntoTotals) {
  test::ScopedRegistryRedirect redirect;
  for (int run = 1; run <= 2; ++run) {
    IpcQualityMonitor monitor(kKey);
    monitor.CountSend(IpcStatKey{ClientType::kInstaller, ClientType::kPccvnSdk, 80001}, true);
    monitor.CountSend(IpcStatKey{ClientType::kInstaller, ClientType::kPccvnSdk, 80001}, false);
    monitor.CountRecv(Received(50004, 1000), run == 1 ? 1100 : 1400, true);  // cost 100, then 400
    monitor.SaveSendStats();
    monitor.SaveRecvStats();
  }
  EXPECT_EQ(Stored(ipc::kSendStatsValue), R"([[{"from":10008,"msg_id":80001,"to":20001},{"success":2,"total":4}]])");
  EXPECT_EQ(Stored(ipc::kRecvStatsValue), R"([[{"from":10001,"msg_id":50004,"to":10008},{"avg_cost":250,"total":2}]])");
}

TEST(IpcStatistics, UnreadableStoredValuesAreReplacedAndDeletedOnLoad) {
  test::ScopedRegistryRedirect redirect;
  for (const wchar_t* text : {L"DEFAULT_VALUE", L"not json", L"{}", L"[[1]]", L"[[{\"from\":1},{\"total\":1}]]"}) {
    ASSERT_TRUE(RegSetString(HKEY_CURRENT_USER, kKey, ipc::kSendStatsValue, text));
    IpcQualityMonitor monitor(kKey);
    monitor.CountSend(IpcStatKey{ClientType::kInstaller, ClientType::kAppStore, 10003}, true);
    monitor.SaveSendStats();
    EXPECT_EQ(Stored(ipc::kSendStatsValue), R"([[{"from":10008,"msg_id":10003,"to":10001},{"success":1,"total":1}]])")
        << WideToUtf8(text);
  }
  IpcQualityMonitor monitor(kKey);
  EXPECT_EQ(monitor.LoadSendStats().size(), 1u);
  EXPECT_EQ(Stored(ipc::kSendStatsValue), "<absent>");
}

TEST(IpcStatistics, StoredEntryWithZeroTotalDoesNotDivideByZero) {
  test::ScopedRegistryRedirect redirect;
  // A stored entry whose totals are zero, for a key without traffic in this run; floats are truncated.
  ASSERT_TRUE(RegSetString(HKEY_CURRENT_USER, kKey, ipc::kRecvStatsValue,
                           L"[[{\"from\":1,\"msg_id\":2,\"to\":3},{\"avg_cost\":77,\"total\":0}],"
                           L"[{\"from\":1,\"msg_id\":2,\"to\":3},{\"avg_cost\":5,\"total\":9}],"
                           L"[{\"from\":4.9,\"msg_id\":5,\"to\":6},{\"avg_cost\":10.5,\"total\":2.0}]]"));
  IpcQualityMonitor monitor(kKey);
  monitor.SaveRecvStats();
  const auto stored = IpcQualityMonitor::RecvStatsFromText(Stored(ipc::kRecvStatsValue));
  const auto& zero = stored.at(IpcStatKey{static_cast<ClientType>(1), static_cast<ClientType>(3), 2});
  EXPECT_EQ(zero.total, 0u);  // the first of two equal keys counts
  EXPECT_EQ(zero.avg_cost, 77u);
  const auto& other = stored.at(IpcStatKey{static_cast<ClientType>(4), static_cast<ClientType>(6), 5});
  EXPECT_EQ(other.total, 2u);
  EXPECT_EQ(other.avg_cost, 10u);
}

// Packets the endpoint does not know all go under one key, whatever numbers they carry.
TEST(IpcStatistics, UnknownPacketsShareOneKey) {
  IpcQualityMonitor monitor(kKey);
  for (int32_t id = 0; id < 1000; ++id) monitor.CountRecv(Received(id, 1000), 1000 + id % 3, false);
  monitor.CountRecv(Received(50004, 1000), 1000, true);
  const auto stats = monitor.RecvStats();
  ASSERT_EQ(stats.size(), 2u);
  EXPECT_EQ(stats.at(ipc::kOtherStatKey).total, 1000u);
  EXPECT_EQ(stats.at(IpcStatKey{ClientType::kAppStore, ClientType::kInstaller, 50004}).total, 1u);
}

// A stored value with more keys than are read back (a user's own, or an older version's): the
// first ones are kept, the counts of the rest go to the one other key, and what is stored again
// stays within the bound. Over the text bound it is not read at all.
TEST(IpcStatistics, StoredKeysPastTheBoundAreCountedAsOther) {
  test::ScopedRegistryRedirect redirect;
  const auto key = [](int32_t id) { return IpcStatKey{ClientType::kInstaller, ClientType::kAppStore, id}; };
  ipc::IpcSendStats many;
  ipc::IpcRecvStats received;
  const int32_t count = static_cast<int32_t>(ipc::kMaxStoredStatKeys) + 500;
  for (int32_t id = 1; id <= count; ++id) {
    many[key(id)] = ipc::IpcSendStat{2, 1};
    received[key(id)] = ipc::IpcRecvStat{1, 100};
  }
  ASSERT_TRUE(RegSetString(HKEY_CURRENT_USER, kKey, ipc::kSendStatsValue, Utf8ToWide(IpcQualityMonitor::SendStatsToText(many))));
  ASSERT_TRUE(RegSetString(HKEY_CURRENT_USER, kKey, ipc::kRecvStatsValue, Utf8ToWide(IpcQualityMonitor::RecvStatsToText(received))));
  {
    IpcQualityMonitor monitor(kKey);
    monitor.SaveSendStats();
    monitor.SaveRecvStats();
  }
  const auto sent = IpcQualityMonitor::SendStatsFromText(Stored(ipc::kSendStatsValue));
  EXPECT_EQ(sent.size(), ipc::kMaxStoredStatKeys + 1);
  ASSERT_TRUE(sent.contains(ipc::kOtherStatKey));
  EXPECT_EQ(sent.at(ipc::kOtherStatKey).total, 2u * 500);
  EXPECT_EQ(sent.at(ipc::kOtherStatKey).success, 500u);
  uint64_t total = 0;
  for (const auto& [k, stat] : sent) total += stat.total;
  EXPECT_EQ(total, 2u * count);  // nothing lost
  const auto got = IpcQualityMonitor::RecvStatsFromText(Stored(ipc::kRecvStatsValue));
  EXPECT_EQ(got.size(), ipc::kMaxStoredStatKeys + 1);
  EXPECT_EQ(got.at(ipc::kOtherStatKey).total, 500u);
  EXPECT_EQ(got.at(ipc::kOtherStatKey).avg_cost, 100u);

  // A value longer than the registry text bound is not read: an empty map, and the value goes.
  std::wstring huge = L"[[{\"from\":1,\"msg_id\":2,\"to\":3},{\"success\":1,\"total\":1}]";
  huge.resize(kMaxRegStringBytes / sizeof(wchar_t), L' ');
  huge += L"]";
  ASSERT_TRUE(RegSetString(HKEY_CURRENT_USER, kKey, ipc::kSendStatsValue, huge));
  IpcQualityMonitor monitor(kKey);
  EXPECT_TRUE(monitor.LoadSendStats().empty());
  EXPECT_EQ(Stored(ipc::kSendStatsValue), "<absent>");
}

// A stored value past the key bound (our own earlier save writes the other key at any place):
// a stored other entry adds to what the overflow put there wherever it stands, and a key met
// twice counts once, past the bound as below it.
TEST(IpcStatistics, StoredOtherEntryMergesWhereverItStandsAndEachKeyCountsOnce) {
  const auto entry = [](int32_t id, uint64_t total) {
    const std::string key = id == 0 ? R"({"from":0,"msg_id":0,"to":0})"
                                     : R"({"from":10008,"msg_id":)" + std::to_string(id) + R"(,"to":10001})";
    return "[" + key + R"(,{"avg_cost":5,"success":1,"total":)" + std::to_string(total) + "}]";
  };
  const int32_t kept = static_cast<int32_t>(ipc::kMaxStoredStatKeys);
  for (const size_t other_at : {size_t{0}, size_t{500}, size_t{kept + 117}}) {
    SCOPED_TRACE(other_at);
    std::vector<std::string> entries;
    for (int32_t id = 1; id <= kept + 117; ++id) entries.push_back(entry(id, 2));  // 117 past the bound
    entries.push_back(entry(kept + 5, 50));  // a key past the bound met again
    entries.push_back(entry(5, 50));         // and one below it
    entries.insert(entries.begin() + static_cast<ptrdiff_t>(other_at), entry(0, 1000));
    std::string text = "[";
    for (const std::string& e : entries) text += (text.size() > 1 ? "," : "") + e;
    text += "]";

    const auto sent = IpcQualityMonitor::SendStatsFromText(text);
    EXPECT_EQ(sent.size(), ipc::kMaxStoredStatKeys + 1);
    ASSERT_TRUE(sent.contains(ipc::kOtherStatKey));
    EXPECT_EQ(sent.at(ipc::kOtherStatKey).total, 1000u + 2 * 117);
    EXPECT_EQ(sent.at(ipc::kOtherStatKey).success, 1u + 117);
    EXPECT_EQ(sent.at(IpcStatKey{ClientType::kInstaller, ClientType::kAppStore, 5}).total, 2u);
    const auto received = IpcQualityMonitor::RecvStatsFromText(text);
    EXPECT_EQ(received.size(), ipc::kMaxStoredStatKeys + 1);
    EXPECT_EQ(received.at(ipc::kOtherStatKey).total, 1000u + 2 * 117);
    EXPECT_EQ(received.at(ipc::kOtherStatKey).avg_cost, 5u);
  }
}

TEST(IpcStatistics, ConcurrentSendsAreAllCounted) {
  IpcQualityMonitor monitor(kKey);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&monitor, t] {
      for (int i = 0; i < 2000; ++i) monitor.CountSend(IpcStatKey{ClientType::kInstaller, ClientType::kPccvnSdk, i % 7 + t}, i % 2 == 0);
    });
  }
  for (auto& thread : threads) thread.join();
  uint64_t total = 0, success = 0;
  for (const auto& [key, stat] : monitor.SendStats()) {
    total += stat.total;
    success += stat.success;
  }
  EXPECT_EQ(total, 16000u);
  EXPECT_EQ(success, 8000u);
}

}  // namespace
