#pragma once
// The app's download and install as the store reports it, shown on the installer window.

#include <optional>
#include <string_view>

// Store error codes the display tells apart.
enum AppStoreError : int32_t {
  kAppOffShelf = 50000001,
  kAppDownloadStartFailed = 50000003,
  kAppEnvUnsupported = 50000005,
};

// The store's percent text: a decimal fraction read whole, finite and within [0, 1]; else none.
std::optional<double> ParseAppPercent(std::string_view text);
