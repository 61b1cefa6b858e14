/*
 * Encodes and decodes the collector's structures one field at a time through TagStream. Each
 * WriteTo writes its fields in ascending tag order, and each ReadFrom reads them back in that
 * order, because TagStream finds a field by skipping forward past lower tags. The free functions
 * form the outbound path: BuildRequestPackage turns one event into an EventRecord, encodes it as a
 * structure and stores it as the one element of a RequestPackage. EncodeRequestPackage then
 * flattens that package, and NewSocketRequestPackage wraps an already protected body with its
 * attributes. DecodeResponseEnvelope is the inbound path: it goes from a decrypted envelope
 * through its attribute block to the ResponsePackage stored under "detail".
 */
#include "report/protocol/packages.h"

#include <cstring>
#include <limits>

namespace tavrix {

namespace {

// Stops at the first non-zero result code.
#define TAG_TRY(expr)           \
  do {                          \
    if (int rc_ = (expr)) return rc_; \
  } while (0)

// Cuts at the first NUL byte. Text without a NUL comes back whole, because find then returns npos
// and substr keeps everything.
std::string_view UpToNul(std::string_view text) { return text.substr(0, text.find('\0')); }

}  // namespace

// ---------------------------------------------------------------- EventRecord

int EventRecord::WriteTo(TagStream& out) const {
  // Fields go out in ascending tag order, the order the reader skips forward in. Each TAG_TRY
  // returns the first non-zero code, and the stream keeps whatever was written before that point.
  TAG_TRY(out.WriteString(field0, 0));
  TAG_TRY(out.WriteString(field1, 1));
  TAG_TRY(out.WriteString(field2, 2));
  TAG_TRY(out.WriteString(event_code, 3));
  TAG_TRY(out.WriteInt32(field4, 4));
  TAG_TRY(out.WriteStringMap(params, 5));
  // Tag 6 is always written as an empty byte list. ReadFrom never asks for it, so SkipToTag steps
  // over it while looking for tag 7.
  TAG_TRY(out.WriteBytes({}, 6));
  TAG_TRY(out.WriteInt64(event_time, 7));
  TAG_TRY(out.WriteChar(flag, 8));
  TAG_TRY(out.WriteInt32(field9, 9));
  return out.WriteString(field10, 10);
}

int EventRecord::ReadFrom(TagStream& in) {
  // An optional field that is absent keeps the value it had before the call, because the Read
  // helpers then return OK without touching their output.
  TAG_TRY(in.ReadString(field0, 0, false));
  TAG_TRY(in.ReadString(field1, 1, false));
  TAG_TRY(in.ReadString(field2, 2, false));
  TAG_TRY(in.ReadString(event_code, 3, true));
  TAG_TRY(in.ReadInt32(field4, 4, false));
  TAG_TRY(in.ReadStringMap(params, 5, false));
  TAG_TRY(in.ReadInt64(event_time, 7));
  TAG_TRY(in.ReadChar(flag, 8));
  // Any non-zero byte read back becomes 1, so after reading the field holds only 0 or 1.
  flag = flag != 0;
  // ReadShort accepts the one-byte form that WriteInt32 produces for small values. So a field9 of
  // 1, written as a char, reads back as 1.
  TAG_TRY(in.ReadShort(field9, 9, false));
  return in.ReadString(field10, 10, false);
}

// ---------------------------------------------------------------- RequestPackage

int RequestPackage::WriteTo(TagStream& out) const {
  TAG_TRY(out.WriteInt32(version, 0));
  TAG_TRY(out.WriteString(app_key, 1));
  TAG_TRY(out.WriteString(field2, 2));
  TAG_TRY(out.WriteString(sdk_version, 3));
  // WriteList copies each element's bytes verbatim, so every element must already be a complete
  // encoded structure with its own heads, as BuildRequestPackage produces.
  TAG_TRY(out.WriteList(events, 4));
  TAG_TRY(out.WriteString(field5, 5));
  TAG_TRY(out.WriteStringMap(field6, 6));
  TAG_TRY(out.WriteString(field7, 7));
  TAG_TRY(out.WriteString(field8, 8));
  TAG_TRY(out.WriteString(field9, 9));
  return out.WriteString(platform, 10);
}

int RequestPackage::ReadFrom(TagStream& in) {
  TAG_TRY(in.ReadInt32(version, 0, true));
  TAG_TRY(in.ReadString(app_key, 1, true));
  TAG_TRY(in.ReadString(field2, 2, true));
  TAG_TRY(in.ReadString(sdk_version, 3, true));
  // ReadList always looks for tag 4 and keeps each element as raw encoded bytes; it does not
  // decode EventRecords.
  TAG_TRY(in.ReadList(events));
  TAG_TRY(in.ReadString(field5, 5, false));
  TAG_TRY(in.ReadStringMap(field6, 6, false));
  TAG_TRY(in.ReadString(field7, 7, false));
  TAG_TRY(in.ReadString(field8, 8, false));
  TAG_TRY(in.ReadString(field9, 9, false));
  return in.ReadString(platform, 10, false);
}

// ---------------------------------------------------------------- SocketRequestPackage

int SocketRequestPackage::WriteTo(TagStream& out) const {
  TAG_TRY(out.WriteStringMap(attributes, 0));
  return out.WriteBytes(body, 1);
}

int SocketRequestPackage::ReadFrom(TagStream& in) {
  TAG_TRY(in.ReadStringMap(attributes, 0, true));
  return in.ReadBytes(body, 1);
}

// ---------------------------------------------------------------- SocketResponsePackage

int SocketResponsePackage::WriteTo(TagStream& out) const {
  TAG_TRY(out.WriteInt32(result, 0));
  TAG_TRY(out.WriteStringMap(attributes, 1));
  TAG_TRY(out.WriteBytes(body, 2));
  // The reader treats tag 3 as optional, so leaving it out turns into an empty text in a freshly
  // made package.
  if (!text.empty()) TAG_TRY(out.WriteString(text, 3));
  return kTagOk;
}

int SocketResponsePackage::ReadFrom(TagStream& in) {
  TAG_TRY(in.ReadInt32(result, 0, true));
  TAG_TRY(in.ReadStringMap(attributes, 1, true));
  TAG_TRY(in.ReadBytes(body, 2));
  return in.ReadString(text, 3, false);
}

// ---------------------------------------------------------------- AttributeMap

int AttributeMap::WriteTo(TagStream& out) const {
  // The count is written as an Int32, so a larger map cannot be encoded and is refused before
  // anything is written.
  if (entries.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) return kTagBadArgument;
  // The layout is a map head at tag 0, then the entry count, then each key as a string at tag 0
  // and each value as a byte list at tag 1. ReadFrom below reads the same layout.
  TAG_TRY(out.WriteHead(TagType::kMap, 0));
  TAG_TRY(out.WriteInt32(static_cast<int32_t>(entries.size()), 0));
  for (const auto& [key, value] : entries) {
    TAG_TRY(out.WriteString(key, 0));
    TAG_TRY(out.WriteBytes(value, 1));
  }
  return kTagOk;
}

int AttributeMap::ReadFrom(TagStream& in) {
  // Cleared first, so a failure partway through leaves only the entries read so far, and an absent
  // map leaves none.
  entries.clear();
  TagHead head;
  // The map is optional: when tag 0 is missing, the block decodes as empty and the call succeeds.
  const int found = in.ReadFieldHead(0, false, head);
  if (found == kTagAbsent) return kTagOk;
  TAG_TRY(found);
  if (head.type != static_cast<uint8_t>(TagType::kMap)) {
    return in.Fail("read 'map' type mismatch, tag: %d, get type: %d.", 0, head.type);
  }
  int32_t count = 0;
  TAG_TRY(in.ReadInt32(count, 0, true));
  if (count < 0) return in.Fail("invalid map, tag: %d, size: %d", 0, count);
  // Each entry takes at least four bytes (two heads, a length, a count).
  if (4 * uint64_t(count) > in.remaining()) return in.Fail("buffer overflow when peekBuf, over %u.", in.buffer().length());
  // Unlike TagStream::ReadStringMap, this decodes keys and values to their plain bytes instead of
  // keeping them as encoded fields.
  for (int32_t i = 0; i < count; ++i) {
    std::string key, value;
    TAG_TRY(in.ReadString(key, 0, true));
    TAG_TRY(in.ReadBytes(value, 1));
    entries.emplace_back(std::move(key), std::move(value));
  }
  return kTagOk;
}

// ---------------------------------------------------------------- ResponseEnvelope

int ResponseEnvelope::WriteTo(TagStream& out) const {
  // The fields are encoded into their own stream first, because the length prefix must come before
  // them and counts them plus its own four bytes. For 30 bytes of fields the prefix is 00 00 00 22
  // (34).
  TagStream fields;
  TAG_TRY(fields.WriteShort(field1, 1));
  TAG_TRY(fields.WriteChar(field2, 2));
  TAG_TRY(fields.WriteInt32(field3, 3));
  TAG_TRY(fields.WriteInt32(field4, 4));
  TAG_TRY(fields.WriteString(field5, 5));
  TAG_TRY(fields.WriteString(field6, 6));
  TAG_TRY(fields.WriteBytes(attribute_block, 7));
  TAG_TRY(fields.WriteInt32(field8, 8));
  TAG_TRY(fields.WriteStringMap(field9, 9));
  TAG_TRY(fields.WriteStringMap(field10, 10));
  const uint64_t total = uint64_t{fields.buffer().length()} + 4;
  // A total above 32 bits cannot be written in the prefix, so it is refused.
  if (total > std::numeric_limits<uint32_t>::max()) return kTagBadArgument;
  const uint8_t length[4] = {static_cast<uint8_t>(total >> 24), static_cast<uint8_t>(total >> 16),
                             static_cast<uint8_t>(total >> 8), static_cast<uint8_t>(total)};
  TAG_TRY(out.AppendRaw(std::string_view(reinterpret_cast<const char*>(length), 4)));
  return out.AppendRaw(fields.buffer().view());
}

int ResponseEnvelope::ReadFrom(TagStream& in) {
  // The length sits in front of the fields, outside the tag/type encoding.
  if (in.position() != 0) return kTagBadArgument;
  // Parsing works on a view of the whole buffer, so this method never advances `in` itself.
  std::string_view all = in.buffer().view();
  if (all.size() < 4) return in.Fail("buffer overflow when peekBuf, over %u.", in.buffer().length());
  // Big-endian: the bytes 00 00 01 00 give 256.
  declared_length = uint32_t(uint8_t(all[0])) << 24 | uint32_t(uint8_t(all[1])) << 16 |
                    uint32_t(uint8_t(all[2])) << 8 | uint32_t(uint8_t(all[3]));
  TagStream fields(all.substr(4));
  // The reads sit in a lambda so that TAG_TRY's early return leaves only the lambda. The error
  // text from `fields` can then be copied into `in` afterwards.
  int rc = [&] {
    TAG_TRY(fields.ReadShort(field1, 1, true));
    TAG_TRY(fields.ReadChar(field2, 2));
    TAG_TRY(fields.ReadInt32(field3, 3, false));
    TAG_TRY(fields.ReadInt32(field4, 4, true));
    TAG_TRY(fields.ReadString(field5, 5, true));
    TAG_TRY(fields.ReadString(field6, 6, true));
    TAG_TRY(fields.ReadBytes(attribute_block, 7));
    TAG_TRY(fields.ReadInt32(field8, 8, false));
    TAG_TRY(fields.ReadStringMap(field9, 9, false));
    return fields.ReadStringMap(field10, 10, false);
  }();
  // Only a malformed result carries an error message worth copying; other codes pass through
  // unchanged.
  if (rc == kTagMalformed) in.Fail("%s", fields.error());
  return rc;
}

// ---------------------------------------------------------------- ResponsePackage

int ResponsePackage::WriteTo(TagStream& out) const {
  TAG_TRY(out.WriteInt32(result, 0));
  TAG_TRY(out.WriteString(text1, 1));
  TAG_TRY(out.WriteInt64(number, 2));
  return out.WriteString(text3, 3);
}

int ResponsePackage::ReadFrom(TagStream& in) {
  // All four fields are required (ReadInt64 has no optional form), so a reply missing any of them
  // fails to decode.
  TAG_TRY(in.ReadInt32(result, 0, true));
  TAG_TRY(in.ReadString(text1, 1, true));
  TAG_TRY(in.ReadInt64(number, 2));
  return in.ReadString(text3, 3, true);
}

// ---------------------------------------------------------------- operations

int64_t GetEventTimeParam(const EventParams& params, int64_t now_ms) {
  const auto it = params.find(kEventTimeParam);
  // With no event_time parameter, the event is stamped with the caller's current time.
  if (it == params.end()) return now_ms;
  std::string_view text = it->second;
  // Leading whitespace is skipped first (space, and the bytes from tab to CR), then one optional
  // sign is taken.
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  // Without at least one digit after that, the value is ignored, so "abc" or "-" fall back to
  // now_ms.
  if (i >= text.size() || text[i] < '0' || text[i] > '9') return now_ms;
  // Accumulate toward the negative side, which holds the one extra value.
  int64_t value = 0;
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // Parsing stops at the first non-digit, so "123ms" gives 123.
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const int digit = text[i] - '0';
    // Refuses any step that would go below INT64_MIN. Such an overflow returns now_ms, not a
    // clamped value.
    if (value < (kMin + digit) / 10) return now_ms;
    value = value * 10 - digit;
  }
  if (negative) return value;
  // INT64_MIN's magnitude has no positive counterpart. "9223372036854775808" accumulates to kMin
  // and falls back to now_ms, while the same digits after "-" return kMin.
  if (value == kMin) return now_ms;
  return -value;
}

