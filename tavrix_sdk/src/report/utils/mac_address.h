#pragma once
// The network address that identifies the machine: the best-ranked adapter, else the first
// NetBIOS adapter status, else a fixed address.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace VLMacID {

using MacAddress = std::array<uint8_t, 6>;

struct AdapterEntry {
  std::string name;  // the adapter's GUID text
  uint32_t type = 0;  // MIB interface type: 6 Ethernet, 23 PPP, 71 wireless ...
  MacAddress address{};
};

struct ConnectionInfo {
  uint32_t media_subtype = 0;
  std::wstring pnp_instance_id;
};

// The adapter list, the network-class registry and NetBIOS behind a seam.
class NetworkSource {
 public:
  virtual ~NetworkSource() = default;
  // GetAdaptersInfo's list in its order; empty when it does not fit 11,264 bytes.
  virtual std::vector<AdapterEntry> Adapters() = 0;
  // "MediaSubType" and "PnpInstanceID" of the adapter's Connection key; nothing when a step fails.
  virtual std::optional<ConnectionInfo> Connection(const std::string& adapter_name) = 0;
  // The first six bytes of each NetBIOS adapter status, asked from the last adapter to the first.
  virtual std::vector<MacAddress> NetbiosStatuses() = 0;
};

NetworkSource& RealNetworkSource();

// 0 wired PCI, 1 subtype 2, 2 other subtype 1, 3 anything else.
int AdapterRank(const std::optional<ConnectionInfo>& connection);
bool ScanAdapters(NetworkSource& source, MacAddress& address);
// Always true; the fixed 1a2b3c4d5e6f when nothing answers.
bool GetPrimaryMacAddress(NetworkSource& source, MacAddress& address);
std::string FormatMacHex(const MacAddress& address);
// `count` bytes as lower-case hex digits, the form every identifier here is written in.
std::string LowerHex(const uint8_t* bytes, size_t count);

}  // namespace VLMacID
