#pragma once
// Largest message the channel sends or accepts. Lengths arrive from other processes;
// installer traffic is small, so anything beyond a few MB is a broken or hostile peer.

#include <cstdint>

namespace ipc {

inline constexpr uint64_t kMaxMessageSize = 4ull * 1024 * 1024;

}  // namespace ipc
