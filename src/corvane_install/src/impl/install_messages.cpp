/*
 * Turns JSON from other processes into the installer's message structs. Each parser throws
 * MessageValueError on any value outside its rules, so the IPC handlers reject the whole message.
 * App ids are limited to a short ASCII set. Texts are bounded in length and free of control
 * characters. Pseudo-protocol URLs must carry the required prefix, and percent texts must be plain
 * decimals from 0 to 1.
 */
#include "impl/install_messages.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace {

using nlohmann::json;
using namespace data::json_read;

// ASCII letters, digits, '.', '_' and '-' only. No slash, backslash or colon can appear, so an id
// can never hold a path separator.
bool IsIdChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

// Returns the id so it can be assigned directly. ReceivedAppStateFromJson calls it only for the
// throw.
std::string CheckedAppId(std::string id, const char* key) {
  if (!IsValidAppId(id)) throw MessageValueError(std::string(key) + " is not a valid app id");
  return id;
}

std::string CheckedText(std::string text, const char* key, size_t max_length = kMaxTextLength) {
  if (!IsPlainText(text, max_length)) throw MessageValueError(std::string(key) + " is too long or has control characters");
  return text;
}

// An absent key yields nullopt. A present value goes to read, which may throw on a wrong type or a
// rule it checks.
template <typename T, typename Read>
std::optional<T> ReadOptional(const json& object, const char* key, Read read) {
  if (const json* value = Optional(object, key)) return read(*value, key);
  return std::nullopt;
}

}  // namespace

bool IsValidAppId(std::string_view id) {
  // "." and ".." would name a folder's self or parent where the id names a file or folder.
  if (id.size() > kMaxAppIdLength || id == "." || id == "..") return false;
  for (char c : id) {
    if (!IsIdChar(c)) return false;
  }
  return true;
}

bool IsValidPseudoProtocol(std::string_view url) {
  // An empty URL is allowed. Otherwise the URL must be longer than the prefix, so the prefix alone
  // is rejected.
  if (url.empty()) return true;
  return url.size() > std::string_view(kPseudoProtocolPrefix).size() && url.rfind(kPseudoProtocolPrefix, 0) == 0 &&
         IsPlainText(url, kMaxUrlLength);
}

// Only digits and '.' are allowed, in at most 32 characters, and strtod must consume every one.
// "0.5" and "1." pass, "1.5" is out of range, and "." fails because strtod consumes nothing.
bool IsValidPercentText(std::string_view text) {
  if (text.empty()) return true;
  if (text.size() > 32) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || c == '.')) return false;
  }
  const std::string copy(text);
  char* end = nullptr;
  errno = 0;
  const double value = std::strtod(copy.c_str(), &end);
  return end == copy.c_str() + copy.size() && errno == 0 && std::isfinite(value) && value >= 0 && value <= 1;
}

InstallCtrl InstallCtrlFromJson(const json& value) {
  InstallCtrl ctrl;
  ctrl.code = Int32(Required(value, "code"), "code");
  // Codes outside 0 to 2 reject the whole message rather than being clamped.
  if (ctrl.code < 0 || ctrl.code > 2) throw MessageValueError("code must be 0, 1 or 2");
  ctrl.app_id = ReadOptional<std::string>(value, "app_id",
                                          [](const json& v, const char* key) { return CheckedAppId(String(v, key), key); });
  ctrl.source = ReadOptional<std::string>(value, "source",
                                          [](const json& v, const char* key) { return CheckedText(String(v, key), key); });
  return ctrl;
}

InstallerParams InstallerParamsFromJson(const json& value) {
  InstallerParams params;
  params.app_id = CheckedAppId(String(Required(value, "app_id"), "app_id"), "app_id");
  // Required, but it may be empty, as IsValidPseudoProtocol allows.
  params.pseudo_protocol = String(Required(value, "pseudo_protocol"), "pseudo_protocol");
  if (!IsValidPseudoProtocol(params.pseudo_protocol)) {
    throw MessageValueError("pseudo_protocol must be a corvane:// URL without control characters");
  }
  params.show = ReadOptional<bool>(value, "show", Boolean);
  return params;
}

CheckEnvironmentResultMessage CheckEnvironmentResultFromJson(const json& value) {
  CheckEnvironmentResultMessage message;
  message.result = Int32(Required(value, "result"), "result");
  message.msg = ReadOptional<std::string>(value, "msg",
                                          [](const json& v, const char* key) { return CheckedText(String(v, key), key); });
  return message;
}

QueryStopDownload QueryStopDownloadFromJson(const json& value) {
  QueryStopDownload query;
  // A request without a body asks about no channel.
  if (value.is_null()) return query;
  query.channel_id = ReadOptional<uint64_t>(value, "channel_id", Uint64);
  return query;
}

// Runs the general parse first, then the checks for data from another process. Status and the
// length and speed texts are limited to 64 bytes, and engine_name to 128.
data::InstallerAppInstallState ReceivedAppStateFromJson(const json& value) {
  data::InstallerAppInstallState state = data::AppInstallStateFromJson(value);
  CheckedAppId(state.pkgname, "pkgname");
  CheckedAppId(state.actualPkgname, "actualPkgname");
  if (!IsValidPercentText(state.percent)) throw MessageValueError("percent must be a number from 0 to 1");
  CheckedText(state.status, "status", 64);
  CheckedText(state.completedLength, "completedLength", 64);
  CheckedText(state.totalLength, "totalLength", 64);
  CheckedText(state.downloadSpeed, "downloadSpeed", 64);
  if (state.engine_name) CheckedText(*state.engine_name, "engine_name", 128);
  return state;
}
