#pragma once
// The telemetry library's configuration record and the priority every report carries. Both
// are part of the exported interface: another program fills a TavrixConfig and passes it to
// TavrixClient::InitSDK, so the field order is fixed.

#include <cstdint>
#include <string>

struct TavrixConfig {
  std::string app_key;           // names the ini files, the event database and its mutex too
  int32_t transport = 1;         // 1 = TCP uploader, anything else = the (failing) HTTP one
  std::string reserved_1;        // stored, read by nothing
  std::string reserved_2;
  std::string reserved_3;
  bool debug = false;            // debug mode: the debug app key and the SDK log
  std::string db_dir;            // folder of the event database; empty = the library's default
  bool enable_storage = true;    // false = events live in memory only
  int32_t stop_timeout_ms = 1000;  // how long UninitSDK waits for the transport to drain
};

namespace Tavrix {

// Frozen: the stored priority column; higher values are loaded first.
enum RequestPriority : int32_t {
  kPriorityNormal = 0,
  kPriorityHigh = 1,
};

}  // namespace Tavrix
