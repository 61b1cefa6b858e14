#include "ipc/ipc_send.h"

#include <windows.h>

#include "base/scoped_handle.h"

#include "ipc/ipc_context.h"
#include "ipc/shm_channel.h"
#include "ipc/shm_diag.h"

bool IsIpcPeerAlive(ipc::ClientType type, bool global) {
  if (!ipc::IsWatchedClientType(type)) return true;
  // The name is all that is asked about: a mutex whose descriptor keeps this process out still
  // shows its peer alive.
  const base::ScopedHandle mutex(::OpenMutexA(SYNCHRONIZE, FALSE, ipc::MakeIpcInitedMutexName(type, global).c_str()));
  return mutex.valid() || ::GetLastError() == ERROR_ACCESS_DENIED;
}

namespace ipc {

bool SendPacket(const std::shared_ptr<IpcPacket>& packet, std::optional<bool> global) {
  const std::string& name = ClientTypeName(packet->to);
  if (name == kUnknownClientName) return false;
  IpcContext& context = IpcContext::Instance();
  if (context.stopping()) return false;
  // Without a namespace, a peer found alive in Global was already checked there.
  const bool in_global = global ? *global : IsIpcPeerAlive(packet->to, true);
  if ((global || !in_global) && !IsIpcPeerAlive(packet->to, in_global)) return false;
  packet->send_time_us = NowMicroseconds();
  const std::string text = PacketWireText(*packet);  // throws for texts that are not UTF-8
  bool sent = false;
  // Most sends go to a peer that is not running (the SDK of a store that is not open); making
  // the channel's objects only to find no receiver cost more than the rest of the send.
  if (ShmChannel::QueueExists(name, in_global)) {
    ShmChannel channel(name, in_global);
    channel.Connect(false);
    sent = channel.Send(0, text.data(), text.size());
  } else {
    ShmDiag(DiagStream::kStderr, "%s", kNoReceiverDiag);
  }
  if (const auto monitor = context.quality_monitor()) {
    monitor->CountSend(IpcStatKey{packet->from, packet->to, packet->msg_id}, sent);
  }
  return sent;
}

}  // namespace ipc
