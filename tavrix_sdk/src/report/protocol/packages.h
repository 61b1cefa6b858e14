#pragma once
// The structures exchanged with the telemetry collector, in the tag/type encoding: the event
// record, the request package around it, the socket request package that carries the
// protected request, and the reply side (socket response, reply envelope, attribute map,
// response package). Portable: no Windows headers.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "report/protocol/tag_stream.h"

namespace tavrix {

using EventParams = std::map<std::string, std::string>;

inline constexpr char kEventTimeParam[] = "event_time";
inline constexpr char kSdkVersion[] = "1.1.2.3";
inline constexpr char kPlatform[] = "win";

struct EventRecord final : TagStruct {
  std::string field0, field1, field2;
  std::string event_code;                   // tag 3
  int32_t field4 = 0;
  StringMap params;                         // tag 5: plain when written, encoded fields when read
  int64_t event_time = 0;                   // tag 7, ms since 1970-01-01 UTC
  int8_t flag = 1;                          // tag 8
  int16_t field9 = 1;                       // tag 9
  std::string field10;

  const char* type_name() const override { return "event.EventRecord"; }
  int WriteTo(TagStream& out) const override;
  int ReadFrom(TagStream& in) override;
};

struct RequestPackage final : TagStruct {
  int32_t version = 0;                      // tag 0
  std::string app_key;                      // tag 1
  std::string field2;
  std::string sdk_version;                  // tag 3
  ElementArray events{"event.EventRecord"}; // tag 4: encoded structures (0x0A ... 0x0B)
  std::string field5;
  StringMap field6;
  std::string field7, field8, field9;
  std::string platform;                     // tag 10

  const char* type_name() const override { return "common.RequestPackage"; }
  int WriteTo(TagStream& out) const override;
  int ReadFrom(TagStream& in) override;
};

struct SocketRequestPackage final : TagStruct {
  StringMap attributes;  // tag 0, wire order = insertion order
  std::string body;      // tag 1: the protected request package

  const char* type_name() const override { return "common.SocketRequestPackage"; }
  int WriteTo(TagStream& out) const override;
  int ReadFrom(TagStream& in) override;
};

struct SocketResponsePackage final : TagStruct {
  int32_t result = 0;   // tag 0
  StringMap attributes; // tag 1
  std::string body;     // tag 2: the protected reply envelope
  std::string text;     // tag 3, written only when not empty

  const char* type_name() const override { return "common.SocketResponsePackage"; }
  int WriteTo(TagStream& out) const override;
  int ReadFrom(TagStream& in) override;
};

// Entries of the reply's attribute block: keys and byte-list values as plain bytes.
struct AttributeMap final : TagStruct {
  std::vector<std::pair<std::string, std::string>> entries;

  const char* type_name() const override { return "map<string,list<char>>"; }
  int WriteTo(TagStream& out) const override;
  int ReadFrom(TagStream& in) override;
};

// The decrypted reply body: a 4-byte big-endian length (kept, never used), then its fields.
struct ResponseEnvelope final : TagStruct {
  uint32_t declared_length = 0;
  int16_t field1 = 2;
  int8_t field2 = 0;
  int32_t field3 = 0;
  int32_t field4 = 0;
  std::string field5, field6;
  std::string attribute_block;  // tag 7: an encoded AttributeMap
  int32_t field8 = 0;
  StringMap field9, field10;

  const char* type_name() const override { return "common.ResponseEnvelope"; }
  // With the 4-byte length in front (its value: the whole envelope's length).
  int WriteTo(TagStream& out) const override;
  int ReadFrom(TagStream& in) override;
};

struct ResponsePackage final : TagStruct {
  int32_t result = 0;  // -1: the collector refused the event
  std::string text1;
  int64_t number = 0;
  std::string text3;

  const char* type_name() const override { return "common.ResponsePackage"; }
  int WriteTo(TagStream& out) const override;
  int ReadFrom(TagStream& in) override;
};

inline constexpr int32_t kCollectorRefused = -1;
inline constexpr char kDetailAttribute[] = "detail";

// Event time: "event_time" read as a signed decimal prefix, else `now_ms`.
int64_t GetEventTimeParam(const EventParams& params, int64_t now_ms);
// CR and LF become a space; & + = | become %26 %2B %3D %7C.
std::string EscapeParamValue(std::string_view value);

void SetRequestPackageDefaults(RequestPackage& package, std::string_view app_key);
// The request package for one event; none when any step fails.
std::optional<RequestPackage> BuildRequestPackage(std::string_view event_code, const EventParams& params,
                                                  std::string_view app_key, int64_t now_ms);
// The package's fields without structure heads.
std::optional<std::string> EncodeRequestPackage(const RequestPackage& package);
SocketRequestPackage NewSocketRequestPackage(std::string body, std::string_view key_header);

// The response package inside a decrypted, inflated reply envelope; none when undecodable or
// when the attribute block has no "detail".
std::optional<ResponsePackage> DecodeResponseEnvelope(std::string_view plain);

}  // namespace tavrix
