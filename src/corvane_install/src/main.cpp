#include <windows.h>

#include "base/system_helpers.h"
#include "global_config.h"
#include "log/logger.h"

int WINAPI WinMain(HINSTANCE /*instance*/, HINSTANCE /*previous*/, LPSTR /*command_line*/, int /*show*/) {
  // The configuration parsed the command line during static initialisation.
  [[maybe_unused]] GConfig& config = GetGConfig();
  Logger::GetInstance().Init("corvane_install", std::ios_base::app);
  LOG("[cmd]: {}", WideToUtf8(::GetCommandLineW()));
  // Nothing of the configuration may still run once the statics it uses are destroyed.
  config.Shutdown();
  Logger::GetInstance().Uninit();
  return 0;
}
