#pragma once
// The app-status record the store's processes and the installer exchange (message 50003 in,
// 80001 out) and keep in the install-state table. The percentage, the lengths and the speed
// travel as texts.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace data {

struct ProgressInfo {
  float percent = 0;  // fraction of the whole, 0 to 1
  uint64_t completed_length = 0;
  uint64_t total_length = 0;
  uint64_t download_speed = 0;

  bool operator==(const ProgressInfo&) const = default;
};

struct AppletReportInfo {
  std::optional<std::string> from_source;
  std::optional<std::string> zqgamead_id;
  std::optional<std::string> zqgamead_pos_id;
  std::optional<std::string> zqgamead_scene_id;
  std::optional<std::string> zqgamead_card_id;
  std::optional<int32_t> is_zqgamead;
  std::optional<std::string> appname;

  bool operator==(const AppletReportInfo&) const = default;
};

struct InstallerAppInstallState {
  std::string pkgname;
  std::string actualPkgname;
  std::string percent;
  std::string status;
  std::string completedLength;
  std::string totalLength;
  std::string downloadSpeed;
  bool engineProgress = false;
  std::optional<std::string> engine_name;
  std::optional<int32_t> gameType = 0;
  std::optional<bool> installing_market = false;
  std::optional<uint64_t> last_modify_utc_ms;
  std::optional<std::string> source;
  std::optional<int32_t> code;
  std::optional<int32_t> notify_source;
  std::optional<std::string> recommend_id;
  std::optional<ProgressInfo> progress_info;
  std::optional<bool> first_launch;
  std::optional<AppletReportInfo> applet_report_info;
  std::optional<std::string> from_source;
  std::optional<std::vector<std::string>> listening_source;

  bool operator==(const InstallerAppInstallState&) const = default;
};

// The eight required members always, each optional member only when present; keys ascending.
nlohmann::json AppInstallStateToJson(const InstallerAppInstallState& state);

// Strict reading: a required key missing, or any key with the wrong JSON type (a boolean is
// not a number, a fractional number is not an integer) or a number outside its member's range,
// throws nlohmann::json::exception. Members absent from the text are absent in the record.
InstallerAppInstallState AppInstallStateFromJson(const nlohmann::json& value);

// The same strict readers for the other messages' members.
namespace json_read {
const nlohmann::json& Required(const nlohmann::json& object, const char* key);
// Null when the key is absent.
const nlohmann::json* Optional(const nlohmann::json& object, const char* key);
std::string String(const nlohmann::json& value, const char* key);
bool Boolean(const nlohmann::json& value, const char* key);
int32_t Int32(const nlohmann::json& value, const char* key);
uint64_t Uint64(const nlohmann::json& value, const char* key);
}  // namespace json_read

}  // namespace data
