/*
 * Converts the install record to and from JSON, merges JSON patches and checks two outside strings
 * before they reach paths or command lines. InstallConfigFromJson reads each known key through
 * typed readers: an absent key keeps the member's default, and a wrong type or an out-of-range
 * number throws the JSON library's error. InstallConfigToJson writes only the members that hold a
 * value. MergeInstallJson recurses only where both sides hold an object at the same key.
 */
#include "install_config.h"

#include <cmath>
#include <limits>
#include <type_traits>

using nlohmann::json;

// Keys here that the record lacks, such as oem_type, are never read by InstallConfigFromJson,
// which looks up only its own keys.
const char kDefaultInstallSourceText[] =
    R"({"app_id":"","app_type":0,"channel_id":2102000004,"install_priority":0,"display_name":"PelkrowPavoro",)"
    R"("pullup_type":1,"app_pullup_type":0,"install_mode":0,"report_info":{},"extra_info":{},"oem_type":0,)"
    R"("oem_preinstall":0,"corvane_main_version":"","co_tracing_info":{},"client_type":0,"create_desktop_link":0,)"
    R"("auto_start_market":1,"client_pseudo_protocol":"","show_tray_icon":1,"ctrl_code":0})";

namespace {

[[noreturn]] void ThrowType(const json& value, const char* expected) {
  // Error 302 carries the offending value as context, so its message reads "type must be number,
  // but is string".
  throw json::type_error::create(302, std::string("type must be ") + expected + ", but is " + value.type_name(),
                                 &value);
}

// Numbers take integers and floating-point values, converted to the member's type; booleans
// and everything else are refused (the library alone would turn a boolean into 0 or 1).
// A value outside the member's range is refused rather than wrapped: "ctrl_code": -1 would
// otherwise set every flag bit. A fraction is cut off.
template <typename T>
void ReadNumber(const json& object, const char* key, std::optional<T>& member) {
  auto it = object.find(key);
  if (it == object.end()) return;
  // Null is not a number, so a present null throws here rather than clearing the member.
  if (!it->is_number()) ThrowType(*it, "number");
  if constexpr (std::is_integral_v<T>) {
    using Limits = std::numeric_limits<T>;
    // Positive integers arrive from the parser as unsigned. So "client_type": 3000000000 lands
    // here, exceeds INT32_MAX and reaches the range error.
    if (it->is_number_unsigned()) {
      const uint64_t whole = it->template get<uint64_t>();
      if (whole <= static_cast<uint64_t>(Limits::max())) {
        member = static_cast<T>(whole);
        return;
      }
    } else if (it->is_number_integer()) {
      const int64_t whole = it->template get<int64_t>();
      // Comparing through uint64_t keeps uint64_t members working, since Limits::max() cast to
      // int64_t would be -1. A negative value only needs the min check: -1 fails it for any
      // unsigned T, whose min is 0.
      if (whole >= static_cast<int64_t>(Limits::min()) &&
          (whole < 0 || static_cast<uint64_t>(whole) <= static_cast<uint64_t>(Limits::max()))) {
        member = static_cast<T>(whole);
        return;
      }
    } else {
      // Truncation first: 3.9 becomes 3, and -0.5 becomes -0.0, which passes an unsigned member's
      // min check and stores 0. NaN and infinities are refused.
      const double number = std::trunc(it->template get<double>());
      if (std::isfinite(number) && number >= static_cast<double>(Limits::min()) &&
          number <= static_cast<double>(Limits::max())) {
        member = static_cast<T>(number);
        return;
      }
    }
    throw json::out_of_range::create(406, std::string(key) + " is out of range", &*it);
  } else {
    member = it->template get<T>();
  }
}

void ReadText(const json& object, const char* key, std::optional<std::string>& member) {
  auto it = object.find(key);
  if (it == object.end()) return;
  // A non-string value, null included, makes get_ref throw the library's type error.
  member = it->get_ref<const std::string&>();
}

void ReadTextList(const json& object, const char* key, std::optional<std::vector<std::string>>& member) {
  auto it = object.find(key);
  if (it == object.end()) return;
  if (!it->is_array()) ThrowType(*it, "array");
  std::vector<std::string> list;
  // The list is built aside, so a non-string item throws with the member still unchanged.
  for (const auto& item : *it) list.push_back(item.get_ref<const std::string&>());
  member = std::move(list);
}

template <typename T>
void Write(json& object, const char* key, const std::optional<T>& member) {
  // An empty optional leaves the key out, which is how recommend_id and pkgname are omitted by
  // default.
  if (member) object[key] = *member;
}

// Space (0x20) and DEL are excluded, as is every byte above 0x7E whatever the signedness of char.
bool IsAsciiPrintable(char c) { return c > 0x20 && c < 0x7F; }

}  // namespace

