/*
 * Builds and reads the byte frames exchanged with the collector. BuildRequestFrame checks the
 * event code and session key material, builds and encodes the request package, compresses and
 * encrypts it with the session key, wraps the result with the key header in a socket package, and
 * frames it with a length prefix and CR LF. On the reply side, ParseSocketResponse strips the
 * frame bytes, DecodeResponsePackage deciphers and inflates the body, and JudgeReply reduces the
 * outcome to a verdict in which only an explicit refusal counts against the upload.
 */
#include "report/protocol/frame.h"

namespace tavrix {

std::optional<std::string> FrameSocketRequest(const SocketRequestPackage& package) {
  TagStream fields;
  if (package.WriteTo(fields) != kTagOk) return std::nullopt;
  // The total counts the two length bytes and the CR LF, e.g. 300 bytes of fields give 304,
  // written as 0x01 then 0x30.
  const uint64_t total = uint64_t{fields.buffer().length()} + 4;
  // Larger totals cannot be written into the two length bytes.
  if (total > kMaxFrameLength) return std::nullopt;
  std::string frame;
  frame.reserve(static_cast<size_t>(total));
  frame += static_cast<char>(total >> 8);
  frame += static_cast<char>(total & 0xFF);
  frame += fields.buffer().view();
  frame += "\r\n";
  return frame;
}

FrameBuildStatus BuildRequestFrame(std::string_view event_code, const EventParams& params, std::string_view app_key,
                                   const SessionKeyMaterial& key, int64_t now_ms, std::string& frame) {
  if (event_code.empty()) return FrameBuildStatus::kNoEventCode;
  // Both parts of the key material must have their exact lengths before anything is encoded, so no
  // frame is built while the key is unusable.
  if (key.key_header.size() != kKeyHeaderLength || key.session_key.size() != kSessionKeyLength) {
    return FrameBuildStatus::kNoSessionKey;
  }
  auto package = BuildRequestPackage(event_code, params, app_key, now_ms);
  if (!package) return FrameBuildStatus::kEncodeFailed;
  auto encoded = EncodeRequestPackage(*package);
  if (!encoded) return FrameBuildStatus::kEncodeFailed;
  auto body = CompressAndEncrypt(*encoded, key.session_key);
  if (!body) return FrameBuildStatus::kProtectFailed;
  // Any framing failure is returned as kTooLarge.
  auto framed = FrameSocketRequest(NewSocketRequestPackage(std::move(*body), key.key_header));
  if (!framed) return FrameBuildStatus::kTooLarge;
  // The output is assigned only on success; on every other status it keeps what it held.
  frame = std::move(*framed);
  return FrameBuildStatus::kBuilt;
}

ParsedSocketResponse ParseSocketResponse(std::string_view reply) {
  ParsedSocketResponse parsed;
  // A reply under 4 bytes leaves the package default and complete false.
  if (reply.size() < 4) return parsed;
  // Drops the 2 leading length bytes and the 2 trailing bytes without checking the length field,
  // e.g. a 10-byte reply leaves 6 bytes of fields.
  TagStream in(reply.substr(2, reply.size() - 4));
  parsed.complete = parsed.package.ReadFrom(in) == kTagOk;
  return parsed;
}

std::optional<ResponsePackage> DecodeResponsePackage(std::string_view protected_body, std::string_view session_key) {
  auto plain = DecryptAndInflate(protected_body, session_key);
  if (!plain) return std::nullopt;
  return DecodeResponseEnvelope(*plain);
}

ReplyVerdict JudgeReply(std::string_view reply, std::string_view session_key) {
  // An empty reply, and below one that cannot be decoded, both count as accepted; only a decoded
  // result equal to kCollectorRefused is refused.
  if (reply.empty()) return ReplyVerdict::kEmptyAsAccepted;
  const ParsedSocketResponse parsed = ParseSocketResponse(reply);
  const auto response = DecodeResponsePackage(parsed.package.body, session_key);
  if (!response) return ReplyVerdict::kUndecodableAsAccepted;
  return response->result == kCollectorRefused ? ReplyVerdict::kRefused : ReplyVerdict::kAccepted;
}

}  // namespace tavrix
