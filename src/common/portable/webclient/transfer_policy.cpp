#include "portable/webclient/transfer_policy.h"

#include <mutex>

#include "base/registry.h"

namespace web_client {

namespace {
std::mutex g_limits_mutex;
TransferLimits g_limits;
}  // namespace

std::wstring CaBundleSetting() {
  // Only the machine hive: a user-writable value must not widen what the installer trusts.
  return RegGetString(HKEY_LOCAL_MACHINE, kProductKey, kCaBundleValue, L"");
}

TransferLimits CurrentTransferLimits() {
  std::lock_guard lock(g_limits_mutex);
  return g_limits;
}

void SetTransferLimits(const TransferLimits& limits) {
  std::lock_guard lock(g_limits_mutex);
  g_limits = limits;
}

base::Seam<std::chrono::milliseconds>& JsonRequestTotalTime() {
  static auto* total = new base::Seam<std::chrono::milliseconds>(kJsonRequestTotalTime);
  return *total;
}

}  // namespace web_client
