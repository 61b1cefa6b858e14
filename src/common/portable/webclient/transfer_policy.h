#pragma once
// What every HTTPS transfer of both clients shares: which certificates are trusted, and how
// long a silent server may hold a transfer.

#include <chrono>
#include <cstddef>
#include <string>

#include "base/seam.h"

namespace web_client {

// Admin-only setting (machine hive, product key): a PEM bundle of extra trusted authorities,
// used beside the Windows certificate store. Empty when not set.
std::wstring CaBundleSetting();
inline constexpr wchar_t kProductKey[] = L"SOFTWARE\\Pelkrow\\Corvane";
inline constexpr wchar_t kCaBundleValue[] = L"HttpsCaBundle";

// Bounds applied where a caller sets no time-out of its own. The stall limit ends a transfer
// that moves less than `stall_bytes_per_second` for that long (libcurl averages the rate over
// the last few seconds), so a slow but live download is never cut.
struct TransferLimits {
  std::chrono::milliseconds connect{30000};
  std::chrono::seconds stall{60};
  long stall_bytes_per_second = 1;
};
TransferLimits CurrentTransferLimits();
void SetTransferLimits(const TransferLimits& limits);  // tests shorten them

// JSON requests: their replies are small, so a longer one is refused, and a server that sends
// one slowly enough to pass the stall rule is still cut off once the whole request has taken
// this long (where the caller sets no total time of its own).
inline constexpr size_t kMaxJsonReplyBytes = 1024 * 1024;
inline constexpr std::chrono::milliseconds kJsonRequestTotalTime{60000};
base::Seam<std::chrono::milliseconds>& JsonRequestTotalTime();  // tests shorten it

}  // namespace web_client
