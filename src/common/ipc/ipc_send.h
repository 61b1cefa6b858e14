#pragma once
// One-way packets to another process's channel, and the liveness test of watched types.

#include <memory>
#include <optional>

#include "ipc/ipc_packet.h"

namespace ipc {

// `global`: present = that namespace; absent = Global unless the target is a watched type
// without a Global liveness mutex, then Local. Never waits (a full queue is forced).
// True when the whole text went out.
bool SendPacket(const std::shared_ptr<IpcPacket>& packet, std::optional<bool> global = std::nullopt);

}  // namespace ipc

// True for a watched type whose liveness mutex exists in that namespace, and for every other type.
bool IsIpcPeerAlive(ipc::ClientType type, bool global);