// Each listed byte is replaced and every other byte passes through unchanged, so the output grows
// by at most two bytes per input byte.
std::string EscapeParamValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    switch (c) {
      case '\r':
      case '\n': out += ' '; break;
      case '&': out += "%26"; break;
      case '+': out += "%2B"; break;
      case '=': out += "%3D"; break;
      case '|': out += "%7C"; break;
      default: out += c; break;
    }
  }
  return out;
}

// Only these four fields are set; the others keep whatever the package already holds.
void SetRequestPackageDefaults(RequestPackage& package, std::string_view app_key) {
  package.version = 2;
  package.app_key = std::string(app_key);
  package.sdk_version = kSdkVersion;
  package.platform = kPlatform;
}

std::optional<RequestPackage> BuildRequestPackage(std::string_view event_code, const EventParams& params,
                                                  std::string_view app_key, int64_t now_ms) {
  EventRecord record;
  // The event code is cut at its first NUL, and so are the escaped parameter values below.
  record.event_code = std::string(UpToNul(event_code));
  record.event_time = GetEventTimeParam(params, now_ms);
  // std::map keeps the keys in ascending byte order.
  for (const auto& [key, value] : params) {
    // event_time, when present, is copied here as an ordinary parameter as well as setting the
    // record's event_time.
    const std::string escaped = EscapeParamValue(value);
    // StringMap::Add can refuse an entry, and one refusal drops the whole package.
    if (!record.params.Add(key, UpToNul(escaped))) return std::nullopt;
  }
  TagStream encoded;
  // WriteStruct wraps the record in structure heads. The events list needs them because WriteList
  // copies elements verbatim.
  if (encoded.WriteStruct(record) != kTagOk) return std::nullopt;
  RequestPackage package;
  SetRequestPackageDefaults(package, app_key);
  if (!package.events.Append(encoded.buffer().view())) return std::nullopt;
  return package;
}

