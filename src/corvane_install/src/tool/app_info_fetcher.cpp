/*
 * Asks the gateway about an Android package. A JSON body made from the package name and the
 * environment info is posted to the production or test path, chosen by the debug mode.
 * RequestAppInfo tries curl, then WinHttp, and returns the reply's "data" text. GetAppDetail puts
 * an in-process cache, guarded by its mutex and shared by all threads, in front of one curl post.
 * It falls back to the Configs.db row that earlier successful fetches wrote.
 */
#include "tool/app_info_fetcher.h"

#include <nlohmann/json.hpp>

#include "base/bounded_json.h"
#include "base/user_rights.h"
#include "data/gateway_hosts.h"
#include "log/logger.h"
#include "portable/sqlite/config_table.h"
#include "portable/webclient/curl_client.h"
#include "portable/webclient/winhttp_client.h"

using nlohmann::json;

namespace {

// Used for curl's two timeouts in RequestAppInfo only; GetAppDetail passes zeros instead.
constexpr int32_t kAppInfoTimeoutMs = 2000;

// Built before WinMain like the program's other process-wide tables, so the first request of
// any thread finds it ready.
AppDetailCacheTable g_app_detail_cache;

bool PostSucceeded(const HttpResult& result) { return result.JsonOk(); }

std::string AppDetailUrl() {
  const data::GatewayHosts hosts = data::CurrentGatewayHosts();
  return data::IsApiDebugMode() ? hosts.test + kAppDetailTestPath : hosts.production + kAppDetailPath;
}

// The request body; throws the JSON library's error for text that is not UTF-8.
std::string RequestBody(const std::string& pkg_name) {
  json value;
  AppInfoRequestToJson(value, AppInfoRequest{pkg_name, GetEnvInfo()});
  return value.dump();
}

// data.apps.<package>, where an absent "data" or "apps" reads as null.
const json& AppEntry(const json& reply, const std::string& pkg_name) {
  static const json kNull;
  // kNull is static, so the reference returned through these nested look-ups stays valid after the
  // call; a reply such as {"data":{"apps":{}}} yields kNull instead of throwing.
  const auto member = [](const json& object, const std::string& key) -> const json& {
    if (!object.is_object()) return kNull;
    const auto it = object.find(key);
    return it == object.end() ? kNull : *it;
  };
  return member(member(member(reply, "data"), "apps"), pkg_name);
}

std::optional<AppDetail> ReadDetail(const std::string& text, const std::string& pkg_name) {
  try {
    // Any exception from parsing or from AppDetailFromJson becomes nullopt, which GetAppDetail
    // reads as a reply without a usable entry.
    return AppDetailFromJson(AppEntry(base::ParseBoundedJson(text), pkg_name));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

AppDetailCacheTable& AppDetailCache() { return g_app_detail_cache; }

std::string AppDetailConfigKey(const std::string& pkg_name) {
  return fmt::format("corvane.{}.fetcher.cache.app_detail", pkg_name);
}

std::optional<std::string> RequestAppInfo(const std::string& pkg_name) {
  std::string body;
  try {
    body = RequestBody(pkg_name);
  } catch (const json::exception& e) {
    LOG("post data json dump fail, message: {}", e.what());
    return std::nullopt;
  }

  const std::string url = AppDetailUrl();
  HttpResult result = CurlPostJson(url, body, kAppInfoTimeoutMs, kAppInfoTimeoutMs);
  LOG("retry update api, http code: {} error code: {} url: {}", result.http_code, result.error_code, url);
  // The same url and body are retried through WinHttp only after curl fails; nothing is returned
  // only when both fail.
  if (!PostSucceeded(result)) {
    LOG("curl post error, httpcode {}, errorcode {}", result.http_code, result.error_code);
    result = WinHttpPostJson(url, body, "");
    if (!PostSucceeded(result)) {
      LOG("winhttp post error, httpcode {}, errorcode {}", result.http_code, result.error_code);
      return std::nullopt;
    }
  }

  try {
    const json reply = base::ParseBoundedJson(result.body);
    // The code must be the number 0: {"code":"0","data":{}} fails because the code is a string,
    // and {"code":0} fails for lack of "data".
    const bool valid = reply.is_object() && reply.contains("code") && reply.contains("data") &&
                       reply["code"].is_number() && reply["code"] == 0;
    if (!valid) {
      LOG("response check fail, url:{}", url);
      LOG("response check fail, http header:{}", result.headers);
      LOG("response check fail, http response:{}", result.body);
      return std::nullopt;
    }
    std::string data = reply["data"].dump();
    LOG("app_info:{}", data);
    return data;
  } catch (const json::exception& e) {
    LOG("json parse fail, {}", e.what());
    return std::nullopt;
  }
}

std::optional<AppDetail> GetAppDetail(const std::string& pkg_name) {
  // An empty package is never cached, requested or looked up in the database.
  if (pkg_name.empty()) return std::nullopt;
  {
    std::lock_guard lock(g_app_detail_cache.lock);
    const auto it = g_app_detail_cache.details.find(pkg_name);
    // A hit returns a copy made under the lock and touches neither the network nor the database.
    if (it != g_app_detail_cache.details.end()) return it->second;
  }

  std::string body;
  try {
    body = RequestBody(pkg_name);
  } catch (const json::exception&) {
    return std::nullopt;
  }
  const HttpResult result = CurlPostJson(AppDetailUrl(), body, 0, 0);
  // A failed post returns nothing without reading the stored row; the row is consulted only when
  // the gateway answered.
  if (!PostSucceeded(result)) return std::nullopt;

  std::optional<AppDetail> detail = ReadDetail(result.body, pkg_name);
  config_table::ConfigTable table(config_table::ConfigTable::GetDbPath());
  const std::string key = AppDetailConfigKey(pkg_name);
  if (detail) {
    json value;
    AppDetailToJson(value, *detail);
    // The row is rewritten on every successful fetch before the memory cache is filled; two
    // threads fetching the same package may both post, and the last write wins.
    table.Set(config_table::ConfigRow{key, value.dump(), false, ""});
    std::lock_guard lock(g_app_detail_cache.lock);
    g_app_detail_cache.details[pkg_name] = *detail;
    return detail;
  }

  const std::optional<config_table::ConfigRow> row = table.Get(key);
  if (!row) return std::nullopt;
  std::optional<AppDetail> stored;
  try {
    stored = AppDetailFromJson(base::ParseBoundedJson(row->value));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // The copy lies in the user's store, which any process of the user may write: it may name
  // what is shown, but an elevated process fetches only what the gateway named in this run.
  if (base::UserRightsSeams::Elevated().Get()()) {
    stored->icon.clear();
    stored->downloader_icon.clear();
  }
  return stored;
}
