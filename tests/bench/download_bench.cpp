// Benchmark (not a test): a 100 MB download from the loopback server through CurlDownloadFile,
// timed here, while download-bench.sh times the same transfer by the curl command line.
// Commands on stdin: "run" downloads once and prints the seconds taken, "quit" ends.
#include <windows.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>

#include "base/process_root_store.h"
#include "loopback_server.h"
#include "portable/webclient/curl_client.h"

int main() {
  // Before the server's threads: the first transfer would otherwise make the process's first
  // open of a system store beside them, which may close one of their descriptors.
  base::OpenRootStoreForProcess();
  constexpr size_t kBytes = 100u * 1024 * 1024;
  std::string payload(kBytes, '\0');
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 2654435761u >> 24);
  test::LoopbackServer server;
  server.ServeBytes("/100mb.bin", std::move(payload));
  const std::filesystem::path target = std::filesystem::temp_directory_path() / "download_bench.bin";
  std::cout << "URL " << server.url("/100mb.bin") << std::endl;

  std::string command;
  while (std::getline(std::cin, command)) {
    if (!command.empty() && command.back() == '\r') command.pop_back();
    if (command == "quit") break;
    if (command != "run") continue;
    const auto start = std::chrono::steady_clock::now();
    const HttpResult result = CurlDownloadFile(server.url("/100mb.bin"), target.wstring(), UINT64_MAX);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::cout << "OWN " << seconds << " " << result.http_code << " " << result.error_code << " "
              << std::filesystem::file_size(target) << std::endl;
  }
  std::error_code ec;
  std::filesystem::remove(target, ec);
  return 0;
}
