/*
 * Picks one six-byte adapter address to identify the machine. ScanAdapters walks a NetworkSource's
 * adapter list, ranks each adapter by its registry Connection data and keeps the best Ethernet or
 * PPP one. GetPrimaryMacAddress falls back to NetBIOS adapter statuses, then to a fixed address,
 * so it always yields one. RealNetwork is the live source; any other NetworkSource can be passed
 * in its place.
 */
#include "report/utils/mac_address.h"

#include <windows.h>
#include <iphlpapi.h>
#include <nb30.h>

#include <algorithm>
#include <cstring>

#include "base/scoped_handle.h"

namespace VLMacID {
namespace {

bool IsZero(const MacAddress& address) {
  return std::all_of(address.begin(), address.end(), [](uint8_t b) { return b == 0; });
}

// A result of MAX_PATH or more means the buffer was too small. An empty result makes the caller
// skip loading, so the DLL is never looked up by bare name.
std::wstring SystemDllPath(const wchar_t* name) {
  wchar_t dir[MAX_PATH] = {};
  const UINT n = ::GetSystemDirectoryW(dir, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return std::wstring();
  return std::wstring(dir, n) + L"\\" + name;
}

class RealNetwork final : public NetworkSource {
 public:
  std::vector<AdapterEntry> Adapters() override {
    std::vector<AdapterEntry> list;
    const std::wstring path = SystemDllPath(L"iphlpapi.dll");
    const base::ScopedModule module(path.empty() ? nullptr : ::LoadLibraryW(path.c_str()));
    if (!module) return list;
    using Fn = DWORD(WINAPI*)(PIP_ADAPTER_INFO, PULONG);
    auto fn = reinterpret_cast<Fn>(reinterpret_cast<void*>(::GetProcAddress(module.get(), "GetAdaptersInfo")));
    std::vector<uint8_t> buffer(11264, 0);
    ULONG size = static_cast<ULONG>(buffer.size());
    if (fn && fn(reinterpret_cast<PIP_ADAPTER_INFO>(buffer.data()), &size) == ERROR_SUCCESS) {
      for (auto* info = reinterpret_cast<PIP_ADAPTER_INFO>(buffer.data()); info; info = info->Next) {
        AdapterEntry entry;
        entry.name = info->AdapterName;
        entry.type = info->Type;
        // At most six bytes are copied; a shorter address leaves the rest zero from AdapterEntry's
        // initialiser.
        std::memcpy(entry.address.data(), info->Address, std::min<size_t>(6, info->AddressLength));
        list.push_back(std::move(entry));
      }
    }
    return list;
  }

  std::optional<ConnectionInfo> Connection(const std::string& adapter_name) override {
    base::ScopedRegKey network;
    if (::RegOpenKeyExA(HKEY_LOCAL_MACHINE,
                        "System\\CurrentControlSet\\Control\\Network\\{4D36E972-E325-11CE-BFC1-08002BE10318}", 0,
                        KEY_READ, network.put()) != ERROR_SUCCESS) {
      return std::nullopt;
    }
    std::optional<ConnectionInfo> result;
    base::ScopedRegKey connection;
    const std::string sub = adapter_name + "\\Connection";
    if (::RegOpenKeyExA(network.get(), sub.c_str(), 0, KEY_READ, connection.put()) == ERROR_SUCCESS) {
      ConnectionInfo info;
      DWORD subtype = 0, size = sizeof(subtype);
      wchar_t pnp[260] = {};
      // One wchar_t is held back so the zeroed buffer stays NUL-terminated even when the value
      // fills it.
      DWORD pnp_size = sizeof(pnp) - sizeof(wchar_t);
      // Both values must be read; if either fails the result stays nullopt and the adapter ranks
      // 3.
      if (::RegQueryValueExW(connection.get(), L"MediaSubType", nullptr, nullptr, reinterpret_cast<BYTE*>(&subtype),
                             &size) == ERROR_SUCCESS &&
          ::RegQueryValueExW(connection.get(), L"PnpInstanceID", nullptr, nullptr, reinterpret_cast<BYTE*>(pnp),
                             &pnp_size) == ERROR_SUCCESS) {
        info.media_subtype = subtype;
        info.pnp_instance_id = pnp;
        result = info;
      }
    }
    return result;
  }

  std::vector<MacAddress> NetbiosStatuses() override {
    std::vector<MacAddress> statuses;
    LANA_ENUM lanas = {};
    NCB ncb = {};
    ncb.ncb_command = NCBENUM;
    ncb.ncb_buffer = reinterpret_cast<PUCHAR>(&lanas);
    ncb.ncb_length = sizeof(lanas);
    if (::Netbios(&ncb) != NRC_GOODRET) return statuses;
    // The reset's result is ignored; a failed status query skips only that adapter.
    for (int i = static_cast<int>(lanas.length) - 1; i >= 0; --i) {
      NCB reset = {};
      reset.ncb_command = NCBRESET;
      reset.ncb_lana_num = lanas.lana[i];
      ::Netbios(&reset);
      uint8_t status[600] = {};
      NCB astat = {};
      astat.ncb_command = NCBASTAT;
      astat.ncb_lana_num = lanas.lana[i];
      // The "*" name asks for the local adapter's own status, whose buffer begins with the
      // six-byte adapter address.
      std::memcpy(astat.ncb_callname, "*               ", NCBNAMSZ);
      astat.ncb_buffer = status;
      astat.ncb_length = sizeof(status);
      if (::Netbios(&astat) != NRC_GOODRET) continue;
      MacAddress address{};
      std::memcpy(address.data(), status, 6);
      statuses.push_back(address);
    }
    return statuses;
  }
};

}  // namespace

NetworkSource& RealNetworkSource() {
  // Built on first call and shared by every caller.
  static RealNetwork source;
  return source;
}

int AdapterRank(const std::optional<ConnectionInfo>& connection) {
  if (!connection) return 3;
  // The prefix test is case-sensitive: subtype 1 with "PCI\..." gives 0, subtype 1 with "USB\..."
  // gives 2, and subtype 2 gives 1.
  if (connection->media_subtype == 1) return connection->pnp_instance_id.rfind(L"PCI", 0) == 0 ? 0 : 2;
  if (connection->media_subtype == 2) return 1;
  return 3;
}

bool ScanAdapters(NetworkSource& source, MacAddress& address) {
  address = {};
  int best_rank = 3;
  for (const auto& adapter : source.Adapters()) {
    const int rank = AdapterRank(source.Connection(adapter.name));
    // The first nonzero address is taken whatever its type or rank. Later adapters replace it only
    // when typed 6 or 23 with a strictly lower rank. For example, wireless rank 3 then Ethernet
    // rank 0 gives the Ethernet address, and a second rank-0 Ethernet keeps the first.
    if (IsZero(address)) {
      address = adapter.address;
      best_rank = rank;
    } else if ((adapter.type == 6 || adapter.type == 23) && rank < best_rank) {
      address = adapter.address;
      best_rank = rank;
    }
  }
  return !IsZero(address);
}

bool GetPrimaryMacAddress(NetworkSource& source, MacAddress& address) {
  if (ScanAdapters(source, address)) return true;
  // The first nonzero NetBIOS status wins, in the source's order.
  for (const auto& status : source.NetbiosStatuses()) {
    if (!IsZero(status)) {
      address = status;
      return true;
    }
  }
  // Reached only when neither source gave a nonzero address, so callers never see all zeros.
  address = {0x1A, 0x2B, 0x3C, 0x4D, 0x5E, 0x6F};
  return true;
}

std::string FormatMacHex(const MacAddress& address) { return LowerHex(address.data(), address.size()); }

// The high nibble comes first, so 0x3C gives "3c"; a count of zero gives an empty string.
std::string LowerHex(const uint8_t* bytes, size_t count) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < count; ++i) {
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 15];
  }
  return text;
}

}  // namespace VLMacID
