#pragma once
// The records and codes the engine, its front ends and the self-update share: the phase codes
// (also the code of every status record), the status record itself and the result codes,
// which become the process exit code. Frozen: the window, the store and the dashboards read
// these numbers.

#include <cstdint>
#include <optional>
#include <string>

#include "data/component_type.h"

enum class InstallPhase : int32_t {
  kConstructed = 0,         // Main has not started
  kStart = 1,
  kRequesting = 2,          // asking for the component list; never sent to a front end
  kDownloading = 3,
  kDownloadComplete = 4,    // never sent to a front end
  kInstallStart = 5,
  kInstalling = 6,
  kInstallEnd = 7,
  kComplete = 8,            // final
  // 9 to 14 travel only in status records; the engine's phase never takes them.
  kEnvCheckPassed = 9,
  kEnvCheckCancelled = 10,
  kEnvCheckTimedOut = 11,
  kEnvCheckFailed = 12,
  kInstallerRunning = 13,   // another installer holds the single-instance mutex
  kHandedOver = 14,         // handed over to a newer installer
  kError = 100,             // final
  kCancelled = 101,         // final
};

constexpr int32_t ToInt(InstallPhase phase) { return static_cast<int32_t>(phase); }

constexpr bool IsFinalPhase(InstallPhase phase) {
  return phase == InstallPhase::kComplete || phase == InstallPhase::kError || phase == InstallPhase::kCancelled;
}

// What a front end is told. Only the members a code needs are set: {1}, {3, component,
// percent}, {5}, {6, component, percent, count}, {7}, {8}, {12, message}, {100}, {101} ...
struct InstallStatus {
  InstallPhase code = InstallPhase::kConstructed;
  std::optional<ComponentType> component;
  std::optional<double> percent;  // 0 to 100
  std::optional<uint64_t> count;  // number of components
  std::optional<std::string> message;  // UTF-8

  bool operator==(const InstallStatus&) const = default;
};

// The result of an engine's Main, and the process exit code.
enum class InstErrorCode : int32_t {
  kSuccess = 0,
  kNoComponentList = 1,
  kDownloadFailed = 2,           // the WinHTTP retry included
  kMainSetupFailed = 3,          // the main component's Setup.exe did not start or returned non-zero
  kRegistryStepFailed = 4,       // the pre- or post-install registry step
  kMainExtractFailed = 5,
  kNetworkOther = 6,             // never produced by the engine; front ends count it as a network failure
  kMainMd5Mismatch = 7,
  kArchiveLibraryWriteFailed = 8,  // writing out 7za.dll
  kMainKeyFilesMissing = 9,
  kSelfUpdateFailed = 101,       // the newer installer did not start and the mutex could not be taken back
  kCancelled = 102,
  kFinalPhaseTimeout = 103,      // reported at exit, never returned
  kLaunchStoreFailed = 105,      // window mode
  kHandedOver = 106,
  kRepairModeSwitchFailed = 107,
  // The system made no install thread (108 is start-up's code for a desktop that never answered).
  kInstallThreadNotStarted = 109,
  // The window front end could not make its window: nothing ran (window mode).
  kWindowNotCreated = 110,
};

constexpr int32_t ToInt(InstErrorCode code) { return static_cast<int32_t>(code); }

// Exit codes a front end shows as a network failure.
constexpr bool IsNetworkFailure(int32_t exit_code) {
  return exit_code == ToInt(InstErrorCode::kNoComponentList) || exit_code == ToInt(InstErrorCode::kDownloadFailed) ||
         exit_code == ToInt(InstErrorCode::kNetworkOther);
}
