/*
 * Receives the installer's IPC messages and the stop-download query, and forwards them to a front
 * end. Each handler logs when needed, parses the packet with a validating parser, and rejects
 * (logs and returns false) anything that throws. Handled data reaches the front end through
 * IInstallNotify. App states are renamed through AppStatusEventNames, and environment-check
 * results become heartbeats or status records. InitIpc registers the handlers on the process's
 * endpoint, each capturing the front end's raw pointer.
 */
#include "impl/install_interface.h"

#include <chrono>

#include "global_config.h"
#include "ipc/ipc_context.h"
#include "ipc/ipc_packet.h"
#include "log/logger.h"

using nlohmann::json;

// OnAppStateMessage looks up a state here by exact key. A state with no entry is logged and
// dropped.
const std::unordered_map<std::string, std::string> AppStatusEventNames = {
    {"INIT", "app_download_start"},
    {"active", "app_downloading"},
    {"waiting", "app_download_waiting"},
    {"paused", "app_download_pause"},
    {"complete", "app_download_complete"},
    {"removed", "app_download_removed"},
    {"error", "app_download_error"},
    {"BeginInstall", "app_install_start"},
    {"Installing", "app_installing"},
    {"Installed", "app_install_complete"},
    {"InstallError", "app_install_error"},
    {"BeginUninstall", "app_uninstall_start"},
    {"UnInstalling", "app_uninstalling"},
    {"EndUninstall", "app_uninstall_complete"},
    {"UnInstallError", "app_uninstall_error"},
    {"NeedUpdate", "app_need_update"},
    {"BeginLaunch", "app_launch_start"},
    {"CompleteLaunch", "app_launch_complete"},
    {"LaunchError", "app_launch_error"},
};

std::atomic<int64_t> last_env_check_heartbeat{0};

