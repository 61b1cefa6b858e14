#pragma once
// The bytes on the collector's socket: a 2-byte big-endian total length (payload + 4), the
// socket package's fields, then CR LF. Replies use the same layout. Portable.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "report/protocol/frame_protection.h"
#include "report/protocol/packages.h"

namespace tavrix {

// The 2-byte length field cannot describe a frame of this size or more.
inline constexpr size_t kMaxFrameLength = 65535;
// Replies are read up to this many bytes; a longer one is treated as a failed upload.
inline constexpr size_t kMaxReplyLength = 64 * 1024;

// Frozen: what a frame build came to.
enum class FrameBuildStatus : int {
  kBuilt = 0,
  kNoEventCode = 1,  // empty event code
  kEncodeFailed = 2,
  kProtectFailed = 3,
  kTooLarge = 4,     // the frame would reach 64 KiB
  kNoSessionKey = 5, // no session key could be made or wrapped: nothing may be sent yet
};

// Frame around the encoded fields of `package`; none when it would not fit the length field.
std::optional<std::string> FrameSocketRequest(const SocketRequestPackage& package);

// Builds the whole frame for one event: request package, protection, socket package, frame.
FrameBuildStatus BuildRequestFrame(std::string_view event_code, const EventParams& params, std::string_view app_key,
                                   const SessionKeyMaterial& key, int64_t now_ms, std::string& frame);

// The socket response between the 2-byte length and the trailing 2 bytes. Fields read before
// a decoding error stay; `complete` tells whether every field decoded.
struct ParsedSocketResponse {
  SocketResponsePackage package;
  bool complete = false;
};
ParsedSocketResponse ParseSocketResponse(std::string_view reply);

// Frozen: the collector's judgement of one upload, from its reply.
enum class ReplyVerdict : int {
  kAccepted = 0,
  kRefused = 1,             // result -1 in the response package
  kEmptyAsAccepted = 2,     // the collector closed without a word
  kUndecodableAsAccepted = 3,
};
inline bool IsAccepted(ReplyVerdict verdict) { return verdict != ReplyVerdict::kRefused; }

// Judges a reply protected with `session_key`.
ReplyVerdict JudgeReply(std::string_view reply, std::string_view session_key);
// The response package of a reply, when it can be decoded.
std::optional<ResponsePackage> DecodeResponsePackage(std::string_view protected_body, std::string_view session_key);

}  // namespace tavrix