std::optional<std::string> EncodeRequestPackage(const RequestPackage& package) {
  TagStream out;
  // WriteTo is called directly instead of WriteStruct, so no structure-begin or structure-end head
  // surrounds the fields.
  if (package.WriteTo(out) != kTagOk) return std::nullopt;
  return out.buffer().str();
}

SocketRequestPackage NewSocketRequestPackage(std::string body, std::string_view key_header) {
  SocketRequestPackage package;
  // These attributes go on the wire in the order listed here.
  const std::pair<std::string_view, std::string_view> attributes[] = {
      {"sdk_platform", "2"},  {"encr_type", "rsapost"},  {"version", "v2"},   {"cmd", "request_v2"},
      {"lum_key", key_header}, {"dov_version", "3.0"}, {"TYPE_COMPRESS", "2"},
  };
  for (const auto& [key, value] : attributes) package.attributes.Add(key, value);
  package.body = std::move(body);
  return package;
}

std::optional<ResponsePackage> DecodeResponseEnvelope(std::string_view plain) {
  ResponseEnvelope envelope;
  TagStream in(plain);
  // ReadFrom needs the stream at position 0, which a fresh stream over `plain` gives.
  if (envelope.ReadFrom(in) != kTagOk) return std::nullopt;
  AttributeMap attributes;
  // The attribute block is an encoded map of its own, so it is parsed in a separate stream.
  TagStream block(envelope.attribute_block);
  if (attributes.ReadFrom(block) != kTagOk) return std::nullopt;
  for (const auto& [key, value] : attributes.entries) {
    // Only the first "detail" entry is used. If it fails to decode, the whole reply is
    // undecodable, and later entries are never tried.
    if (key != kDetailAttribute) continue;
    ResponsePackage response;
    TagStream detail(value);
    if (detail.ReadStruct(response) != kTagOk) return std::nullopt;
    return response;
  }
  // Reached when no entry is named "detail", which includes an empty or absent attribute map.
  return std::nullopt;
}

}  // namespace tavrix
