#pragma once
// One message between the product family's processes: a JSON object naming sender and target
// client types, a message id and a free body, sent as compact text with sorted keys and a NUL.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "base/bounded_json.h"
#include "base/seam.h"
#include "ipc/client_type.h"

namespace ipc {

using Json = nlohmann::json;

enum class QueryId : int32_t {
  kStoreState = 1,
  kStopDownload = 50001,
  kAssistantRepair = 70001,
};

// Message id of a query request; its data is the query envelope.
inline constexpr int32_t kQueryMsgId = 9999;

struct IpcPacket {
  IpcPacket() = default;
  // A packet ready to send: elevation, send time, a new GUID and this process's id filled in.
  IpcPacket(ClientType from, ClientType to, int32_t msg_id, Json data, bool handle_self_ipc);

  ClientType from = ClientType::kUnknown;
  ClientType to = ClientType::kUnknown;
  int32_t msg_id = 0;
  Json data;
  std::optional<bool> uac = true;
  std::optional<bool> handle_self_ipc = false;
  std::optional<uint64_t> send_time_us;
  std::optional<std::string> unique_id;
  std::optional<uint64_t> from_process_id = 0;
  std::optional<uint64_t> to_process_id = 0;
  std::optional<std::string> response_channel;
};

// The same as the constructor with from = the endpoint's own client type.
IpcPacket MakeIpcPacket(ClientType to, int32_t msg_id, Json data, bool handle_self_ipc);

// A received packet that breaks the rules of its fields.
class PacketError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

Json IpcPacketToJson(const IpcPacket& packet);
// Checks every field (type, range, length) before anything reads the packet; throws
// PacketError (or the JSON library's error) for anything a handler must not see.
IpcPacket IpcPacketFromJson(const Json& json);

// The wire text: compact JSON, keys ascending, UTF-8 as is, plus the terminating NUL.
// Throws the JSON library's error for text fields that are not UTF-8.
std::string PacketWireText(const IpcPacket& packet);
// Received text up to its first NUL, parsed by base::ParseBoundedJson: what another process
// sent is measured before a tree is made of it. Throws the JSON library's error.
Json ParseBoundedJson(const std::string& text);
// Received text up to its first NUL -> packet; throws on anything unreadable or invalid.
IpcPacket ParseIpcPacket(const std::string& text);

// Limits for fields of received packets.
inline constexpr size_t kMaxUniqueIdLength = 64;
inline constexpr size_t kMaxResponseChannelLength = 320;
inline constexpr size_t kMaxJsonDepth = base::kMaxJsonDepth;

// {"data": request, "query_id": id}.
Json MakeQueryEnvelope(int32_t query_id, Json request);
struct QueryEnvelope {
  int32_t query_id = 0;
  Json data;
};
// Fails when either key is missing or "query_id" is not a number inside the 32-bit range.
std::optional<QueryEnvelope> ParseQueryEnvelope(const Json& data);

// Whether this process runs elevated, determined once, unless ElevatedOverride holds an answer
// (tests and the peer program pretend either way through a scoped override).
bool ProcessElevated();
base::Seam<std::optional<bool>>& ElevatedOverride();

// Microseconds since 1970-01-01 UTC on the system clock.
uint64_t NowMicroseconds();

}  // namespace ipc
