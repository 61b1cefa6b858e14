/*
 * Counts IPC traffic per sender, target and message id in two maps, each behind its own mutex, and
 * converts them to and from a JSON array of [key, counters] pairs kept in registry values under
 * the current user. CountSend and CountRecv update the live maps from any thread. A save first
 * loads the stored value, which deletes it, then folds it into the live map under the lock and
 * writes the merged text back. Malformed stored text reads back as an empty map.
 */
#include "ipc/ipc_statistics.h"

#include <windows.h>

#include <unordered_set>

#include "base/bounded_json.h"
#include "base/registry.h"
#include "base/system_helpers.h"
#include "product/multi_inst.h"

namespace ipc {
namespace {

uint64_t AnyNumber(const Json& value) {
  if (value.is_number_float()) return static_cast<uint64_t>(static_cast<int64_t>(value.get<double>()));
  if (value.is_number_unsigned()) return value.get<uint64_t>();
  if (value.is_number_integer()) return static_cast<uint64_t>(value.get<int64_t>());
  throw PacketError("not a number");
}

// A missing field throws from at(); each value is narrowed to 32 bits before it becomes a client
// type or message id.
IpcStatKey KeyFromJson(const Json& json) {
  return IpcStatKey{static_cast<ClientType>(static_cast<int32_t>(AnyNumber(json.at("from")))),
                    static_cast<ClientType>(static_cast<int32_t>(AnyNumber(json.at("to")))),
                    static_cast<int32_t>(AnyNumber(json.at("msg_id")))};
}

Json KeyToJson(const IpcStatKey& key) {
  return Json{{"from", static_cast<int32_t>(key.from)}, {"msg_id", key.msg_id}, {"to", static_cast<int32_t>(key.to)}};
}

void AddSend(IpcSendStat& current, const IpcSendStat& stored) {
  current.total += stored.total;
  current.success += stored.success;
}

void AddRecv(IpcRecvStat& current, const IpcRecvStat& stored) {
  current = IpcQualityMonitor::MergeRecv(current, stored);
}

// Each element: [key object, counter object]; each key counts once, a later duplicate is
// ignored wherever it stands. Keys past kMaxStoredStatKeys are added to kOtherStatKey (`add`
// folds stored counters into current ones), and so is a stored kOtherStatKey, whatever its place:
// the overflow may have made that key before the stored one is met.
template <typename Map, typename ReadCounters, typename Add>
Map FromText(const std::string& text, ReadCounters read, Add add) {
  Map map;
  std::unordered_set<IpcStatKey, IpcStatKeyHash> seen;  // within the text's bound
  try {
    const Json json = base::ParseBoundedJson(text);
    if (!json.is_array()) return {};
    for (const Json& element : json) {
      // One malformed element discards the whole text, not just that element.
      if (!element.is_array() || element.size() < 2) return {};
      const IpcStatKey key = KeyFromJson(element.at(0));
      // Counters are read before the duplicate check, so a duplicate key with bad counters still
      // fails the whole text.
      auto counters = read(element.at(1));
      if (!seen.insert(key).second) continue;
      // The cap counts real keys only. With 1024 already kept, a 1025th distinct key goes into
      // kOtherStatKey, as any stored kOtherStatKey does.
      if (key != kOtherStatKey && map.size() - map.count(kOtherStatKey) < kMaxStoredStatKeys) {
        map.emplace(key, counters);
      } else {
        add(map[kOtherStatKey], counters);
      }
    }
  } catch (const std::exception&) {
    return {};
  }
  return map;
}

}  // namespace

IpcQualityMonitor::IpcQualityMonitor(std::wstring key) : key_(std::move(key)) {}

std::wstring IpcQualityMonitor::Key() const { return key_.empty() ? MultiInst::GetInstance().GetRegKey(0) : key_; }

void IpcQualityMonitor::CountSend(const IpcStatKey& key, bool success) {
  std::lock_guard<std::mutex> lock(send_lock_);
  IpcSendStat& stat = send_[key];
  ++stat.total;
  if (success) ++stat.success;
}

void IpcQualityMonitor::CountRecv(const IpcPacket& packet, uint64_t now_us, bool known) {
  // A packet without a send time counts with a cost of 0; the cost is worked out before the lock
  // is taken.
  const uint64_t cost = packet.send_time_us ? now_us - *packet.send_time_us : 0;  // wraps when clocks disagree
  std::lock_guard<std::mutex> lock(recv_lock_);
  IpcRecvStat& stat = recv_[known ? IpcStatKey{packet.from, packet.to, packet.msg_id} : kOtherStatKey];
  const uint64_t t = stat.total;
  // Running mean in whole microseconds: 3 earlier packets averaging 10 and a new cost of 30 give
  // (3*10+30)/4 = 15.
  stat.avg_cost = (t * stat.avg_cost + cost) / (t + 1);
  stat.total = t + 1;
}

IpcSendStats IpcQualityMonitor::SendStats() const {
  std::lock_guard<std::mutex> lock(send_lock_);
  return send_;
}

IpcRecvStats IpcQualityMonitor::RecvStats() const {
  std::lock_guard<std::mutex> lock(recv_lock_);
  return recv_;
}

std::string IpcQualityMonitor::SendStatsToText(const IpcSendStats& stats) {
  Json array = Json::array();
  for (const auto& [key, stat] : stats) {
    array.push_back(Json::array({KeyToJson(key), Json{{"success", stat.success}, {"total", stat.total}}}));
  }
  return array.dump();
}

std::string IpcQualityMonitor::RecvStatsToText(const IpcRecvStats& stats) {
  Json array = Json::array();
  for (const auto& [key, stat] : stats) {
    array.push_back(Json::array(
        {KeyToJson(key), Json{{"avg_cost", static_cast<int64_t>(stat.avg_cost)}, {"total", stat.total}}}));
  }
  return array.dump();
}

IpcSendStats IpcQualityMonitor::SendStatsFromText(const std::string& text) {
  return FromText<IpcSendStats>(
      text,
      [](const Json& counters) {
        return IpcSendStat{AnyNumber(counters.at("total")), AnyNumber(counters.at("success"))};
      },
      AddSend);
}

IpcRecvStats IpcQualityMonitor::RecvStatsFromText(const std::string& text) {
  return FromText<IpcRecvStats>(
      text,
      [](const Json& counters) {
        return IpcRecvStat{AnyNumber(counters.at("total")), AnyNumber(counters.at("avg_cost"))};
      },
      AddRecv);
}

IpcRecvStat IpcQualityMonitor::MergeRecv(const IpcRecvStat& current, const IpcRecvStat& stored) {
  const uint64_t s = stored.total;
  const uint64_t n = s + current.total;
  // Both totals zero: there is no traffic to weigh, so the stored average is kept as it was.
  if (n == 0) return IpcRecvStat{0, stored.avg_cost};
  // Weights each average by its total: current {2, 10} and stored {6, 30} give a total of 8 and an
  // average of (2*10+6*30)/8 = 25.
  return IpcRecvStat{n, ((n - s) * current.avg_cost + s * stored.avg_cost) / n};
}

std::string IpcQualityMonitor::LoadText(const wchar_t* value) {
  const std::wstring key = Key();
  // The fallback text is not JSON, so a missing value loads as an empty map.
  const std::wstring text = RegGetString(HKEY_CURRENT_USER, key, value, L"DEFAULT_VALUE");
  // Loading consumes the value; only a following save writes totals there again.
  RegDeleteValues(key, {value});
  return WideToUtf8(text);
}

IpcSendStats IpcQualityMonitor::LoadSendStats() { return SendStatsFromText(LoadText(kSendStatsValue)); }
IpcRecvStats IpcQualityMonitor::LoadRecvStats() { return RecvStatsFromText(LoadText(kRecvStatsValue)); }

void IpcQualityMonitor::SaveSendStats() {
  // The registry is read and written outside the lock. The stored counts are folded into the live
  // map, which from then on also holds earlier runs' totals.
  const IpcSendStats stored = LoadSendStats();
  std::string text;
  {
    std::lock_guard<std::mutex> lock(send_lock_);
    for (const auto& [key, stat] : stored) AddSend(send_[key], stat);
    text = SendStatsToText(send_);
  }
  RegSetString(HKEY_CURRENT_USER, Key(), kSendStatsValue, Utf8ToWide(text));
}

void IpcQualityMonitor::SaveRecvStats() {
  const IpcRecvStats stored = LoadRecvStats();
  std::string text;
  {
    std::lock_guard<std::mutex> lock(recv_lock_);
    for (const auto& [key, stat] : stored) AddRecv(recv_[key], stat);
    text = RecvStatsToText(recv_);
  }
  RegSetString(HKEY_CURRENT_USER, Key(), kRecvStatsValue, Utf8ToWide(text));
}

}  // namespace ipc
