#pragma once
// The SSID of the Wi-Fi network the machine is connected to, through the WLAN service.
// Every platform object lives in an owner, so a caller can never leak the handle, the
// interface list or the attributes buffer.

#include <windows.h>
#include <wlanapi.h>

#include <functional>
#include <memory>
#include <string>

#include "base/seam.h"

namespace wifi {

// The WLAN calls the probe makes; tests put fakes in their place.
struct WlanApi {
  std::function<DWORD(DWORD version, DWORD* negotiated, HANDLE* client)> open;
  std::function<DWORD(HANDLE client)> close;
  std::function<DWORD(HANDLE client, WLAN_INTERFACE_INFO_LIST** list)> enum_interfaces;
  std::function<DWORD(HANDLE client, const GUID* id, WLAN_INTF_OPCODE opcode, DWORD* size, void** data)> query;
  std::function<void(void* memory)> free_memory;

  static WlanApi Platform();
};
base::Seam<WlanApi>& WlanApiSeam();

struct WlanMemoryDeleter {
  WlanApi api;
  void operator()(void* memory) const {
    if (memory && api.free_memory) api.free_memory(memory);
  }
};

class ScopedWlanClient {
 public:
  ScopedWlanClient() = default;
  ScopedWlanClient(WlanApi api, HANDLE handle) : api_(std::move(api)), handle_(handle) {}
  ~ScopedWlanClient() {
    if (handle_ && api_.close) api_.close(handle_);
  }
  ScopedWlanClient(ScopedWlanClient&& other) noexcept
      : api_(std::move(other.api_)), handle_(std::exchange(other.handle_, nullptr)) {}
  ScopedWlanClient(const ScopedWlanClient&) = delete;
  ScopedWlanClient& operator=(const ScopedWlanClient&) = delete;
  ScopedWlanClient& operator=(ScopedWlanClient&&) = delete;
  HANDLE get() const { return handle_; }

 private:
  WlanApi api_;
  HANDLE handle_ = nullptr;
};

// The SSID with the objects that produced it; they are released when the result goes.
struct WifiSsidResult {
  std::string ssid;
  ScopedWlanClient client;
  std::unique_ptr<WLAN_INTERFACE_INFO_LIST, WlanMemoryDeleter> interfaces;
  std::unique_ptr<WLAN_CONNECTION_ATTRIBUTES, WlanMemoryDeleter> attributes;
};

// Longest SSID the standard allows, in bytes.
inline constexpr size_t kMaxSsidBytes = 32;

WifiSsidResult WifiSsid();
// SSID bytes as UTF-8: at most 32 of them, invalid sequences replaced.
std::string SsidText(const unsigned char* bytes, size_t length);

}  // namespace wifi

// UTF-8 SSID of the last connected interface whose query succeeded, or "".
std::string GetWifiSsid();
