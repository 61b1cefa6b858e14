/*
 * Routes each received packet that passes the filters: queries go to the responder registry, and
 * others go to the handler for their message id, each run as a job on the context's bounded pool.
 * The handler or responder is copied out under its registry's mutex, so the job keeps it after the
 * lookup.
 */
#include "ipc/ipc_msg_handler.h"

#include <windows.h>

#include "ipc/ipc_context.h"
#include "ipc/shm_channel.h"
#include "log/logger.h"

namespace ipc {

const char* FilterReason(const IpcPacket& packet, ClientType own_type, uint64_t own_pid) {
  if (packet.to != own_type) return "Target client not matched.";
  // A missing target pid is refused; 0 addresses any process of the target type, and any other
  // value must equal this process's id.
  if (!packet.to_process_id || (*packet.to_process_id != 0 && *packet.to_process_id != own_pid)) {
    return "Target pid not matched.";
  }
  // With an own pid of 1200, a packet from pid 1200 is skipped unless handle_self_ipc is true.
  if (packet.handle_self_ipc.value_or(false)) return nullptr;
  if (packet.from_process_id && *packet.from_process_id == own_pid) return "Skip self ipc message.";
  return nullptr;
}

bool Filtered(const IpcPacket& packet) {
  return FilterReason(packet, IpcContext::Instance().own_type(), ::GetCurrentProcessId()) != nullptr;
}

bool IpcMsgHandler::Register(int32_t msg_id, IpcMsgHandlerFn handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  return handlers_.emplace(msg_id, std::move(handler)).second;
}

bool IpcMsgHandler::Handles(int32_t msg_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  return handlers_.contains(msg_id);
}

void IpcMsgHandler::Dispatch(std::shared_ptr<IpcPacket> packet) {
  if (FilterReason(*packet, owner_.own_type(), ::GetCurrentProcessId()) != nullptr) return;
  // A non-empty response channel makes the packet a query whatever its msg_id; an empty one falls
  // through to the handler registry.
  if (packet->response_channel && !packet->response_channel->empty()) {
    owner_.query_responser()->OnQuery(std::move(packet));
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = handlers_.find(packet->msg_id);
  if (found == handlers_.end()) return;
  IpcMsgHandlerFn handler = found->second;
  IpcContext& owner = owner_;
  const int32_t msg_id = packet->msg_id;
  // stopping is read again when the job runs, so jobs queued before Uninit do nothing once it has
  // begun.
  if (!owner_.Post([handler, packet, &owner] {
        if (!owner.stopping()) handler(packet);
      })) {
    LOG("ipc message {} dropped: too many handlers pending", msg_id);
  }
}

bool IpcQueryResponser::Register(int32_t query_id, IpcQueryResponderFn responder) {
  std::lock_guard<std::mutex> lock(mutex_);
  return responders_.emplace(query_id, std::move(responder)).second;
}

void IpcQueryResponser::OnQuery(std::shared_ptr<IpcPacket> packet) {
  std::optional<QueryEnvelope> envelope = ParseQueryEnvelope(packet->data);
  // An unreadable envelope is dropped without an answer, like an unknown query id below.
  if (!envelope) return;
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = responders_.find(envelope->query_id);
  if (found == responders_.end()) return;  // the querier runs into its time-out
  IpcQueryResponderFn responder = found->second;
  const int32_t query_id = envelope->query_id;
  if (!owner_.Post([this, responder, packet, envelope = std::move(*envelope)] { Respond(responder, *packet, envelope); })) {
    LOG("ipc query {} dropped: too many handlers pending", query_id);
  }
}

// A packet without uac gets its answer in the Global namespace; the answer is the responder's JSON
// dumped with a trailing NUL, like packet wire text.
void IpcQueryResponser::Respond(const IpcQueryResponderFn& responder, const IpcPacket& packet,
                                const QueryEnvelope& envelope) {
  // The querier listens in the Global namespace when it runs elevated.
  ShmChannel channel(packet.response_channel.value_or(""), packet.uac.value_or(true));
  channel.Connect(false);
  if (owner_.stopping()) return;
  std::string text = responder(envelope.data).dump();
  text.push_back('\0');
  channel.Send(0, text.data(), text.size());
}

}  // namespace ipc
