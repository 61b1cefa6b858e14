#pragma once
// Traffic counts per (sender type, target type, message id), added at shutdown to the totals
// of earlier runs kept in the current user's product key.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

#include "ipc/client_type.h"
#include "ipc/ipc_packet.h"

namespace ipc {

struct IpcStatKey {
  ClientType from = ClientType::kUnknown;
  ClientType to = ClientType::kUnknown;
  int32_t msg_id = 0;
  bool operator==(const IpcStatKey&) const = default;
};

struct IpcStatKeyHash {
  size_t operator()(const IpcStatKey& key) const {
    const uint64_t a = static_cast<uint32_t>(key.from), b = static_cast<uint32_t>(key.to);
    return std::hash<uint64_t>()((a << 32 | b) ^ (static_cast<uint64_t>(static_cast<uint32_t>(key.msg_id)) * 0x9E3779B97F4A7C15ull));
  }
};

struct IpcSendStat {
  uint64_t total = 0;
  uint64_t success = 0;
};

struct IpcRecvStat {
  uint64_t total = 0;
  uint64_t avg_cost = 0;  // microseconds; stored as a signed number
};

using IpcSendStats = std::unordered_map<IpcStatKey, IpcSendStat, IpcStatKeyHash>;
using IpcRecvStats = std::unordered_map<IpcStatKey, IpcRecvStat, IpcStatKeyHash>;

// Where traffic a peer makes up is counted: a packet whose sender, target or message id this
// endpoint does not know (any process of the user may send any numbers), and what a stored
// value holds beyond kMaxStoredStatKeys. Stored as any other key, so readers of the value
// need nothing new; no known packet has message id 0.
inline constexpr IpcStatKey kOtherStatKey{ClientType::kUnknown, ClientType::kUnknown, 0};
// Keys read back from a stored value; the rest is added to kOtherStatKey. Far above what one
// endpoint's known traffic makes (some dozens of keys), and the value stays well within
// RegGetString's bound.
inline constexpr size_t kMaxStoredStatKeys = 1024;

inline constexpr wchar_t kSendStatsValue[] = L"ipc_send_analysis";
inline constexpr wchar_t kRecvStatsValue[] = L"ipc_recv_analysis";

class IpcQualityMonitor {
 public:
  // Key path under HKEY_CURRENT_USER; empty = the product key.
  explicit IpcQualityMonitor(std::wstring key = L"");

  // Both may be called from any thread.
  void CountSend(const IpcStatKey& key, bool success);
  // Under the packet's own key when `known` (the endpoint knows its sender, target and
  // message id), else under kOtherStatKey.
  void CountRecv(const IpcPacket& packet, uint64_t now_us, bool known);

  // Read the stored value (which is then deleted); anything unreadable gives an empty map.
  // At most kMaxStoredStatKeys keys and kOtherStatKey.
  IpcSendStats LoadSendStats();
  IpcRecvStats LoadRecvStats();
  void SaveSendStats();
  void SaveRecvStats();

  IpcSendStats SendStats() const;
  IpcRecvStats RecvStats() const;

  // The text stored for each map (compact, keys ascending, entries in map order).
  static std::string SendStatsToText(const IpcSendStats& stats);
  static std::string RecvStatsToText(const IpcRecvStats& stats);
  static IpcSendStats SendStatsFromText(const std::string& text);
  static IpcRecvStats RecvStatsFromText(const std::string& text);
  // Weighted mean of the current and the stored average; never divides by a zero total.
  static IpcRecvStat MergeRecv(const IpcRecvStat& current, const IpcRecvStat& stored);

 private:
  std::wstring Key() const;
  std::string LoadText(const wchar_t* value);

  std::wstring key_;
  mutable std::mutex send_lock_;
  IpcSendStats send_;
  mutable std::mutex recv_lock_;
  IpcRecvStats recv_;
};

}  // namespace ipc
