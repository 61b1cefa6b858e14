#include <windows.h>

#include "base/system_helpers.h"
#include "log/logger.h"

int WINAPI WinMain(HINSTANCE /*instance*/, HINSTANCE /*previous*/, LPSTR /*command_line*/, int /*show*/) {
  Logger::GetInstance().Init("corvane_install", std::ios_base::app);
  LOG("[cmd]: {}", WideToUtf8(::GetCommandLineW()));
  Logger::GetInstance().Uninit();
  return 0;
}
