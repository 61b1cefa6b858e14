/*
 * Builds the installer's state as a compact JSON text and sends it, as message
 * kInstallerStateMsgId to the SDK's client type, once on each of two send paths.
 */
#include "wrapper/installer_state_message.h"

#include <memory>

#include "ipc/ipc_send.h"

ipc::Json MakeInstallerStateData(const std::string& state, const std::string& product_id) {
  // Keys in ascending order; the host parses the string a second time.
  const ipc::Json record = {{"product_id", product_id}, {"state", state}};
  // The indent of -1 gives the most compact text, and invalid UTF-8 in either id is replaced
  // instead of raising.
  return record.dump(-1, ' ', false, ipc::Json::error_handler_t::replace);
}

void SendInstallerStateMessage(const std::string& state, const std::string& product_id) {
  auto packet = std::make_shared<ipc::IpcPacket>(ipc::MakeIpcPacket(
      ipc::ClientType::kPccvnSdk, kInstallerStateMsgId, MakeInstallerStateData(state, product_id), true));
  // The one packet is sent twice, first with true and then with false, and neither result is
  // checked.
  ipc::SendPacket(packet, true);
  ipc::SendPacket(packet, false);
}
