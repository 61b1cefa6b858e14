// Benchmark (not a test): events per second reported through TavrixClient, queued in the
// SQLite queue on disk and delivered to the loopback test collector, against the limit of the
// same exchange: a bare Winsock client sending the same upload, one connection per event
// (connect, send, shut down sending, receive the reply, close) over as many threads as the
// transport has workers, to the same collector.
// Usage: tavrix_bench.exe [events] [memory]
#include <winsock2.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/process_winsock.h"
#include "base/system_helpers.h"
#include "report/request/tavrix_request.h"
#include "report/storage.h"
#include "report/tavrix_client.h"
#include "report/utils/tavrixutils.h"
#include "scratch.h"
#include "test_collector.h"

namespace {

// One exchange as the client makes it; false when any step fails.
bool Exchange(uint16_t port, const std::string& frame) {
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return false;
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  target.sin_port = htons(port);
  bool ok = ::connect(s, reinterpret_cast<const sockaddr*>(&target), sizeof(target)) == 0;
  size_t sent = 0;
  while (ok && sent < frame.size()) {
    const int n = ::send(s, frame.data() + sent, static_cast<int>(frame.size() - sent), 0);
    ok = n > 0;
    if (ok) sent += static_cast<size_t>(n);
  }
  if (ok) ::shutdown(s, SD_SEND);
  char buffer[512];
  while (ok) {
    const int n = ::recv(s, buffer, sizeof(buffer), 0);
    if (n == 0) break;
    ok = n > 0;
  }
  ::closesocket(s);
  return ok;
}

// Seconds for `events` exchanges of `frame` over `threads` threads.
double BareSockets(uint16_t port, const std::string& frame, int events, int threads, int* failures) {
  base::StartWinsockForProcess();  // the process's, never ended, as the program does
  std::atomic<int> next{0}, failed{0};
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      while (next.fetch_add(1) < events) {
        if (!Exchange(port, frame)) ++failed;
      }
    });
  }
  for (auto& worker : workers) worker.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  *failures = failed.load();
  return seconds;
}

}  // namespace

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
  const std::vector<test::ReceivedUpload> uploads = collector.uploads();
  const size_t delivered = uploads.size();
  const int workers = tavrix::TavrixWorkerCount();
  std::printf("events: %d, delivered: %zu%s, workers: %d\n", events, delivered, all ? "" : " (timed out)", workers);
  std::printf("Report calls: %.3f s (%.0f events/s on the callers' thread)\n", report_s, events / report_s);
  const double client_rate = delivered / total_s;
  std::printf("queued on disk and delivered: %.3f s = %.0f events/s\n", total_s, client_rate);
  if (uploads.empty()) return 1;

  // The same uploads again, as bytes a bare client sends: the collector decodes and answers
  // each one as before, so only the client's own work is left out.
  int failures = 0;
  const double bare_s = BareSockets(collector.port(), uploads.back().frame, events, workers, &failures);
  const double bare_rate = events / bare_s;
  std::printf("bare sockets, %d threads: %.3f s = %.0f events/s%s\n", workers, bare_s, bare_rate,
              failures ? (" (" + std::to_string(failures) + " failed)").c_str() : "");
  std::printf("delivery vs bare sockets: %.2f\n", client_rate / bare_rate);
  return all && failures == 0 ? 0 : 1;
}
