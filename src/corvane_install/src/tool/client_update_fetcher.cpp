/*
 * Builds the client-update request from the device id, the channel and the environment info, posts
 * it as JSON to the gateway, and turns the reply's "data" member into the component list. Tries go
 * through libcurl under RetryUntil, with the pause taken from g_client_update_pause, and then once
 * through WinHTTP. The body is serialized once and reused for every try. Each failing path reports
 * a DtError and answers nothing.
 */
#include "tool/client_update_fetcher.h"

#include <thread>

#include "base/bounded_json.h"
#include "base/registry.h"
#include "base/text_helpers.h"
#include "data/gateway_hosts.h"
#include "global_config.h"
#include "log/logger.h"
#include "portable/webclient/curl_client.h"
#include "portable/webclient/winhttp_client.h"
#include "product/multi_inst.h"
#include "report/utils/device_id.h"
#include "tool/installer_report.h"

using nlohmann::json;

namespace {

// The channel used when the configuration has none; it is also the registry read's default, which
// the override check below reads as "no override".
constexpr uint64_t kDefaultChannel = 2000;

bool Succeeded(const HttpResult& result) { return result.JsonOk(); }

void SleepFor(std::chrono::milliseconds pause) {
  std::this_thread::sleep_until(std::chrono::steady_clock::now() + pause);
}

std::string ClientUpdateUrl() {
  const data::GatewayHosts hosts = data::CurrentGatewayHosts();
  // The path is appended to whichever host is chosen: the test host in API debug mode, the
  // production host otherwise.
  return (data::IsApiDebugMode() ? hosts.test : hosts.production) + kClientUpdatePath;
}

}  // namespace

base::Seam<RetryPause> g_client_update_pause{RetryPause(&SleepFor)};

void ClientUpdateRequestToJson(json& value, const ClientUpdateRequest& request) {
  json env;
  EnvInfoToJson(env, request.env_info);
  // Reset to an object first, so a caller's value of another type is replaced whole instead of
  // being indexed into.
  value = json::object();
  value["env_info"] = std::move(env);
  value["guid"] = request.guid;
  value["oem_type"] = request.oem_type;
  value["scene"] = request.scene;
  value["supply_channel"] = request.supply_channel;
}

std::optional<data::ClientUpdateInfo> RequestClientUpdateInfo() {
  ClientUpdateRequest request;
  request.guid = ComputeDeviceId();
  request.scene = 2;
  request.supply_channel = static_cast<uint32_t>(GetGConfig().config.channel_id.value_or(kDefaultChannel));
  // The InstallChannelId value under the product key overrides the configured channel. Because the
  // read defaults to kDefaultChannel, a stored value equal to it cannot be told from no value.
  // Example: configured 3000 and registry 2000 keep 3000; registry 4000 sends 4000.
  const uint64_t debug_channel = RegGetQword(HKEY_LOCAL_MACHINE, MultiInst::GetInstance().GetProductRegKey(),
                                             L"InstallChannelId", kDefaultChannel);
  if (debug_channel != kDefaultChannel) {
    request.supply_channel = static_cast<uint32_t>(debug_channel);
    LOG("Use debug channel id:{}", request.supply_channel);
  }
  request.oem_type = 0;
  request.env_info = GetEnvInfo();

  std::string body;
  // dump throws for strings that are not valid UTF-8, for instance from the environment info; that
  // is reported as 104 and ends the request before any network use.
  try {
    json value;
    ClientUpdateRequestToJson(value, request);
    body = value.dump();
  } catch (const json::exception& e) {
    LOG("post data json dump fail, message: {}", e.what());
    ReportError(DtError{.error_code = 104});
    return std::nullopt;
  }

  const std::string url = ClientUpdateUrl();
  HttpResult result;
  const RetryPause pause = g_client_update_pause.Get();
  RetryUntil(
      [&] {
        // Overwritten on each try, so after RetryUntil it holds the last try's outcome, which the
        // check below reads.
        result = CurlPostJson(url, body, 0, 0);
        LOG("retry update api, http code: {} error code: {} url: {}", result.http_code, result.error_code, url);
        return Succeeded(result);
      },
      kClientUpdateTries, kClientUpdatePauseMs, pause);

  // Reached only when every libcurl try failed. The curl codes go into details 0 and 1 and the
  // WinHTTP codes into details 2 and 3, so one report carries both transports.
  if (!Succeeded(result)) {
    DtError error;
    error.error_code = 1;
    error.detail_code_0 = result.http_code;
    error.detail_code_1 = result.error_code;
    LOG("curl post error, httpcode {}, errorcode {}", result.http_code, result.error_code);
    result = WinHttpPostJson(url, body, "");
    if (!Succeeded(result)) {
      error.detail_code_2 = result.http_code;
      error.detail_code_3 = result.error_code;
      LOG("winhttp post error, httpcode {}, errorcode {}", result.http_code, result.error_code);
      LOG("response check fail, url:{}", url);
      LOG("response check fail, http header:{}", result.headers);
      LOG("response check fail, http response:{}", result.body);
      ReportError(error);
      return std::nullopt;
    }
  }

  LOG("url:{} header:{} body:{}", url, result.headers, result.body);
  data::ClientUpdateInfo info;
  try {
    const json reply = base::ParseBoundedJson(result.body);
    static const json kNull;
    // A reply that is not an object or has no "data" hands a null value to the conversion instead
    // of throwing from at(); whatever the conversion throws is reported as 6.
    const json& data = reply.is_object() && reply.contains("data") ? reply.at("data") : kNull;
    info = data.get<data::ClientUpdateInfo>();
  } catch (const json::exception& e) {
    LOG("json parse fail, {}", e.what());
    ReportError(DtError{.error_code = 6});
    return std::nullopt;
  }
  // A reply that parses but lists no component gets the same code 6 as an unreadable one.
  if (info.components.empty()) {
    ReportError(DtError{.error_code = 6});
    LOG("json parse fail, components empty");
    return std::nullopt;
  }
  return info;
}
