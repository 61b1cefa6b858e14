#pragma once
// App-status messages for the store's SDK host ("PccvnSdk"): the engine's progress in the
// store's own app-status format, kept in the install-state table and sent as message 80001,
// once in the Global and once in the Local namespace.

#include <functional>
#include <optional>
#include <string>

#include "base/seam.h"
#include "data/app_install_state.h"

inline constexpr int32_t kAppStatusMsgId = 80001;

// The record for one state word. `percent` is a fraction of the whole (1.0 = done), written
// with "%f"; exactly 0 gives an empty text.
data::InstallerAppInstallState MakeAppStatus(const std::string& state, bool use_sdk_pkg_name,
                                             const std::string& sdk_product, const std::string& app_id,
                                             const std::string& recommend_id, float percent,
                                             const std::string& completed, const std::string& total);

void NotifyAppStatus(const std::string& state, bool use_sdk_pkg_name, const std::string& sdk_product,
                     const std::string& app_id, const std::string& recommend_id, float percent,
                     const std::string& completed, const std::string& total);

// SaveInstallState, then the two sends (same unique_id); results are ignored.
void SendAppStatus(const data::InstallerAppInstallState& state);

// The state kept in the install-state table for a record, or nothing when it is not kept.
std::optional<data::InstallerAppInstallState> ToStoredInstallState(const data::InstallerAppInstallState& state);
// Writes the stored form of the record (when it has one); the database is opened per write.
void SaveInstallState(const data::InstallerAppInstallState& state);

// Where NotifyAppStatus hands its record: SendAppStatus, unless a test looks on.
using AppStatusSink = std::function<void(const data::InstallerAppInstallState&)>;
extern base::Seam<AppStatusSink> g_app_status_sink;
