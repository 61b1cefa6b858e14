#pragma once
// Protection of request and reply bodies: gzip (window bits 31), padding to whole 16-byte
// blocks, AES-128-CBC under the process's session key (the key's 16 ASCII bytes are also
// the IV), and the session key wrapped for the collector with its RSA public key.
// Portable (zlib and the standard library): the cipher calls are apart, in frame_cipher.h, so
// that tools/fuzz can build the decoding natively with a stand-in for them.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "report/protocol/frame_cipher.h"

namespace tavrix {

inline constexpr size_t kSessionKeyLength = 16;
inline constexpr size_t kKeyHeaderLength = 172;  // Base64 of a 1024-bit RSA block
// Bounds on what a reply may make us hold.
inline constexpr size_t kMaxInflatedReply = 1024 * 1024;

struct SessionKeyMaterial {
  std::string key_header;   // kKeyHeaderLength Base64 characters
  std::string session_key;  // kSessionKeyLength characters
};

// Base64 (standard alphabet, "=" padding).
std::string Base64Encode(std::string_view bytes);
// The session key text for 8 random bytes: 16 upper-case hex digits.
std::string FormatSessionKey(const unsigned char random[8]);
// Wraps `session_key` into material; none unless the header comes out at exactly 172 characters.
std::optional<SessionKeyMaterial> WrapSessionKey(std::string_view public_key_pem, std::string_view session_key);

// 1 on success, -1 on failure.
int GzipCompress(std::string_view in, std::string& out);
// 0 on success, -1 on a data, memory or dictionary error or when the output would pass
// `limit`. A stream that stops early gives what was inflated so far.
int GzipDecompress(std::string_view in, std::string& out, size_t limit = kMaxInflatedReply);

// Pads with n bytes of value n (1 to 16) up to the next multiple of 16.
std::string PadToBlocks(std::string_view bytes);

// gzip, pad, encrypt.
std::optional<std::string> CompressAndEncrypt(std::string_view encoded, std::string_view session_key);
// Decrypt (padding left in place), inflate. Empty or misaligned bodies are undecodable.
std::optional<std::string> DecryptAndInflate(std::string_view body, std::string_view session_key);

}  // namespace tavrix
