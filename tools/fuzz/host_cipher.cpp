// The fuzz build's stand-in for the cipher calls, which the installer makes through the system's
// crypto (frame_cipher.cpp) and which a native Linux build cannot link. Not a cipher: each byte is
// XORed with the key's byte at its place. It keeps the real calls' contract (16-byte key, whole
// blocks, output as long as the input, decryption undoing encryption), which is all the decoders
// rely on, and it lets raw fuzzed replies reach the inflater and the codec behind the "cipher",
// which real AES would keep them from. Never linked into the installer.
#include <optional>
#include <string>
#include <string_view>

#include "report/protocol/frame_cipher.h"
#include "report/protocol/frame_protection.h"

namespace tavrix {

namespace {

std::optional<std::string> Mask(std::string_view session_key, std::string_view blocks) {
  if (session_key.size() != kSessionKeyLength || blocks.size() % 16 != 0) return std::nullopt;
  std::string out(blocks);
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>(out[i] ^ session_key[i % kSessionKeyLength]);
  return out;
}

}  // namespace

// The targets never wrap a session key: the call fails, as it does for a key it cannot import.
std::string RsaEncryptToBase64(std::string_view, std::string_view) { return {}; }

std::optional<std::string> Aes128CbcEncrypt(std::string_view session_key, std::string_view blocks) {
  return Mask(session_key, blocks);
}

std::optional<std::string> Aes128CbcDecrypt(std::string_view session_key, std::string_view blocks) {
  return Mask(session_key, blocks);
}

}  // namespace tavrix
