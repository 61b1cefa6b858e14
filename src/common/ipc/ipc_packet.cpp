/*
 * Turns packets into JSON and back, checking every field of a received packet before it is used,
 * and builds and reads the query envelope carried in a query's data. Reading goes from the text up
 * to its first NUL, through a bounded parse, to IpcPacketFromJson, whose Read helpers throw
 * PacketError on a wrong type, range or length. Sending goes the other way through IpcPacketToJson
 * and PacketWireText. Elevation and the clock are read here so that new packets carry them.
 */
#include "ipc/ipc_packet.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>

#include "base/bounded_json.h"
#include "base/guid.h"
#include "base/system_helpers.h"
#include "ipc/ipc_context.h"

namespace ipc {
namespace {

// Any JSON number that names a 32-bit value; floating point is truncated toward zero.
int32_t ReadInt32(const Json& value, const char* key) {
  // nlohmann counts unsigned numbers as integers too, so they are excluded here and handled by the
  // next branch.
  if (value.is_number_integer() && !value.is_number_unsigned()) {
    const int64_t number = value.get<int64_t>();
    if (number >= std::numeric_limits<int32_t>::min() && number <= std::numeric_limits<int32_t>::max()) {
      return static_cast<int32_t>(number);
    }
  } else if (value.is_number_unsigned()) {
    const uint64_t number = value.get<uint64_t>();
    if (number <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) return static_cast<int32_t>(number);
  } else if (value.is_number_float()) {
    // Truncated before the range check: -2.9 becomes -2 and 2147483647.5 becomes 2147483647, and
    // both are accepted.
    const double number = std::trunc(value.get<double>());
    if (std::isfinite(number) && number >= std::numeric_limits<int32_t>::min() &&
        number <= std::numeric_limits<int32_t>::max()) {
      return static_cast<int32_t>(number);
    }
  } else {
    throw PacketError(std::string("not a number: ") + key);
  }
  // Reached only when a number was out of range, such as 3000000000 parsed as unsigned.
  throw PacketError(std::string("out of range: ") + key);
}

uint64_t ReadUint64(const Json& value, const char* key) {
  if (value.is_number_unsigned()) return value.get<uint64_t>();
  if (value.is_number_integer()) {
    // A negative integer falls through to the out-of-range error.
    if (value.get<int64_t>() >= 0) return static_cast<uint64_t>(value.get<int64_t>());
  } else if (value.is_number_float()) {
    const double number = std::trunc(value.get<double>());
    // 18446744073709551616.0 is 2^64, the first value uint64_t cannot hold, so the cast stays
    // defined.
    if (std::isfinite(number) && number >= 0 && number < 18446744073709551616.0) return static_cast<uint64_t>(number);
  } else {
    throw PacketError(std::string("not a number: ") + key);
  }
  throw PacketError(std::string("out of range: ") + key);
}

bool ReadBool(const Json& value, const char* key) {
  if (!value.is_boolean()) throw PacketError(std::string("not a boolean: ") + key);
  return value.get<bool>();
}

std::string ReadText(const Json& value, const char* key, size_t max_length) {
  if (!value.is_string()) throw PacketError(std::string("not a text: ") + key);
  std::string text = value.get<std::string>();
  if (text.size() > max_length) throw PacketError(std::string("too long: ") + key);
  return text;
}

// A response channel becomes part of kernel object names and is written to by our responder:
// no path separators or control characters, and never another client type's own channel.
void CheckResponseChannel(const std::string& name) {
  // Checked as unsigned bytes, so UTF-8 bytes above 0x7F pass; only ASCII control characters, DEL
  // and both slashes fail.
  for (const unsigned char c : name) {
    if (c < 0x20 || c == 0x7F || c == '\\' || c == '/') throw PacketError("bad character in response_channel");
  }
  // An empty name passes here; Dispatch treats it as no query.
  if (!name.empty() && IsClientTypeName(name)) throw PacketError("response_channel names a client channel");
}

}  // namespace

base::Seam<std::optional<bool>>& ElevatedOverride() {
  // Allocated and never deleted, so the seam outlives static destruction.
  static auto* forced = new base::Seam<std::optional<bool>>(std::nullopt);
  return *forced;
}

bool ProcessElevated() {
  // The override is read on every call; only the real answer is cached, on the first call that
  // finds no override.
  if (const std::optional<bool> forced = ElevatedOverride().Get()) return *forced;
  static const bool elevated = IsProcessElevated();
  return elevated;
}

uint64_t NowMicroseconds() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

IpcPacket::IpcPacket(ClientType from_type, ClientType to_type, int32_t id, Json body, bool self)
    : from(from_type),
      to(to_type),
      msg_id(id),
      data(std::move(body)),
      uac(ProcessElevated()),
      handle_self_ipc(self),
      send_time_us(NowMicroseconds()),
      unique_id(NewGuidString()),
      from_process_id(::GetCurrentProcessId()),
      to_process_id(0) {}

IpcPacket MakeIpcPacket(ClientType to, int32_t msg_id, Json data, bool handle_self_ipc) {
  return IpcPacket(IpcContext::Instance().own_type(), to, msg_id, std::move(data), handle_self_ipc);
}

Json IpcPacketToJson(const IpcPacket& packet) {
  Json json = Json::object();
  json["from"] = static_cast<int32_t>(packet.from);
  json["to"] = static_cast<int32_t>(packet.to);
  json["msg_id"] = packet.msg_id;
  json["data"] = packet.data;
  // Optional fields are written only when set; a default-built packet still has uac,
  // handle_self_ipc and both process ids set.
  if (packet.uac) json["uac"] = *packet.uac;
  if (packet.handle_self_ipc) json["handle_self_ipc"] = *packet.handle_self_ipc;
  if (packet.send_time_us) json["send_time_us"] = *packet.send_time_us;
  if (packet.unique_id) json["unique_id"] = *packet.unique_id;
  if (packet.from_process_id) json["from_process_id"] = *packet.from_process_id;
  if (packet.to_process_id) json["to_process_id"] = *packet.to_process_id;
  if (packet.response_channel) json["response_channel"] = *packet.response_channel;
  return json;
}

IpcPacket IpcPacketFromJson(const Json& json) {
  if (!json.is_object()) throw PacketError("packet is not an object");
  // Fields whose key is absent keep these defaults: uac true, handle_self_ipc false and both
  // process ids 0.
  IpcPacket packet;
  // at throws the JSON library's error when a required key is missing; from and to accept any
  // int32 and are not checked against known client types.
  packet.from = static_cast<ClientType>(ReadInt32(json.at("from"), "from"));
  packet.to = static_cast<ClientType>(ReadInt32(json.at("to"), "to"));
  packet.msg_id = ReadInt32(json.at("msg_id"), "msg_id");
  // The body is taken as any JSON value, unchecked.
  packet.data = json.at("data");
  if (json.contains("uac")) packet.uac = ReadBool(json["uac"], "uac");
  if (json.contains("handle_self_ipc")) packet.handle_self_ipc = ReadBool(json["handle_self_ipc"], "handle_self_ipc");
  if (json.contains("send_time_us")) packet.send_time_us = ReadUint64(json["send_time_us"], "send_time_us");
  if (json.contains("unique_id")) packet.unique_id = ReadText(json["unique_id"], "unique_id", kMaxUniqueIdLength);
  if (json.contains("from_process_id")) {
    packet.from_process_id = ReadUint64(json["from_process_id"], "from_process_id");
  }
  if (json.contains("to_process_id")) packet.to_process_id = ReadUint64(json["to_process_id"], "to_process_id");
  if (json.contains("response_channel")) {
    packet.response_channel = ReadText(json["response_channel"], "response_channel", kMaxResponseChannelLength);
    // ReadText applies the length limit before the characters are checked.
    CheckResponseChannel(*packet.response_channel);
  }
  return packet;
}

std::string PacketWireText(const IpcPacket& packet) {
  std::string text = IpcPacketToJson(packet).dump();
  text.push_back('\0');
  return text;
}

Json ParseBoundedJson(const std::string& received) {
  // Without a NUL, find returns npos and the whole string is parsed; text {} followed by a NUL and
  // more bytes parses as {} alone.
  const std::string_view text(received.data(), std::min(received.size(), received.find('\0')));
  return base::ParseBoundedJson(text);
}

IpcPacket ParseIpcPacket(const std::string& received) { return IpcPacketFromJson(ParseBoundedJson(received)); }

Json MakeQueryEnvelope(int32_t query_id, Json request) {
  Json envelope = Json::object();
  envelope["query_id"] = query_id;
  envelope["data"] = std::move(request);
  return envelope;
}

std::optional<QueryEnvelope> ParseQueryEnvelope(const Json& data) {
  // A missing key yields nullopt rather than an exception, and so does a query_id that ReadInt32
  // rejects, since ReadInt32 throws only PacketError.
  if (!data.is_object() || !data.contains("query_id") || !data.contains("data")) return std::nullopt;
  try {
    return QueryEnvelope{ReadInt32(data["query_id"], "query_id"), data["data"]};
  } catch (const PacketError&) {
    return std::nullopt;
  }
}

}  // namespace ipc
