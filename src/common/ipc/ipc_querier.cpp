#include "ipc/ipc_querier.h"

#include <chrono>

#include "base/guid.h"
#include "base/system_helpers.h"
#include "ipc/ipc_context.h"
#include "ipc/ipc_send.h"
#include "ipc/shm_channel.h"
#include "log/logger.h"

namespace ipc {
namespace {

constexpr uint32_t kReceiveSliceMs = 1000;

}  // namespace

std::string MakeResponseChannelName() { return WideToUtf8(GetExeName()) + "-" + NewGuidString(); }

QueryResult IpcQuerier::QueryImpl(ClientType to, int32_t query_id, const Json& request, uint64_t timeout_ms,
                                  std::optional<bool> global) {
  IpcContext& context = IpcContext::Instance();
  auto packet = std::make_shared<IpcPacket>(context.own_type(), to, kQueryMsgId, MakeQueryEnvelope(query_id, request),
                                            false);
  packet->response_channel = MakeResponseChannelName();
  if (context.stopping()) return {QueryStatus::kStopping, nullptr};
  // Listening before the request leaves, so an immediate answer is not lost.
  ShmChannel channel(*packet->response_channel, packet->uac.value_or(true));
  channel.Connect(true);
  if (!SendPacket(packet, global)) return {QueryStatus::kNotSent, nullptr};
  // A steady clock, so a change of the system time neither ends nor stretches the wait.
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    ShmMessage message = channel.Recv(kReceiveSliceMs);
    if (context.stopping()) return {QueryStatus::kStopping, nullptr};
    if (message.empty()) {
      if (std::chrono::steady_clock::now() - start > std::chrono::milliseconds(timeout_ms)) {
        return {QueryStatus::kTimedOut, nullptr};
      }
      continue;
    }
    // Whoever can open the response channel can answer: the reply is measured as a packet is.
    try {
      return {QueryStatus::kAnswered, ParseBoundedJson(message.CopyText())};
    } catch (const std::exception& e) {
      LOG("ipc query {} reply refused ({} bytes): {}", query_id, message.size(), e.what());
      return {QueryStatus::kRefused, nullptr};
    }
  }
}

}  // namespace ipc
