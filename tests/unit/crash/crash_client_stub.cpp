// Stand-in that reports through the real telemetry client, whose event queue lives in
// <db dir>, and then crashes: its crash reports must be in that queue when it has ended.
// Uploads go to <port> on loopback (a port that refuses them, so the reports stay queued).
// usage: crash_client_stub.exe <db dir> <app key> <port>
#include <windows.h>

#include <string>

#include "boot/crash_handler.h"
#include "report/request/tavrix_request.h"
#include "report/reporter.h"
#include "report/tavrix_client.h"

namespace {

volatile int* volatile g_null = nullptr;

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  const int port = std::stoi(argv[3]);
  auto context = tavrix::RequestContextSeam().Override([port](tavrix::RequestContext& c) {
    c.host = "127.0.0.1";
    c.port = port;
  });
  TavrixConfig config;
  config.app_key = argv[2];
  config.db_dir = argv[1];
  corvane_report::Reporter::Instance().Init(config, {{"channel", "5"}}, {});
  InstallCrashHandler("9.9.9.9");
  *g_null = 1;
  return 3;
}
