#pragma once
// Where the server requests go. The addresses are build settings: a build can point its test
// hosts at a local gateway, and "api_debug_mode" chooses the test hosts at run time.

#include <functional>
#include <string>

namespace data {

struct GatewayHosts {
  std::string production;           // every gateway request outside debug mode
  std::string test;                 // the other requests' test gateway
  std::string install_source_test;  // the install-source request's own test host
};

GatewayHosts CurrentGatewayHosts();
void SetGatewayHosts(GatewayHosts hosts);  // tests point the requests at a loopback server

// Whether the test hosts are chosen: "api_debug_mode" of the product environment, unless a
// test has put a provider of its own in its place.
using ApiDebugModeProvider = std::function<bool()>;
void SetApiDebugModeProvider(ApiDebugModeProvider provider);
bool IsApiDebugMode();

}  // namespace data
