/*
 * Turns engine progress into the store's app-status records and hands each one to a replaceable
 * sink. By default the sink is SendAppStatus, which first stores the record and then sends it to
 * the SDK host. Before storing, ToStoredInstallState folds transient states into "Installed" or
 * "paused" and drops all others.
 */
#include "impl/app_status.h"

#include <cmath>
#include <cstdio>
#include <memory>

#include "ipc/ipc_context.h"
#include "ipc/ipc_send.h"
#include "log/logger.h"
#include "portable/sqlite/install_state_table.h"

namespace {

std::string PercentText(float percent) {
  // A fraction that is not a number would reach the store as "nan".
  if (percent == 0 || !std::isfinite(percent)) return "";
  char text[64];
  // "%f" writes six decimals, so 0.5 becomes "0.500000"; 64 bytes is room enough for that form.
  std::snprintf(text, sizeof(text), "%f", static_cast<double>(percent));
  return text;
}

}  // namespace

data::InstallerAppInstallState MakeAppStatus(const std::string& state, bool use_sdk_pkg_name,
                                             const std::string& sdk_product, const std::string& app_id,
                                             const std::string& recommend_id, float percent,
                                             const std::string& completed, const std::string& total) {
  data::InstallerAppInstallState record;
  // For an SDK install, the package name is the SDK prefix followed by the product; otherwise it
  // is the app id.
  record.pkgname = use_sdk_pkg_name ? "com.pccvnsdk.install." + sdk_product : app_id;
  record.status = state;
  record.percent = PercentText(percent);
  record.completedLength = completed;
  record.totalLength = total;
  record.engineProgress = true;
  record.installing_market = true;
  record.source = sdk_product;
  record.notify_source = 2;
  record.recommend_id = recommend_id;
  record.listening_source = std::vector<std::string>{sdk_product};
  return record;
}

void NotifyAppStatus(const std::string& state, bool use_sdk_pkg_name, const std::string& sdk_product,
                     const std::string& app_id, const std::string& recommend_id, float percent,
                     const std::string& completed, const std::string& total) {
  // Reads the sink at call time, so a test that swaps it catches every record after that.
  g_app_status_sink.Get()(
      MakeAppStatus(state, use_sdk_pkg_name, sdk_product, app_id, recommend_id, percent, completed, total));
}

std::optional<data::InstallerAppInstallState> ToStoredInstallState(const data::InstallerAppInstallState& state) {
  const std::string& s = state.status;
  // These two are already stored forms and are kept unchanged.
  if (s == "Installed" || s == "paused") return state;
  auto copy = [&](const char* stored) {
    data::InstallerAppInstallState out = state;
    out.status = stored;
    return out;
  };
  // Launch and update states are stored as installed.
  if (s == "NeedUpdate" || s == "BeginLaunch" || s == "CompleteLaunch" || s == "LaunchError") return copy("Installed");
  if (s == "BeginInstall" || s == "InstallError" || s == "Installing" || s == "BeginUninstall" ||
      s == "UnInstalling" || s == "UnInstallError" || s == "active" || s == "error" || s == "complete") {
    // Install, uninstall and download-progress states are stored as paused.
    return copy("paused");
  }
  // Any other state word is not stored at all.
  return std::nullopt;
}

void SaveInstallState(const data::InstallerAppInstallState& state) {
  const std::optional<data::InstallerAppInstallState> stored = ToStoredInstallState(state);
  if (!stored) return;
  SqliteDatabase database;
  // The database is opened afresh on each write; the create SQL makes the table if it is missing.
  database.Initialize(GetInstallStateDbPath(), kInstallStatesCreateSql);
  SetInstallState(database, *stored);
}

void SendAppStatus(const data::InstallerAppInstallState& state) {
  SaveInstallState(state);
  try {
    auto packet = std::make_shared<ipc::IpcPacket>(ipc::IpcContext::Instance().own_type(), ipc::ClientType::kPccvnSdk,
                                                   kAppStatusMsgId, data::AppInstallStateToJson(state), false);
    // One packet, so both copies carry the same unique_id; an absent SDK fails at once.
    ipc::SendPacket(packet, true);
    // The first send uses `true` and this one `false`; both send the same packet.
    ipc::SendPacket(packet, false);
  } catch (const std::exception& e) {
    LOG("send app status fail: {}", e.what());
  }
}

// The default sink stores each record and sends it.
base::Seam<AppStatusSink> g_app_status_sink{AppStatusSink(&SendAppStatus)};