namespace {

// Message ids on the IPC endpoint, registered by InitIpc.
constexpr int32_t kAppStateMsg = 50003;
constexpr int32_t kInstallCtrlMsg = 50002;
constexpr int32_t kInstallerParamsMsg = 50004;
constexpr int32_t kCheckEnvironmentMsg = 50005;

// Of another process's data the log keeps a prefix: a packet may carry up to 4 MiB, and any
// local program may send them as often as it likes.
constexpr size_t kLoggedDataBytes = 512;

// Texts from other processes go into the log: bytes that are not UTF-8 are replaced, and a
// long text is cut (at a character's start) after kLoggedDataBytes, saying its length.
std::string LogText(const json& value) {
  // Compact dump. Invalid UTF-8 is replaced rather than thrown.
  std::string text = value.dump(-1, ' ', false, json::error_handler_t::replace);
  if (text.size() <= kLoggedDataBytes) return text;
  const size_t length = text.size();
  size_t cut = kLoggedDataBytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  return text + "... (" + std::to_string(length) + " bytes)";
}

const json& PacketData(const std::shared_ptr<ipc::IpcPacket>& packet) {
  // Static, so the returned reference outlives the call. A null packet reads as JSON null instead
  // of being dereferenced.
  static const json kNull;
  return packet ? packet->data : kNull;
}

// The same clock and unit as SteadyNowNs, so the heartbeat can be compared with the engine's time
// marks.
int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

bool OnAppStateMessage(IInstallNotify& target, const std::shared_ptr<ipc::IpcPacket>& packet) {
  data::InstallerAppInstallState state;
  try {
    state = ReceivedAppStateFromJson(PacketData(packet));
  } catch (const std::exception& e) {
    LOG("Json parse error, please check InstallerAppInstallState, {}", e.what());
    return false;
  }
  const auto it = AppStatusEventNames.find(state.status);
  if (it == AppStatusEventNames.end()) {
    LOG("Ignore handle status in installer, status:{}", state.status);
    return false;
  }
  AppInstallCtrl ctrl;
  ctrl.pkgname = state.pkgname;
  ctrl.status = it->second;
  ctrl.percent = state.percent;
  ctrl.completed_length = state.completedLength;
  ctrl.total_length = state.totalLength;
  ctrl.download_speed = state.downloadSpeed;
  ctrl.engine_progress = state.engineProgress;
  // Optional fields get fixed defaults: game type 0 and engine name "UNKNOWN".
  ctrl.game_type = state.gameType.value_or(0);
  ctrl.engine_name = state.engine_name.value_or("UNKNOWN");
  ctrl.code = state.code;
  target.OnAppStatus(ctrl);
  return true;
}

bool OnInstallCtrlMessage(IInstallNotify& target, const std::shared_ptr<ipc::IpcPacket>& packet) {
  InstallCtrl ctrl;
  try {
    ctrl = InstallCtrlFromJson(PacketData(packet));
  } catch (const std::exception& e) {
    LOG("Json parse error, please check InstallCtrl, {}", e.what());
    return false;
  }
  target.OnUserInstallCtrl(ctrl);
  return true;
}

bool OnInstallerParamsMessage(IInstallNotify& target, const std::shared_ptr<ipc::IpcPacket>& packet) {
  // Logged before it is read: a malformed message leaves its data beside the parse error.
  LOG("InstallParamsChange: {}", LogText(PacketData(packet)));
  InstallerParams params;
  try {
    params = InstallerParamsFromJson(PacketData(packet));
  } catch (const std::exception& e) {
    LOG("Json parse error, please check InstallerParams, {}", e.what());
    return false;
  }
  target.OnInstallParamsChange(params);
  return true;
}

bool OnCheckEnvironmentResult(IInstallNotify& target, const std::shared_ptr<ipc::IpcPacket>& packet) {
  LOG("check envrionment: {}", LogText(PacketData(packet)));  // before it is read, as 50004's
  CheckEnvironmentResultMessage message;
  try {
    message = CheckEnvironmentResultFromJson(PacketData(packet));
  } catch (const std::exception& e) {
    LOG("Json parse error, please check CheckEnvironmentResultMessage, {}", e.what());
    return false;
  }
  InstallStatus status;
  // Result 1 only refreshes the heartbeat and sends no status. Results 2 to 4 become
  // environment-check phases, and only a failure (4) carries the message text. Any other value is
  // accepted and ignored.
  switch (message.result) {
    case 1:
      last_env_check_heartbeat.store(NowNs());
      return true;
    case 2:
      status.code = InstallPhase::kEnvCheckCancelled;
      break;
    case 3:
      status.code = InstallPhase::kEnvCheckPassed;
      break;
    case 4:
      status.code = InstallPhase::kEnvCheckFailed;
      status.message = message.msg;
      break;
    default:
      return true;
  }
  target.OnInstallStatus(status);
  return true;
}

// Only a request whose channel_id equals the configured one sends the front end a user control
// with code 2. A parse failure and a mismatch both still reply null.
json OnStopDownloadQuery(IInstallNotify& target, const json& request) {
  QueryStopDownload query;
  try {
    query = QueryStopDownloadFromJson(request);
  } catch (const std::exception& e) {
    LOG("Json parse error, please check QueryStopDownload, {}", e.what());
    return nullptr;
  }
  GConfig& config = GetGConfig();
  if (query.channel_id == config.config.channel_id) {
    InstallCtrl ctrl;
    ctrl.code = 2;
    ctrl.app_id = config.GetAppIdentity().app_id;
    ctrl.source = config.sdk_product;
    target.OnUserInstallCtrl(ctrl);
  }
  return nullptr;
}

void IInstallNotify::InitIpc() { InitIpc(ipc::IpcContext::Instance()); }

// The handlers keep a raw pointer to this front end, so the endpoint must stop calling them before
// the front end is destroyed. A false return from Register means the id already has a handler,
// which stays in place.
void IInstallNotify::InitIpc(ipc::IpcContext& context) {
  IInstallNotify* target = this;
  const auto handler = context.msg_handler();
  // A second front end in one process keeps the first one's handlers; say so in the log.
  const auto add = [&](int32_t id, bool (*fn)(IInstallNotify&, const std::shared_ptr<ipc::IpcPacket>&)) {
    if (!handler->Register(id, [target, fn](std::shared_ptr<ipc::IpcPacket> p) { return fn(*target, p); })) {
      LOG("ipc handler {} already registered", id);
    }
  };
  add(kAppStateMsg, &OnAppStateMessage);
  add(kInstallCtrlMsg, &OnInstallCtrlMessage);
  // The stop-download responder exists only when install-action is 1.
  if (GetGConfig().install_action == 1 &&
      !context.query_responser()->Register(static_cast<int32_t>(ipc::QueryId::kStopDownload),
                                           [target](const json& request) { return OnStopDownloadQuery(*target, request); })) {
    LOG("ipc query responder {} already registered", static_cast<int32_t>(ipc::QueryId::kStopDownload));
  }
  add(kInstallerParamsMsg, &OnInstallerParamsMessage);
  add(kCheckEnvironmentMsg, &OnCheckEnvironmentResult);
}
