/*
 * Converts the app display record and its request body to and from nlohmann JSON. Reading goes
 * through three local helpers that check each member's JSON kind before taking it. A wrong kind
 * therefore fails with the library's own exception types, and the message names the key. Writing
 * rebuilds the target as a fresh object. The request body nests the environment record built by
 * EnvInfoToJson under env_info.
 */
#include "data/app_detail.h"

#include <cmath>
#include <limits>

using nlohmann::json;

namespace {

// A missing key throws out_of_range from at(), and a present non-string throws type_error 302. The
// returned reference points into value; AppDetailFromJson copies it into the record at once.
const std::string& RequiredString(const json& value, const char* key) {
  const json& member = value.at(key);
  if (!member.is_string()) throw json::type_error::create(302, std::string(key) + " must be a string", &member);
  return member.get_ref<const std::string&>();
}

std::optional<std::string> OptionalString(const json& value, const char* key) {
  const auto it = value.find(key);
  // An absent key gives no value. A key that is present with null, or with any other non-string,
  // still throws, so null is never read as absent.
  if (it == value.end()) return std::nullopt;
  if (!it->is_string()) throw json::type_error::create(302, std::string(key) + " must be a string", &*it);
  return it->get<std::string>();
}

// A number of any kind; a fraction is cut off. A value outside 32 bits is refused rather than
// wrapped into another game type.
int32_t RequiredInt32(const json& value, const char* key) {
  const json& member = value.at(key);
  constexpr double kLow = std::numeric_limits<int32_t>::min();
  constexpr double kHigh = std::numeric_limits<int32_t>::max();
  double number = 0;
  // Example: 3.9 truncates to 3 and -2.5 to -2. An integer such as 3000000000, signed or unsigned,
  // falls through to the out_of_range throw, and so does an infinite float. A boolean is not a
  // number, so it gets type_error instead.
  if (member.is_number_integer() && !member.is_number_unsigned()) {
    const int64_t whole = member.get<int64_t>();
    if (whole >= kLow && whole <= kHigh) return static_cast<int32_t>(whole);
  } else if (member.is_number_unsigned()) {
    const uint64_t whole = member.get<uint64_t>();
    if (whole <= static_cast<uint64_t>(kHigh)) return static_cast<int32_t>(whole);
  } else if (member.is_number_float() && std::isfinite(number = std::trunc(member.get<double>())) &&
             number >= kLow && number <= kHigh) {
    return static_cast<int32_t>(number);
  } else if (!member.is_number()) {
    throw json::type_error::create(302, std::string(key) + " must be a number", &member);
  }
  throw json::out_of_range::create(406, std::string(key) + " is out of range", &member);
}

}  // namespace

void AppDetailToJson(json& value, const AppDetail& detail) {
  // Assigning a fresh object first drops whatever value held, so no stale optional key survives.
  value = json::object();
  value["pkg_name"] = detail.pkg_name;
  value["app_name"] = detail.app_name;
  value["icon"] = detail.icon;
  value["downloader_icon"] = detail.downloader_icon;
  value["game_type"] = detail.game_type;
  if (detail.developer) value["developer"] = *detail.developer;
  if (detail.size) value["size"] = *detail.size;
  if (detail.editor_intro) value["editor_intro"] = *detail.editor_intro;
}

AppDetail AppDetailFromJson(const json& value) {
  if (!value.is_object()) throw json::type_error::create(302, "app detail must be an object", &value);
  AppDetail detail;
  detail.pkg_name = RequiredString(value, "pkg_name");
  detail.app_name = RequiredString(value, "app_name");
  detail.icon = RequiredString(value, "icon");
  detail.downloader_icon = RequiredString(value, "downloader_icon");
  detail.game_type = RequiredInt32(value, "game_type");
  detail.developer = OptionalString(value, "developer");
  detail.size = OptionalString(value, "size");
  detail.editor_intro = OptionalString(value, "editor_intro");
  return detail;
}

void AppInfoRequestToJson(json& value, const AppInfoRequest& request) {
  json env;
  EnvInfoToJson(env, request.env_info);
  value = json::object();
  value["pkg_name"] = request.pkg_name;
  value["env_info"] = std::move(env);
}
