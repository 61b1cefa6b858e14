#pragma once
// XXTEA over 32-bit little-endian words with a trailing length word, and its Base64 form,
// which keeps identifiers shared with the product's other programs unreadable at rest.
// Keys are supplied by the caller at run time (the device id); none is kept here.

#include <optional>
#include <string>
#include <string_view>

// The standard alphabet, also used by the telemetry layer's own encoder.
extern const std::string kBase64Alphabet;

// Ciphertext of 4 * (ceil(L / 4) + 1) bytes; nothing for empty input.
std::optional<std::string> XxteaEncrypt(const void* data, size_t length, std::string_view key);
// Plaintext of the stored length; nothing when the length word does not fit.
std::optional<std::string> XxteaDecrypt(const void* data, size_t length, std::string_view key);

std::string Base64Encode(std::string_view bytes);
// Empty when the text (up to its first NUL) is empty or not a multiple of 4 long.
std::string Base64Decode(std::string_view text);

std::string XxteaEncryptToBase64(std::string_view key, std::string_view plaintext);
std::string XxteaDecryptFromBase64(std::string_view key, std::string_view text);
