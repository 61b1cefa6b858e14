/*
 * Serializes the installer state record and sends it over IPC to the SDK's client type, first in
 * the Global namespace and then in the Local one. The packet is built once and the same shared
 * packet goes to both sends. A record that cannot be serialized sends nothing and leaves both
 * flags false.
 */
#include "tool/installer_state.h"

#include <memory>

#include "ipc/ipc_packet.h"
#include "ipc/ipc_send.h"
#include "log/logger.h"
#include "tool/store_product.h"

nlohmann::json InstallerStateToJson(const InstallerState& record) {
  nlohmann::json value = nlohmann::json::object();
  value["state"] = record.state;
  value["product_id"] = record.product_id;
  if (record.hwnd) value["hwnd"] = *record.hwnd;
  return value;
}

namespace {

// The message for the host; the host parses its data a second time: it is the record's text,
// not the record. Throws nlohmann::json::exception for a text that is not UTF-8.
std::shared_ptr<ipc::IpcPacket> InstallerStatePacket(const InstallerState& record) {
  // dump() makes the data a JSON string holding the record's text, e.g. the string
  // {"product_id":"p","state":"start_install"} rather than that object.
  const nlohmann::json data = InstallerStateToJson(record).dump();
  return std::make_shared<ipc::IpcPacket>(
      ipc::MakeIpcPacket(ipc::ClientType::kPccvnSdk, store_product::kInstallerStateMessage, data, true));
}

}  // namespace

InstallerStateSent SendInstallerState(const std::string& state, const std::string& product_id,
                                      std::optional<int32_t> hwnd) {
  LOG("send state:{}", state);
  InstallerStateSent sent;
  std::shared_ptr<ipc::IpcPacket> packet;
  try {
    packet = InstallerStatePacket({state, product_id, hwnd});
  } catch (const nlohmann::json::exception& e) {
    LOG("installer state not built: {}", e.what());
    // Both flags stay false; neither namespace is tried.
    return sent;
  }
  sent.global = ipc::SendPacket(packet, true);
  if (!sent.global) LOG("send ipc to pccvnsdk failed. is uac mode:true");
  // Local is tried even when Global succeeded, and each outcome is recorded on its own.
  sent.local = ipc::SendPacket(packet, false);
  if (!sent.local) LOG("send ipc to pccvnsdk uac failed.is uac mode:false");
  return sent;
}

InstallerStateSent SendCancelInstall(const std::string& product_id) {
  InstallerStateSent sent;
  std::shared_ptr<ipc::IpcPacket> packet;
  try {
    packet = InstallerStatePacket({kStateCancelInstall, product_id, std::nullopt});
  } catch (const nlohmann::json::exception&) {
    return sent;
  }
  sent.global = ipc::SendPacket(packet, true);
  sent.local = ipc::SendPacket(packet, false);
  return sent;
}
