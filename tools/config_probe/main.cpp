// Test stand-in for the installer's start: the configuration parses this process's real
// command line during static initialisation; the probe writes what the options set as JSON
// to the file named by its last argument.
#include <windows.h>
#include <shellapi.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "base/cmdline.h"
#include "base/system_helpers.h"
#include "global_config.h"

int main() {
  const std::vector<std::wstring> arguments = cmdline::ProcessArguments();
  if (arguments.size() < 2) return 2;
  GConfig& config = GetGConfig();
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
