// Benchmark (not a test): events per second reported through TavrixClient, queued in the
// SQLite queue on disk and delivered to the loopback test collector.
// Usage: tavrix_bench.exe [events]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/system_helpers.h"
#include "report/request/tavrix_request.h"
#include "report/storage.h"
#include "report/tavrix_client.h"
#include "report/utils/tavrixutils.h"
#include "scratch.h"
#include "test_collector.h"

int main(int argc, char** argv) {
  const int events = argc > 1 ? std::atoi(argv[1]) : 5000;
  test::TestCollector collector;
  tavrix::SessionKeyStore keys(test::TestCollectorPublicKey());
  auto context = tavrix::RequestContextSeam().Override([&](tavrix::RequestContext& c) {
    c.host = "127.0.0.1";
    c.port = collector.port();
    c.keys = &keys;
  });
  test::ScratchDir app_data(L"bench-appdata"), db(L"bench-db");
  auto app_data_seam = tavrix::AppDataDirSeam().Override([&] { return app_data.wpath(); });
  TavrixConfig config;
  config.app_key = "BENCHKEY00000001";
  config.db_dir = WideToUtf8(db.wpath());
  config.stop_timeout_ms = 60000;
  config.enable_storage = !(argc > 2 && std::string(argv[2]) == "memory");  // memory: uploads alone
  TavrixClient::InitSDK(config);
  TavrixClient::set_common_params({{"channel", "7"}, {"version", "1.0.1.0"}});
  TavrixClient::set_common_param_getters({});

  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < events; ++i) {
    TavrixClient::Report("bench_event", {{"index", std::to_string(i)}, {"stage", "1"}}, Tavrix::kPriorityNormal);
  }
  const auto queued = std::chrono::steady_clock::now();
  const bool all = collector.WaitForConnections(static_cast<size_t>(events), std::chrono::minutes(5));
  TavrixClient::UninitSDK();
  const auto done = std::chrono::steady_clock::now();
  const double report_s = std::chrono::duration<double>(queued - start).count();
  const double total_s = std::chrono::duration<double>(done - start).count();
  const size_t delivered = collector.uploads().size();
  std::printf("events: %d, delivered: %zu%s, workers: %d\n", events, delivered, all ? "" : " (timed out)",
              tavrix::TavrixWorkerCount());
  std::printf("Report calls: %.3f s (%.0f events/s on the callers' thread)\n", report_s, events / report_s);
  std::printf("queued on disk and delivered: %.3f s = %.0f events/s\n", total_s, delivered / total_s);
  return all ? 0 : 1;
}
