#pragma once
// The bytes the peer program and the channel tests send, and the digest both print,
// so either side can tell a message crossed intact.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace ipc_peer {

inline std::vector<uint8_t> Pattern(size_t size, uint32_t seq) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 131 + seq * 17 + (i >> 8) * 7);
  return bytes;
}

inline std::string Digest(const uint8_t* data, size_t size) {
  uint64_t hash = 1469598103934665603ull;
  for (size_t i = 0; i < size; ++i) hash = (hash ^ data[i]) * 1099511628211ull;
  char text[17];
  std::snprintf(text, sizeof(text), "%016llx", static_cast<unsigned long long>(hash));
  return text;
}

// One line per received message: "recv <size> <digest>".
inline std::string RecvLine(const uint8_t* data, size_t size) {
  return "recv " + std::to_string(size) + " " + Digest(data, size);
}

}  // namespace ipc_peer
