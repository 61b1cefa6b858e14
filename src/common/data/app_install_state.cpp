/*
 * Reads and writes the installer's app-status record as JSON, using a set of strict readers that
 * other messages reuse. Each reader checks the JSON kind before converting and throws nlohmann's
 * type_error or out_of_range with the key name. A record is therefore either read whole or not at
 * all. Optional members pass through ReadOptional on the way in and WriteOptional on the way out,
 * which together keep an absent key absent in both directions. The nested progress and applet
 * objects use snake_case keys beside the camelCase top level, and each is read by its own function
 * passed in as a reader.
 */
#include "data/app_install_state.h"

#include <cmath>
#include <limits>

namespace data {

using nlohmann::json;

namespace json_read {

// AppInstallStateFromJson passes the whole record here, so its first Required call is what rejects
// a record that is not an object. A missing key throws out_of_range 403.
const json& Required(const json& object, const char* key) {
  if (!object.is_object()) throw json::type_error::create(302, "type must be object", &object);
  const auto it = object.find(key);
  if (it == object.end()) throw json::out_of_range::create(403, std::string("key '") + key + "' not found", &object);
  return *it;
}

// The pointer refers into object and stays valid only while object lives unchanged; ReadOptional
// uses it at once.
const json* Optional(const json& object, const char* key) {
  if (!object.is_object()) throw json::type_error::create(302, "type must be object", &object);
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::string String(const json& value, const char* key) {
  if (!value.is_string()) throw json::type_error::create(302, std::string(key) + " must be a string", &value);
  return value.get<std::string>();
}

bool Boolean(const json& value, const char* key) {
  if (!value.is_boolean()) throw json::type_error::create(302, std::string(key) + " must be a boolean", &value);
  return value.get<bool>();
}

// Only integer JSON numbers pass, so 2.0 is a type_error. Unsigned values are checked against the
// upper bound alone, and signed ones against both bounds. For example, 4294967295 or -2147483649
// throws 406.
int32_t Int32(const json& value, const char* key) {
  if (!value.is_number_integer()) throw json::type_error::create(302, std::string(key) + " must be an integer", &value);
  if (value.is_number_unsigned()) {
    if (value.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
      throw json::out_of_range::create(406, std::string(key) + " out of range", &value);
    }
    return static_cast<int32_t>(value.get<uint64_t>());
  }
  const int64_t v = value.get<int64_t>();
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) {
    throw json::out_of_range::create(406, std::string(key) + " out of range", &value);
  }
  return static_cast<int32_t>(v);
}

// A signed JSON integer is accepted when it is zero or more and is then read as unsigned; -1
// throws 406.
uint64_t Uint64(const json& value, const char* key) {
  if (!value.is_number_integer()) throw json::type_error::create(302, std::string(key) + " must be an integer", &value);
  if (!value.is_number_unsigned() && value.get<int64_t>() < 0) {
    throw json::out_of_range::create(406, std::string(key) + " out of range", &value);
  }
  return value.get<uint64_t>();
}

}  // namespace json_read

namespace {

using namespace json_read;

// Read is called as read(value, key), which is why ProgressInfoFromJson takes an unused key. The
// reset on absence matters because gameType and installing_market default to 0 and false. Without
// it, an absent key would leave those defaults in place instead of an empty member. A key that is
// present with null still goes to read, which throws.
template <typename T, typename Read>
void ReadOptional(const json& object, const char* key, std::optional<T>& member, Read read) {
  if (const json* value = Optional(object, key)) {
    member = read(*value, key);
  } else {
    member.reset();
  }
}

// Requires an object with all four members. percent must lie between 0 and 1 inclusive; 1.5 or a
// non-finite value throws 406. The value is narrowed to float, and writing stores that float as a
// double, which reads back to the same float.
ProgressInfo ProgressInfoFromJson(const json& value, const char*) {
  ProgressInfo info;
  const json& percent = Required(value, "percent");
  if (!percent.is_number()) throw json::type_error::create(302, "percent must be a number", &percent);
  const double p = percent.get<double>();
  if (!std::isfinite(p) || p < 0 || p > 1) throw json::out_of_range::create(406, "percent out of range", &percent);
  info.percent = static_cast<float>(p);
  info.completed_length = Uint64(Required(value, "completed_length"), "completed_length");
  info.total_length = Uint64(Required(value, "total_length"), "total_length");
  info.download_speed = Uint64(Required(value, "download_speed"), "download_speed");
  return info;
}

// Every member is optional, so {} gives a present record with all members empty.
AppletReportInfo AppletReportInfoFromJson(const json& value, const char* key) {
  if (!value.is_object()) throw json::type_error::create(302, std::string(key) + " must be an object", &value);
  AppletReportInfo info;
  ReadOptional(value, "from_source", info.from_source, String);
  ReadOptional(value, "zqgamead_id", info.zqgamead_id, String);
  ReadOptional(value, "zqgamead_pos_id", info.zqgamead_pos_id, String);
  ReadOptional(value, "zqgamead_scene_id", info.zqgamead_scene_id, String);
  ReadOptional(value, "zqgamead_card_id", info.zqgamead_card_id, String);
  ReadOptional(value, "is_zqgamead", info.is_zqgamead, Int32);
  ReadOptional(value, "appname", info.appname, String);
  return info;
}

// An empty array gives an empty list that is still present, unlike an absent key. A single
// non-string item fails the whole list.
std::vector<std::string> StringArray(const json& value, const char* key) {
  if (!value.is_array()) throw json::type_error::create(302, std::string(key) + " must be an array", &value);
  std::vector<std::string> out;
  for (const json& item : value) out.push_back(String(item, key));
  return out;
}

// Absent members are left out rather than written as null, because the readers refuse null.
template <typename T>
void WriteOptional(json& j, const char* key, const std::optional<T>& member) {
  if (member) j[key] = *member;
}

}  // namespace

json AppInstallStateToJson(const InstallerAppInstallState& state) {
  // These eight are always written, even when the strings are empty, because the reader requires
  // each of them.
  json j = {{"pkgname", state.pkgname},
            {"actualPkgname", state.actualPkgname},
            {"percent", state.percent},
            {"status", state.status},
            {"completedLength", state.completedLength},
            {"totalLength", state.totalLength},
            {"downloadSpeed", state.downloadSpeed},
            {"engineProgress", state.engineProgress}};
  WriteOptional(j, "engine_name", state.engine_name);
  WriteOptional(j, "gameType", state.gameType);
  WriteOptional(j, "installing_market", state.installing_market);
  WriteOptional(j, "last_modify_utc_ms", state.last_modify_utc_ms);
  WriteOptional(j, "source", state.source);
  WriteOptional(j, "code", state.code);
  WriteOptional(j, "notify_source", state.notify_source);
  WriteOptional(j, "recommend_id", state.recommend_id);
  if (state.progress_info) {
    const ProgressInfo& p = *state.progress_info;
    j["progress_info"] = {{"percent", p.percent},
                          {"completed_length", p.completed_length},
                          {"total_length", p.total_length},
                          {"download_speed", p.download_speed}};
  }
  WriteOptional(j, "first_launch", state.first_launch);
  // The nested object is written even when every member is empty, as {}, so a present but empty
  // record reads back as present.
  if (state.applet_report_info) {
    const AppletReportInfo& a = *state.applet_report_info;
    json info = json::object();
    WriteOptional(info, "from_source", a.from_source);
    WriteOptional(info, "zqgamead_id", a.zqgamead_id);
    WriteOptional(info, "zqgamead_pos_id", a.zqgamead_pos_id);
    WriteOptional(info, "zqgamead_scene_id", a.zqgamead_scene_id);
    WriteOptional(info, "zqgamead_card_id", a.zqgamead_card_id);
    WriteOptional(info, "is_zqgamead", a.is_zqgamead);
    WriteOptional(info, "appname", a.appname);
    j["applet_report_info"] = std::move(info);
  }
  WriteOptional(j, "from_source", state.from_source);
  WriteOptional(j, "listening_source", state.listening_source);
  return j;
}

InstallerAppInstallState AppInstallStateFromJson(const json& value) {
  InstallerAppInstallState state;
  // Keys are checked in this order, so the first missing or mistyped one decides the error thrown.
  // percent, the lengths and the speed must be JSON strings; a number there throws type_error 302.
  state.pkgname = String(Required(value, "pkgname"), "pkgname");
  state.actualPkgname = String(Required(value, "actualPkgname"), "actualPkgname");
  state.percent = String(Required(value, "percent"), "percent");
  state.status = String(Required(value, "status"), "status");
  state.completedLength = String(Required(value, "completedLength"), "completedLength");
  state.totalLength = String(Required(value, "totalLength"), "totalLength");
  state.downloadSpeed = String(Required(value, "downloadSpeed"), "downloadSpeed");
  state.engineProgress = Boolean(Required(value, "engineProgress"), "engineProgress");
  ReadOptional(value, "engine_name", state.engine_name, String);
  ReadOptional(value, "gameType", state.gameType, Int32);
  ReadOptional(value, "installing_market", state.installing_market, Boolean);
  ReadOptional(value, "last_modify_utc_ms", state.last_modify_utc_ms, Uint64);
  ReadOptional(value, "source", state.source, String);
  ReadOptional(value, "code", state.code, Int32);
  ReadOptional(value, "notify_source", state.notify_source, Int32);
  ReadOptional(value, "recommend_id", state.recommend_id, String);
  // When present, progress_info must be an object: the Required call inside the reader rejects any
  // other kind.
  ReadOptional(value, "progress_info", state.progress_info, ProgressInfoFromJson);
  ReadOptional(value, "first_launch", state.first_launch, Boolean);
  ReadOptional(value, "applet_report_info", state.applet_report_info, AppletReportInfoFromJson);
  ReadOptional(value, "from_source", state.from_source, String);
  ReadOptional(value, "listening_source", state.listening_source, StringArray);
  return state;
}

}  // namespace data
