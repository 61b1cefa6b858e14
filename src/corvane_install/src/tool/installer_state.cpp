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

InstallerStateSent SendInstallerState(const std::string& state, const std::string& product_id,
                                      std::optional<int32_t> hwnd) {
  LOG("send state:{}", state);
  InstallerStateSent sent;
  std::shared_ptr<ipc::IpcPacket> packet;
  try {
    // The host parses the data a second time: it is the record's text, not the record.
    const nlohmann::json data = InstallerStateToJson({state, product_id, hwnd}).dump();
    packet = std::make_shared<ipc::IpcPacket>(
        ipc::MakeIpcPacket(ipc::ClientType::kPccvnSdk, store_product::kInstallerStateMessage, data, true));
  } catch (const nlohmann::json::exception& e) {
    LOG("installer state not built: {}", e.what());
    return sent;
  }
  sent.global = ipc::SendPacket(packet, true);
  if (!sent.global) LOG("send ipc to pccvnsdk failed. is uac mode:true");
  sent.local = ipc::SendPacket(packet, false);
  if (!sent.local) LOG("send ipc to pccvnsdk uac failed.is uac mode:false");
  return sent;
}
