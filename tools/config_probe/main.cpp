// Test stand-in for the installer's start: the configuration parses this process's real
// command line during static initialisation; the probe writes what the options set as JSON
// to the file named by its last argument.
// With CORVANE_PROBE_GATEWAY set it instead asks that gateway for its install source without
// waiting for the answer and exits at once (once the event CORVANE_PROBE_GO names is set), as
// the installer does when the gateway is slow;
// its exit code is 0 when the request was ended before the exit.
#include <windows.h>
#include <shellapi.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "base/cmdline.h"
#include "base/scoped_handle.h"
#include "base/system_helpers.h"
#include "data/gateway_hosts.h"
#include "global_config.h"

int main() {
  const std::vector<std::wstring> arguments = cmdline::ProcessArguments();
  if (arguments.size() < 2) return 2;
  GConfig& config = GetGConfig();
  if (const char* gateway = std::getenv("CORVANE_PROBE_GATEWAY"); gateway && *gateway) {
    data::SetGatewayHosts({gateway, gateway, gateway});
    config.sources.install_source_wait = std::chrono::milliseconds(0);
    config.ReadInstallConfig();
    // The test says when its gateway holds the request (CORVANE_PROBE_GO names the event).
    if (const char* go = std::getenv("CORVANE_PROBE_GO"); go && *go) {
      if (const base::ScopedHandle event(::OpenEventW(SYNCHRONIZE, FALSE, Utf8ToWide(go).c_str())); event) {
        ::WaitForSingleObject(event.get(), 60000);
      }
    }
    return config.Shutdown(std::chrono::seconds(30)) ? 0 : 3;
  }
  config.ParseCmd();
  nlohmann::json out = InstallConfigToJson(config.config);
  out["flags"] = config.flags;
  out["from"] = config.from;
  out["install_directory_option"] = WideToUtf8(config.install_directory_option);
  out["sdk_product"] = config.sdk_product;
  out["window_top"] = config.window_top.value_or(-1);
  out["from_source"] = WideToUtf8(config.cmd_parser.get<std::wstring>("from-source"));
  std::ofstream(std::filesystem::path(arguments.back()), std::ios::binary) << out.dump();
  return 0;
}
