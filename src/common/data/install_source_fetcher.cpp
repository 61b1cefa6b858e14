#include "data/install_source_fetcher.h"

#include <nlohmann/json.hpp>

#include "base/bounded_json.h"
#include "data/gateway_hosts.h"
#include "log/logger.h"
#include "portable/webclient/curl_client.h"

namespace data {

std::string GetInstallSource(const std::string& source_id, const std::atomic<bool>* abort) {
  web_client::curl::CurlClient client;
  client.abort = abort;
  const GatewayHosts hosts = CurrentGatewayHosts();
  client.url = (IsApiDebugMode() ? hosts.install_source_test : hosts.production) + kInstallSourcePath;
  // Built by the JSON library: an id holding a quotation mark or a backslash must not change
  // the request's shape. Bytes that are not UTF-8 are replaced rather than failing the request.
  client.body = nlohmann::json{{"source_id", source_id}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);

  HttpResult result;
  client.Post(result);
  try {
    return base::ParseBoundedJson(result.body).at("source").get<std::string>();
  } catch (const std::exception&) {
    // The request's signature headers stay out of the log.
    LOG("install source unusable: url {} body {} http {} error {} reply {}", client.url, client.body,
        result.http_code, result.error_code, result.body);
    return "";
  }
}

}  // namespace data
