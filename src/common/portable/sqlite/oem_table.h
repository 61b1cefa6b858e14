#pragma once
// Records of OEM (partner-channel) installs: a cached component list per channel id in
// OTable.db, and the registry counter with one bit per channel name.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "data/client_update_info.h"
#include "portable/sqlite/config_table.h"

namespace oem {

class OemTable : public config_table::ConfigTable {
 public:
  OemTable();

  static std::wstring GetDbPath();
  static std::string ClientUpdateInfoKey(uint64_t channel_id);

  // None when nothing is cached, the row is not a valid list, or a component name in it is
  // not one plain path component.
  std::optional<data::ClientUpdateInfo> GetClientUpdateInfo(uint64_t channel_id);
  void SetClientUpdateInfo(uint64_t channel_id, const data::ClientUpdateInfo& info);
};

class OemChannelBitSet {
 public:
  OemChannelBitSet();

  std::map<std::string, uint64_t> bits;
  bool done = false;
  // Key (under HKEY_LOCAL_MACHINE) holding "OemCounter"; empty means the product key.
  std::wstring counter_key;
};

OemChannelBitSet& OemChannelBits();

// Sets the channel's bit in "OemCounter"; only the first call on the object does anything.
void AddOemCounter(OemChannelBitSet& channel_bits, const std::string& channel_name);

}  // namespace oem
