/*
 * Holds what the HTTPS transfers share: the admin's CA bundle path from the machine registry hive,
 * mutex-guarded connect and stall limits, test-adjustable seams for the JSON total time and the
 * download floor, and the total time a download of bounded size is given.
 */
#include "portable/webclient/transfer_policy.h"

#include <algorithm>
#include <mutex>

#include "base/registry.h"

namespace web_client {

namespace {
// Guards g_limits; readers get a copy, so a later SetTransferLimits never changes limits already
// taken.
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
  // Allocated once and never deleted, so the reference stays valid to program exit.
  static auto* total = new base::Seam<std::chrono::milliseconds>(kJsonRequestTotalTime);
  return *total;
}

base::Seam<DownloadFloor>& DownloadFloorRate() {
  static auto* floor = new base::Seam<DownloadFloor>(DownloadFloor{});
  return *floor;
}

std::chrono::milliseconds DownloadTotalTime(uint64_t max_bytes) {
  const DownloadFloor floor = DownloadFloorRate().Get();
  const uint64_t longest = static_cast<uint64_t>(kLongestDownloadTime.count());
  const uint64_t allowance = static_cast<uint64_t>(std::max<int64_t>(floor.allowance.count(), 0));
  // A zero rate becomes 1 byte/s, so the division below cannot be by zero.
  const uint64_t rate = std::max<uint64_t>(floor.bytes_per_second, 1);
  // Whole seconds first: the milliseconds of a bound near 2^64 bytes would not fit.
  const uint64_t seconds = max_bytes / rate;
  const auto rest_ms = static_cast<uint64_t>(static_cast<double>(max_bytes % rate) * 1000.0 / static_cast<double>(rate));
  // Comparing seconds before multiplying by 1000 keeps huge bounds from overflowing.
  if (seconds >= longest / 1000) return kLongestDownloadTime;
  // With the defaults, a 1 MiB bound gives 32 s plus 0 ms plus the 60000 ms allowance, which is
  // 92000 ms.
  const uint64_t total = std::min(longest, seconds * 1000 + rest_ms + std::min(allowance, longest));
  return std::chrono::milliseconds(static_cast<int64_t>(total));
}

}  // namespace web_client
