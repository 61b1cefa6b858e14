#pragma once
// The cipher calls of frame protection, on the system's crypto (frame_cipher.cpp). Kept apart
// from the portable rest so that the native fuzz build (tools/fuzz) can link a stand-in.

#include <optional>
#include <string>
#include <string_view>

namespace tavrix {

// `text` encrypted with the PEM public key (PKCS #1 v1.5) in Base64; empty on any failure.
std::string RsaEncryptToBase64(std::string_view public_key_pem, std::string_view text);
// AES-128-CBC with key = IV = the 16 key characters; no padding of its own. None on failure
// or when the input is not whole blocks.
std::optional<std::string> Aes128CbcEncrypt(std::string_view session_key, std::string_view blocks);
std::optional<std::string> Aes128CbcDecrypt(std::string_view session_key, std::string_view blocks);

}  // namespace tavrix
