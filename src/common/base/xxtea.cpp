/*
 * Encrypts a byte buffer with XXTEA and carries the ciphertext as Base64. XxteaEncrypt packs the
 * bytes little-endian into words, adds a word holding the byte length, and runs Encode with the
 * key from PrepareKey. XxteaDecrypt undoes this and accepts the length word only when it fits the
 * data words. The two wrappers chain the cipher and Base64 and return an empty string on any
 * failure.
 */
#include "base/xxtea.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

// A character's index in this string is its 6-bit value, both for the encoder and for Base64Value.
const std::string kBase64Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

namespace {

constexpr uint32_t kDelta = 0x9E3779B9u;

using Key = std::array<uint32_t, 4>;

// The first 16 bytes of the key text; everything from the first NUL on counts as zero.
Key PrepareKey(std::string_view text) {
  unsigned char bytes[16] = {};
  for (size_t i = 0; i < 16 && i < text.size() && text[i] != '\0'; ++i) bytes[i] = static_cast<unsigned char>(text[i]);
  Key key{};
  // Little-endian packing: byte 5 of the key lands in bits 8–15 of key[1].
  for (size_t i = 0; i < 16; ++i) key[i / 4] |= static_cast<uint32_t>(bytes[i]) << (8 * (i % 4));
  return key;
}

std::vector<uint32_t> ToWords(const void* data, size_t length, size_t count) {
  std::vector<uint32_t> words(count, 0);
  const auto* bytes = static_cast<const unsigned char*>(data);
  // Bytes past `length` stay zero. For 5 bytes with count 3, word 1 holds one byte and word 2 is
  // left free for the length.
  for (size_t i = 0; i < length; ++i) words[i / 4] |= static_cast<uint32_t>(bytes[i]) << (8 * (i % 4));
  return words;
}

std::string ToBytes(const std::vector<uint32_t>& words, size_t length) {
  std::string bytes(length, '\0');
  for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<char>((words[i / 4] >> (8 * (i % 4))) & 0xFF);
  return bytes;
}

uint32_t Mix(uint32_t sum, uint32_t y, uint32_t z, size_t p, uint32_t e, const Key& k) {
  return (((z >> 5) ^ (y << 2)) + ((y >> 3) ^ (z << 4))) ^ ((sum ^ y) + (k[(p & 3) ^ e] ^ z));
}

void Encode(std::vector<uint32_t>& v, const Key& k) {
  const size_t n = v.size();
  // Fewer words get more rounds: n=2 gives 32 rounds, n=14 gives 9. Both callers pass n of at
  // least 2, so `n - 1` never wraps.
  uint32_t rounds = 6 + 52 / static_cast<uint32_t>(n);
  uint32_t sum = 0;
  // z starts as the last word, so the first word is mixed with its neighbour across the wrap.
  uint32_t z = v[n - 1];
  uint32_t y = 0;
  do {
    sum += kDelta;
    const uint32_t e = (sum >> 2) & 3;
    size_t p = 0;
    for (; p < n - 1; ++p) {
      y = v[p + 1];
      z = v[p] += Mix(sum, y, z, p, e, k);
    }
    y = v[0];
    z = v[n - 1] += Mix(sum, y, z, p, e, k);
  } while (--rounds);
}

void Decode(std::vector<uint32_t>& v, const Key& k) {
  const size_t n = v.size();
  uint32_t rounds = 6 + 52 / static_cast<uint32_t>(n);
  // sum starts where Encode's ended (rounds times kDelta, modulo 2^32) and falls each round, so
  // the rounds run in reverse.
  uint32_t sum = rounds * kDelta;
  uint32_t y = v[0];
  uint32_t z = 0;
  do {
    const uint32_t e = (sum >> 2) & 3;
    size_t p = n - 1;
    for (; p > 0; --p) {
      z = v[p - 1];
      y = v[p] -= Mix(sum, y, z, p, e, k);
    }
    z = v[n - 1];
    // p is 0 here, the same index Encode used for that word's key pick.
    y = v[0] -= Mix(sum, y, z, p, e, k);
    sum -= kDelta;
  } while (--rounds);
}

int Base64Value(char c) {
  const auto pos = kBase64Alphabet.find(c);
  // Text outside the alphabet is not rejected here; the cipher's length check catches it.
  return pos == std::string::npos ? 0 : static_cast<int>(pos);
}

}  // namespace

