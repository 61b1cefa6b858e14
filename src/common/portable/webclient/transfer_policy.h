#pragma once
// What every HTTPS transfer of both clients shares: which certificates are trusted, and how
// long a silent server may hold a transfer.

#include <chrono>
#include <cstddef>
#include <cstdint>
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

// Downloads into a file, held to a size known before they start: a server (or anyone on the
// path of a plain http URL) that sends just fast enough to pass the stall rule is still cut off
// once the bound would have come at the floor rate, with an allowance for connecting and the
// server's first answer on top. 32 KiB/s (256 kbit/s) is beaten by any line that a download of
// megabytes is sensible over, a congested mobile one included; what a slower line loses is
// the download itself (a newer installer, a picture, the fallback of one archive), and every
// one of these has a way on without it.
struct DownloadFloor {
  uint64_t bytes_per_second = 32 * 1024;
  std::chrono::milliseconds allowance{60000};
};
base::Seam<DownloadFloor>& DownloadFloorRate();  // tests raise it
// The longest total time given: what libcurl's time-out holds (24 days); a bound that would
// take longer is as good as none.
inline constexpr std::chrono::milliseconds kLongestDownloadTime{24ll * 24 * 3600 * 1000};
// The total time of a download of at most `max_bytes` at the floor rate, allowance included.
std::chrono::milliseconds DownloadTotalTime(uint64_t max_bytes);

}  // namespace web_client
