// TavrixClient end to end in this process: reports made before InitSDK, the installer's
// reporter delivering through the client, the event map's precedence and counters, and the
// collector receiving it all.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/system_helpers.h"
#include "report/reporter.h"
#include "report/tavrix_client.h"
#include "report/utils/log/log.h"
#include "report/utils/tavrixutils.h"
#include "tavrix_test_support.h"

namespace {

using namespace tavrix;

constexpr char kAppKey[] = "CLIENTTESTKEY001";

std::map<std::string, std::string> ParamsOf(const test::ReceivedUpload& upload) {
  return std::map<std::string, std::string>(upload.params.begin(), upload.params.end());
}

class ClientProbe : public TavrixClient {
 public:
  using TavrixClient::PrepareParams;
};

// The whole path: early report held, then sent with the right key and counters; later reports
// go straight through; common parameters beat the caller's, the SDK's keys beat both, getters win.
TEST(TavrixClientEndToEnd, ReporterEventsReachTheCollector) {
  tavrix_test::CollectorEnv env;
  auto context = RequestContextSeam().Override([&env](RequestContext& c) { env.Fill(c); });
  auto cycle = TransportCycleSeam().Override(std::chrono::milliseconds(2));
  test::ScratchDir app_data(L"client-appdata"), db(L"client-db");
  auto app_data_seam = AppDataDirSeam().Override([&] { return app_data.wpath(); });

  corvane_report::Reporter reporter;
  reporter.Report("early", {{"k", "v"}});
  EXPECT_EQ(EarlyReportCount(), 1u);
  EXPECT_EQ(GetTavrixIniPath(), L"");  // the early report fixed no path

  TavrixConfig config;
  config.app_key = kAppKey;
  config.db_dir = WideToUtf8(db.wpath());
  config.stop_timeout_ms = 10000;
  std::atomic<int> getter_calls{0};
  // The getters are process-wide and one of them counts into this frame: stop every worker
  // and drop them before the frame goes, also when an assertion ends the test early.
  struct GettersGuard {
    corvane_report::Reporter& reporter;
    ~GettersGuard() {
      reporter.Stop();
      corvane_report::StopReporting();
      TavrixClient::set_common_param_getters({});
    }
  } getters_guard{reporter};
  reporter.Init(config, {{"channel", "7"}, {"bad", "\xC0\x80"}},
                {{"platform", [&] { ++getter_calls; return std::string("getter-win"); }},
                 {"thrower", []() -> std::string { throw std::runtime_error("no"); }}});
  // The set-up runs no getter: the held report goes out with the next one, on the worker.
  EXPECT_EQ(getter_calls.load(), 0);
  EXPECT_EQ(EarlyReportCount(), 1u);
  EXPECT_EQ(TavrixClient::config().app_key, kAppKey);
  EXPECT_EQ(TavrixClient::common_params().at("A3"), TavrixClient::TavrixDeviceId());

  reporter.Report("direct", {{"A3", "mine"}, {"event_code", "fake"}, {"channel", "caller"}, {"own", "1"}});
  ASSERT_TRUE(env.collector.WaitForConnections(2));
  reporter.Stop();
  EXPECT_EQ(EarlyReportCount(), 0u);
  corvane_report::StopReporting();

  std::map<std::string, std::map<std::string, std::string>> by_code;
  for (const auto& upload : env.collector.uploads()) {
    ASSERT_TRUE(upload.decoded) << upload.error;
    EXPECT_EQ(upload.package.app_key, kAppKey);
    by_code[upload.event.event_code] = ParamsOf(upload);
  }
  ASSERT_EQ(by_code.size(), 2u);
  const auto& early = by_code.at("early");
  const auto& direct = by_code.at("direct");
  EXPECT_EQ(early.at("k"), "v");
  EXPECT_EQ(early.at("A100"), "1");  // fresh profile, counted only once the key was known
  EXPECT_EQ(direct.at("A100"), "2");
  EXPECT_EQ(early.at("seq"), "0");
  EXPECT_EQ(direct.at("seq"), "1");
  EXPECT_EQ(direct.at("event_code"), "direct");
  EXPECT_EQ(direct.at("channel"), "7");
  EXPECT_EQ(direct.at("own"), "1");
  EXPECT_EQ(direct.at("platform"), "getter-win");
  EXPECT_EQ(direct.count("thrower"), 0u);
  EXPECT_EQ(direct.at("A3"), TavrixClient::TavrixDeviceId());
  EXPECT_EQ(direct.at("A50"), direct.at("A3"));
  EXPECT_EQ(direct.at("A34"), direct.at("event_time"));
  EXPECT_EQ(direct.at("report_count"), "0");
  EXPECT_EQ(direct.at("log_version"), "1.1.2.3");
  EXPECT_EQ(direct.at("A99"), "Y");
  EXPECT_EQ(direct.at("A88"), "0");
  EXPECT_EQ(direct.at("A67"), WideToUtf8(GetProcessFileName()));
  EXPECT_TRUE(IsValidUtf8(direct.at("bad")));
  EXPECT_EQ(direct.at("log_id").size(), 36u);
  EXPECT_NE(direct.at("log_id"), early.at("log_id"));
  EXPECT_EQ(tavrix_test::CountRows(GetStorageDbPath(config.db_dir, kAppKey)), 0);
  EXPECT_FALSE(Tavrix::Logger::InstanceStarted());  // debug off: no SDK log at all
}

// Concurrent reports never share a sequence number or a log sequence number.
TEST(TavrixClientEndToEnd, ConcurrentPreparationsGetDistinctNumbers) {
  std::vector<std::map<std::string, std::string>> maps(200);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) maps[t * 50 + i] = ClientProbe::PrepareParams("c", {}, 1);
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<std::string> seqs, counters;
  for (const auto& map : maps) {
    seqs.insert(map.at("seq"));
    counters.insert(map.at("A100"));
  }
  EXPECT_EQ(seqs.size(), 200u);
  EXPECT_EQ(counters.size(), 200u);
}

// Reports prepared on several threads while the start-up replaces the common parameters and
// getters: every event sees one whole set or the other, never a map being rebuilt.
TEST(TavrixClientEndToEnd, CommonParametersCanBeReplacedWhileReporting) {
  struct Reset {
    ~Reset() { TavrixClient::set_common_param_getters({}); }
  } reset;
  auto getters_for = [](const std::string& value) {
    TavrixClient::Getters getters;
    for (int i = 0; i < 8; ++i) getters["g" + std::to_string(i)] = [value] { return value; };
    return getters;
  };
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> reporters;
  for (int t = 0; t < 3; ++t) {
    reporters.emplace_back([&] {
      while (!done.load()) {
        const auto map = ClientProbe::PrepareParams("stress", {}, 1);
        const auto g0 = map.find("g0"), g7 = map.find("g7");
        // Either no getters yet, or one whole set.
        if ((g0 == map.end()) != (g7 == map.end()) || (g0 != map.end() && g0->second != g7->second)) ++torn;
      }
    });
  }
  for (int i = 0; i < 300; ++i) {
    TavrixClient::set_common_param_getters(getters_for(i % 2 ? "odd" : "even"));
    TavrixClient::set_common_params({{"round", std::to_string(i)}, {"stress_" + std::to_string(i % 7), "x"}});
  }
  done = true;
  for (auto& thread : reporters) thread.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(TavrixClient::common_params().at("round"), "299");
}

}  // namespace
