#pragma once
// The telemetry client's configuration record, as the installer fills it.

#include <cstdint>
#include <string>

struct TavrixConfig {
  std::string app_key;
  int32_t transport = 1;  // 1: the TCP uploader
  std::string reserved_1;
  std::string reserved_2;
  std::string reserved_3;
  bool debug = false;
  std::string db_dir;
  bool enable_storage = true;
  int32_t stop_timeout_ms = 1000;
};
