/*
 * Caches a component list per OEM channel id in the OTable.db key-value table and marks OEM
 * channels in a registry counter. OemTable adds typed access on top of ConfigTable: rows are keyed
 * by the channel id and hold the list as JSON. Each read parses the JSON under a bound and then
 * checks every component name before handing the list out. AddOemCounter works apart from the
 * table: it ORs one channel's bit into an "OemCounter" qword under HKEY_LOCAL_MACHINE, at most
 * once per OemChannelBitSet object.
 */
#include "portable/sqlite/oem_table.h"

#include <windows.h>

#include <fmt/format.h>

#include <filesystem>

#include "base/bounded_json.h"
#include "base/registry.h"
#include "data/component_name.h"
#include "log/logger.h"
#include "product/multi_inst.h"

namespace oem {

namespace {

// One flags object, made on first call, handed to every OemTable this file constructs.
config_table::ConfigTable::OperationFlags& OemDbFlags() {
  static config_table::ConfigTable::OperationFlags flags;
  return flags;
}

}  // namespace

OemTable::OemTable() : ConfigTable(GetDbPath(), OemDbFlags()) {}

std::wstring OemTable::GetDbPath() { return (std::filesystem::path(GetDatabaseFolder()) / L"OTable.db").wstring(); }

std::string OemTable::ClientUpdateInfoKey(uint64_t channel_id) {
  return fmt::format("oem.channel.client_update_info.{}", channel_id);
}

std::optional<data::ClientUpdateInfo> OemTable::GetClientUpdateInfo(uint64_t channel_id) {
  const auto row = Get(ClientUpdateInfoKey(channel_id));
  if (!row) return std::nullopt;
  data::ClientUpdateInfo info;
  try {
    // Any parse or conversion error, including input past the parser's bound, ends here as an
    // empty result rather than an exception.
    info = base::ParseBoundedJson(row->value).get<data::ClientUpdateInfo>();
  } catch (const std::exception& e) {
    LOG("cached component list of channel {} unreadable: {}", channel_id, e.what());
    return std::nullopt;
  }
  // The names become folders under the install folder: a tampered file must not reach out.
  for (const auto& component : info.components) {
    if (!data::IsSafeComponentName(component.name)) {
      LOG("cached component list of channel {} refused, component name: {}", channel_id, component.name);
      return std::nullopt;
    }
  }
  return info;
}

void OemTable::SetClientUpdateInfo(uint64_t channel_id, const data::ClientUpdateInfo& info) {
  const nlohmann::json json = info;
  // Stored as the compact JSON text that GetClientUpdateInfo parses back.
  Set({ClientUpdateInfoKey(channel_id), json.dump(), false, std::string()});
}

// Each name owns a distinct power-of-two bit, so several channels can be recorded in one counter.
OemChannelBitSet::OemChannelBitSet() : bits{{"cvn", 1}, {"zelk", 2}, {"brakov", 4}, {"wubbogame", 8}} {}

OemChannelBitSet& OemChannelBits() {
  static OemChannelBitSet channel_bits;
  return channel_bits;
}

void AddOemCounter(OemChannelBitSet& channel_bits, const std::string& channel_name) {
  // Marked done before the name is looked up: a first call with an unknown name still uses up the
  // object, and every later call returns at once.
  if (channel_bits.done) return;
  channel_bits.done = true;
  const auto it = channel_bits.bits.find(channel_name);
  if (it == channel_bits.bits.end()) return;
  const std::wstring key =
      channel_bits.counter_key.empty() ? MultiInst::GetInstance().GetRegKey(0) : channel_bits.counter_key;
  const uint64_t counter = RegGetQword(HKEY_LOCAL_MACHINE, key, L"OemCounter", 0);
  // Writes only when the bit is new: with counter 5 (bits 1 and 4) and channel bit 2, it stores 7;
  // with counter 7 it writes nothing.
  if (counter & it->second) return;
  RegSetQword(HKEY_LOCAL_MACHINE, key, L"OemCounter", counter | it->second);
}

}  // namespace oem
