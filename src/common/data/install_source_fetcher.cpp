#include "data/install_source_fetcher.h"

#include <cstdio>

#include <nlohmann/json.hpp>

#include "data/gateway_hosts.h"
#include "portable/webclient/curl_client.h"

namespace data {

std::string GetInstallSource(const std::string& source_id) {
  web_client::curl::CurlClient client;
  const GatewayHosts hosts = CurrentGatewayHosts();
  client.url = (IsApiDebugMode() ? hosts.install_source_test : hosts.production) + kInstallSourcePath;
  // Built by the JSON library: an id holding a quotation mark or a backslash must not change
  // the request's shape. Bytes that are not UTF-8 are replaced rather than failing the request.
  client.body = nlohmann::json{{"source_id", source_id}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);

  HttpResult result;
  client.Post(result);
  try {
    return nlohmann::json::parse(result.body).at("source").get<std::string>();
  } catch (const std::exception&) {
    std::fputs(client.url.c_str(), stdout);
    std::fputs(client.body.c_str(), stdout);
    std::fwrite(result.body.data(), 1, result.body.size(), stdout);
    return "";
  }
}

}  // namespace data
