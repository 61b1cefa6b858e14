#pragma once
// The app's download and install as the store reports it, shown on the installer window.

#include <cstdint>
#include <optional>
#include <string_view>

#include "impl/install_messages.h"

// Store error codes the display tells apart.
enum AppStoreError : int32_t {
  kAppOffShelf = 50000001,
  kAppDownloadStartFailed = 50000003,
  kAppEnvUnsupported = 50000005,
};

// The store's percent text: a decimal fraction read whole, finite and within [0, 1]; else none.
std::optional<double> ParseAppPercent(std::string_view text);

// True for the states that end the run, ask to close the window or open a box: they wait while a
// box is open. Progress states and states the display ignores pass.
bool AppStateWaitsForBox(const AppInstallCtrl& ctrl);
