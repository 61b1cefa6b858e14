// Benchmark (not a test): a 200 MB download through the teemo kit from the loopback server,
// timed here, while teemo-bench.sh times the host's curl command line on the same server.
// "/capped.bin" limits every connection to kCapBytesPerSecond; "/free.bin" has no limit.
// Commands on stdin: "run <path> <connections>" downloads once and prints the seconds taken,
// "quit" ends.
#include <windows.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>

#include "loopback_server.h"
#include "teemo/teemo.h"
#include "teemo/timing.h"

int main() {
  constexpr size_t kBytes = 200u * 1024 * 1024;
  constexpr size_t kCapBytesPerSecond = 20u * 1024 * 1024;
  std::string payload(kBytes, '\0');
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 2654435761u >> 24);
  test::LoopbackServer server;
  server.ServeBytes("/capped.bin", payload);
  server.ServeBytes("/free.bin", std::move(payload));
  test::HttpFaults cap;
  cap.bytes_per_second = kCapBytesPerSecond;
  server.SetFaults("/capped.bin", cap);
  const std::filesystem::path target = std::filesystem::temp_directory_path() / "teemo_bench.bin";
  std::cout << "URL " << server.url("/") << std::endl;

  std::string line;
  while (std::getline(std::cin, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::istringstream in(line);
    std::string command, path;
    int connections = 1;
    in >> command >> path >> connections;
    if (command == "quit") break;
    if (command != "run") continue;
    std::error_code ec;
    std::filesystem::remove(target, ec);
    teemo::Teemo kit;
    kit.setThreadNum(connections);
    // Fine-grained progress only to tell where the time goes: until the first byte, the
    // transfer itself, and after the last byte.
    auto fine = teemo::TimingSeam().Override(teemo::Timing{std::chrono::milliseconds(10), std::chrono::seconds(1),
                                                            std::chrono::seconds(60), std::chrono::seconds(30)});
    const auto start = std::chrono::steady_clock::now();
    std::atomic<double> first_byte{-1}, last_byte{-1};
    auto since = [start] {
      return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    const std::u8string u8 = target.u8string();
    const teemo::Result result =
        kit.start(server.url(path), std::string(u8.begin(), u8.end()), nullptr,
                  [&](int64_t total, int64_t done) {
                    if (done > 0 && first_byte < 0) first_byte = since();
                    if (total > 0 && done == total && last_byte < 0) last_byte = since();
                  },
                  nullptr)
            .get();
    const double seconds = since();
    std::cout << "OWN " << seconds << " " << static_cast<int>(result) << " "
              << std::filesystem::file_size(target, ec) << " first-byte " << first_byte << " last-byte "
              << last_byte << std::endl;
  }
  std::error_code ec;
  std::filesystem::remove(target, ec);
  return 0;
}