void InstallConfigFromJson(const json& value, InstallConfig& config) {
  if (!value.is_object()) return;
  ReadNumber(value, "channel_id", config.channel_id);
  ReadNumber(value, "build_id", config.build_id);
  ReadText(value, "source_trace", config.source_trace);
  ReadNumber(value, "client_type", config.client_type);
  ReadText(value, "corvane_main_version", config.corvane_main_version);
  ReadNumber(value, "app_type", config.app_type);
  ReadText(value, "app_id", config.app_id);
  ReadText(value, "display_name", config.display_name);
  ReadNumber(value, "auto_start_market", config.auto_start_market);
  ReadNumber(value, "create_desktop_link", config.create_desktop_link);
  ReadNumber(value, "create_start_menu_link", config.create_start_menu_link);
  ReadText(value, "client_pseudo_protocol", config.client_pseudo_protocol);
  ReadTextList(value, "carousel_image_url", config.carousel_image_url);
  ReadNumber(value, "install_mode", config.install_mode);
  ReadNumber(value, "pullup_type", config.pullup_type);
  ReadNumber(value, "app_pullup_type", config.app_pullup_type);
  ReadNumber(value, "install_priority", config.install_priority);
  // Taken whole, of any JSON type, null included.
  if (auto it = value.find("report_info"); it != value.end()) config.report_info = *it;
  ReadNumber(value, "ctrl_code", config.ctrl_code);
  ReadText(value, "recommend_id", config.recommend_id);
  ReadText(value, "pkgname", config.pkgname);
}

json InstallConfigToJson(const InstallConfig& config) {
  json object = json::object();
  Write(object, "channel_id", config.channel_id);
  Write(object, "build_id", config.build_id);
  Write(object, "source_trace", config.source_trace);
  Write(object, "client_type", config.client_type);
  Write(object, "corvane_main_version", config.corvane_main_version);
  Write(object, "ctrl_code", config.ctrl_code);
  Write(object, "app_type", config.app_type);
  Write(object, "app_id", config.app_id);
  Write(object, "display_name", config.display_name);
  Write(object, "auto_start_market", config.auto_start_market);
  Write(object, "create_desktop_link", config.create_desktop_link);
  Write(object, "create_start_menu_link", config.create_start_menu_link);
  Write(object, "client_pseudo_protocol", config.client_pseudo_protocol);
  Write(object, "carousel_image_url", config.carousel_image_url);
  Write(object, "install_mode", config.install_mode);
  Write(object, "pullup_type", config.pullup_type);
  Write(object, "app_pullup_type", config.app_pullup_type);
  Write(object, "install_priority", config.install_priority);
  Write(object, "report_info", config.report_info);
  Write(object, "recommend_id", config.recommend_id);
  Write(object, "pkgname", config.pkgname);
  return object;
}

void MergeInstallJson(json& target, const json& patch) {
  if (!patch.is_object()) ThrowType(patch, "object");
  // Throws happen only before the loop, and recursion only meets two objects, so a failed merge
  // leaves `target` untouched.
  if (target.is_null()) target = json::object();
  if (!target.is_object()) ThrowType(target, "object");
  for (auto it = patch.begin(); it != patch.end(); ++it) {
    auto existing = target.find(it.key());
    if (existing != target.end() && existing->is_object() && it->is_object()) {
      MergeInstallJson(*existing, *it);
    } else {
      // Example: target {"a":{"x":1,"y":2}} with patch {"a":{"y":3},"b":null} gives
      // {"a":{"x":1,"y":3},"b":null}. A null is stored as a value and removes nothing.
      target[it.key()] = *it;
    }
  }
}

// An empty id passes: the loop has nothing to refuse.
bool IsAcceptableAppId(const std::string& app_id) {
  // "." and ".." would name the folder itself or its parent wherever an app id names a file.
  if (app_id.size() > 256 || app_id == "." || app_id == "..") return false;
  for (char c : app_id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool IsAcceptablePseudoProtocol(const std::string& url) {
  if (url.empty()) return true;
  static constexpr char kScheme[] = "corvane://";
  // A string shorter than the scheme, such as "corvane:", compares unequal and is refused.
  if (url.size() > 4096 || url.compare(0, sizeof(kScheme) - 1, kScheme) != 0) return false;
  for (char c : url) {
    // Quotes and backslashes are refused so the URL cannot break out of a quoted command-line
    // argument.
    if (!IsAsciiPrintable(c) || c == '"' || c == '\\') return false;
  }
  return true;
}
