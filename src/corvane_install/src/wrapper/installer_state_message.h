#pragma once
// The installer's state for a host program that embeds the store's SDK: message 80005 to the
// SDK's client type, the record's compact JSON text wrapped in a JSON string.

#include <string>

#include "ipc/ipc_packet.h"

inline constexpr int32_t kInstallerStateMsgId = 80005;

// {"product_id":..,"state":..} (no window handle) as text inside a JSON string.
ipc::Json MakeInstallerStateData(const std::string& state, const std::string& product_id);
// Sends it on the Global namespace, then on the Local one; failures are not reported.
void SendInstallerStateMessage(const std::string& state, const std::string& product_id);
