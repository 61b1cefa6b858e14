/*
 * Asks the WLAN service, through a replaceable table of calls, for the SSID of a connected
 * interface. WifiSsid opens a client, lists the interfaces and queries each connected one's
 * current connection. Each platform object is moved into the returned result as soon as it exists,
 * so it is released when the result is destroyed. GetWifiSsid keeps only the text.
 */
#include "wifi_helper.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include "base/utf8.h"
#include "log/logger.h"

namespace wifi {

WlanApi WlanApi::Platform() {
  WlanApi api;
  api.open = [](DWORD version, DWORD* negotiated, HANDLE* client) {
    return ::WlanOpenHandle(version, nullptr, negotiated, client);
  };
  api.close = [](HANDLE client) { return ::WlanCloseHandle(client, nullptr); };
  api.enum_interfaces = [](HANDLE client, WLAN_INTERFACE_INFO_LIST** list) {
    return ::WlanEnumInterfaces(client, nullptr, list);
  };
  api.query = [](HANDLE client, const GUID* id, WLAN_INTF_OPCODE opcode, DWORD* size, void** data) {
    return ::WlanQueryInterface(client, id, opcode, nullptr, size, data, nullptr);
  };
  api.free_memory = [](void* memory) { ::WlanFreeMemory(memory); };
  return api;
}

// Built on first use, so tests can put fakes in before WifiSsid runs.
base::Seam<WlanApi>& WlanApiSeam() {
  static base::Seam<WlanApi> seam(WlanApi::Platform());
  return seam;
}

// The length is capped before conversion: a length of 40 reads only the first 32 bytes.
std::string SsidText(const unsigned char* bytes, size_t length) {
  const size_t count = std::min(length, kMaxSsidBytes);
  return ToValidUtf8(std::string_view(reinterpret_cast<const char*>(bytes), count));
}

WifiSsidResult WifiSsid() {
  static std::atomic<bool> open_failure_logged{false};
  // A copy, so a fake swapped in later does not change a probe already running.
  const WlanApi api = WlanApiSeam().Get();
  DWORD negotiated = 0;
  HANDLE client = nullptr;
  const DWORD opened = api.open(2, &negotiated, &client);
  if (opened != ERROR_SUCCESS) {
    // Machines without a WLAN service answer this on every event: one line is enough.
    if (!open_failure_logged.exchange(true)) LOG("WlanOpenHandle failed with error: {}", opened);
    return {};
  }
  // The client is owned from here on, so every later return closes it.
  WifiSsidResult result{{}, ScopedWlanClient(api, client), {nullptr, WlanMemoryDeleter{api}},
                        {nullptr, WlanMemoryDeleter{api}}};

  WLAN_INTERFACE_INFO_LIST* list = nullptr;
  const DWORD listed = api.enum_interfaces(client, &list);
  result.interfaces = {list, WlanMemoryDeleter{api}};
  if (listed != ERROR_SUCCESS) {
    LOG("WlanEnumInterfaces failed with error: {}", listed);
    return result;
  }
  // A successful call that gives no list leaves the SSID empty.
  if (!list) return result;

  for (DWORD i = 0; i < list->dwNumberOfItems; ++i) {
    const WLAN_INTERFACE_INFO& info = list->InterfaceInfo[i];
    if (info.isState != wlan_interface_state_connected) continue;
    // The previous interface's buffer goes before the next query.
    result.attributes.reset();
    DWORD size = 0;
    void* data = nullptr;
    const DWORD queried = api.query(client, &info.InterfaceGuid, wlan_intf_opcode_current_connection, &size, &data);
    result.attributes = {static_cast<WLAN_CONNECTION_ATTRIBUTES*>(data), WlanMemoryDeleter{api}};
    // The buffer is owned before this check, so a failed or short answer is still freed; a size
    // below the structure skips reading the SSID.
    if (queried != ERROR_SUCCESS || !data || size < sizeof(WLAN_CONNECTION_ATTRIBUTES)) {
      LOG("WlanQueryInterface failed with error: {}", queried);
      continue;
    }
    const DOT11_SSID& ssid = result.attributes->wlanAssociationAttributes.dot11Ssid;
    // Each later connected interface overwrites this, so with two connected the second one's SSID
    // wins.
    result.ssid = SsidText(ssid.ucSSID, ssid.uSSIDLength);
  }
  return result;
}

}  // namespace wifi

// The client and both buffers are released when this returns; the string is moved out first.
std::string GetWifiSsid() {
  wifi::WifiSsidResult result = wifi::WifiSsid();
  return std::move(result.ssid);
}