std::optional<std::string> XxteaEncrypt(const void* data, size_t length, std::string_view key) {
  if (length == 0 || length > 0xFFFFFFF0u) return std::nullopt;
  // For example, 5 bytes give count 3: two data words plus the length word, so 12 bytes come out.
  const size_t count = (length + 3) / 4 + 1;
  auto words = ToWords(data, length, count);
  words[count - 1] = static_cast<uint32_t>(length);
  Encode(words, PrepareKey(key));
  return ToBytes(words, count * 4);
}

std::optional<std::string> XxteaDecrypt(const void* data, size_t length, std::string_view key) {
  if (length == 0) return std::nullopt;
  // A length that is not a multiple of 4 rounds up, and the last partial word is padded with
  // zeros.
  const size_t count = (length + 3) / 4;
  // One word holds no room for both data and the length word.
  if (count < 2) return std::nullopt;
  auto words = ToWords(data, length, count);
  Decode(words, PrepareKey(key));
  const uint64_t stored = words[count - 1];
  const uint64_t room = 4 * static_cast<uint64_t>(count - 1);
  // The stored length must lie in room-3..room. With count 3, room is 8 and only 5 to 8 pass. A
  // wrong key or damaged data usually leaves a length outside that range.
  if (stored + 3 < room || stored > room) return std::nullopt;
  return ToBytes(words, static_cast<size_t>(stored));
}

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += kBase64Alphabet[(v >> 18) & 63];
    out += kBase64Alphabet[(v >> 12) & 63];
    out += kBase64Alphabet[(v >> 6) & 63];
    out += kBase64Alphabet[v & 63];
  }
  const size_t rest = bytes.size() - i;
  // A single leftover byte needs two characters, and "==" fills the group. For example, "M"
  // encodes as "TQ==".
  if (rest == 1) {
    const uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    out += kBase64Alphabet[(v >> 18) & 63];
    out += kBase64Alphabet[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    const uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += kBase64Alphabet[(v >> 18) & 63];
    out += kBase64Alphabet[(v >> 12) & 63];
    out += kBase64Alphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::string Base64Decode(std::string_view text) {
  const auto nul = text.find('\0');
  if (nul != std::string_view::npos) text = text.substr(0, nul);
  if (text.empty() || text.size() % 4 != 0) return {};
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    // The first two characters give 12 bits, and their top 8 make the first byte.
    const uint32_t v = (Base64Value(text[i]) << 18) | (Base64Value(text[i + 1]) << 12);
    out += static_cast<char>((v >> 16) & 0xFF);
    // A "=" in the third or fourth place ends the group early.
    if (text[i + 2] == '=') continue;
    const uint32_t v2 = v | (Base64Value(text[i + 2]) << 6);
    out += static_cast<char>((v2 >> 8) & 0xFF);
    if (text[i + 3] == '=') continue;
    // The fourth character's six bits complete the third byte.
    out += static_cast<char>((v2 | Base64Value(text[i + 3])) & 0xFF);
  }
  return out;
}

std::string XxteaEncryptToBase64(std::string_view key, std::string_view plaintext) {
  const auto cipher = XxteaEncrypt(plaintext.data(), plaintext.size(), key);
  return cipher ? Base64Encode(*cipher) : std::string();
}

std::string XxteaDecryptFromBase64(std::string_view key, std::string_view text) {
  const std::string bytes = Base64Decode(text);
  // An empty decode counts as failure before any decryption is tried.
  if (bytes.empty()) return {};
  const auto plain = XxteaDecrypt(bytes.data(), bytes.size(), key);
  return plain ? *plain : std::string();
}
