#pragma once
// Dispatch of received packets: the receive filters, the handler registry per message id and
// the responder registry per query id.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "ipc/ipc_packet.h"

namespace ipc {

class IpcContext;

using IpcMsgHandlerFn = std::function<bool(std::shared_ptr<IpcPacket>)>;
using IpcQueryResponderFn = std::function<Json(const Json&)>;

// Why a packet is dropped, or null when it passes: target type, target process, own sends.
const char* FilterReason(const IpcPacket& packet, ClientType own_type, uint64_t own_pid);
// The filters against the process's endpoint; true = dropped.
bool Filtered(const IpcPacket& packet);

class IpcQueryResponser {
 public:
  explicit IpcQueryResponser(IpcContext& owner) : owner_(owner) {}
  // False, keeping the existing entry, when the id already has a responder.
  bool Register(int32_t query_id, IpcQueryResponderFn responder);
  void OnQuery(std::shared_ptr<IpcPacket> packet);
  // Writes the responder's answer, as bare JSON text with its NUL, to the response channel.
  void Respond(const IpcQueryResponderFn& responder, const IpcPacket& packet, const QueryEnvelope& envelope);

 private:
  IpcContext& owner_;
  std::mutex mutex_;
  std::map<int32_t, IpcQueryResponderFn> responders_;
};

class IpcMsgHandler {
 public:
  explicit IpcMsgHandler(IpcContext& owner) : owner_(owner) {}
  // False, keeping the existing entry, when the id already has a handler.
  bool Register(int32_t msg_id, IpcMsgHandlerFn handler);
  // True when the id has a handler.
  bool Handles(int32_t msg_id);
  void Dispatch(std::shared_ptr<IpcPacket> packet);

 private:
  IpcContext& owner_;
  std::mutex mutex_;
  std::map<int32_t, IpcMsgHandlerFn> handlers_;
};

}  // namespace ipc
