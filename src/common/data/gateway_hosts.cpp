/*
 * Process-wide gateway addresses and the debug-mode provider, both behind one mutex. The hosts
 * start from the build settings, and tests may replace both.
 */
#include "data/gateway_hosts.h"

#include <mutex>

#include "product/multi_inst.h"

#ifndef CORVANE_GATEWAY_URL
#error "the gateway addresses are build settings"
#endif

namespace data {

namespace {
std::mutex g_mutex;
GatewayHosts g_hosts{CORVANE_GATEWAY_URL, CORVANE_TEST_GATEWAY_URL, CORVANE_INSTALL_SOURCE_TEST_URL};
ApiDebugModeProvider g_debug_mode;
}  // namespace

GatewayHosts CurrentGatewayHosts() {
  std::lock_guard lock(g_mutex);
  // Returns a copy, so a caller keeps a consistent set even if SetGatewayHosts runs meanwhile.
  return g_hosts;
}

void SetGatewayHosts(GatewayHosts hosts) {
  std::lock_guard lock(g_mutex);
  g_hosts = std::move(hosts);
}

void SetApiDebugModeProvider(ApiDebugModeProvider provider) {
  std::lock_guard lock(g_mutex);
  g_debug_mode = std::move(provider);
}

bool IsApiDebugMode() {
  ApiDebugModeProvider provider;
  {
    std::lock_guard lock(g_mutex);
    // The provider is copied here and called outside the lock, so it may call these setters itself
    // without deadlocking on the non-recursive mutex.
    provider = g_debug_mode;
  }
  // An empty provider falls back to the product environment's setting.
  return provider ? provider() : MultiInst::GetInstance().IsApiDebugMode();
}

}  // namespace data
