#pragma once
// The interface through which the engine and the store's processes reach a front end, and the
// installer's IPC message handlers that feed it.

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "impl/install_messages.h"
#include "impl/install_status.h"

namespace ipc {
class IpcContext;
struct IpcPacket;
}  // namespace ipc

class IInstallNotify {
 public:
  virtual ~IInstallNotify() = default;

  // Entry points: any thread may call these.
  virtual void OnInstallStatus(const InstallStatus& status) = 0;
  virtual void OnAppStatus(const AppInstallCtrl& ctrl) = 0;
  virtual void OnInstallParamsChange(const InstallerParams& /*params*/) {}
  virtual HWND GetHwnd() { return nullptr; }
  // Run by the front end itself after the entry points above, on the thread it chooses.
  virtual void OnInstallCtrl(const InstallStatus& status) = 0;
  virtual void OnAppInstallCtrl(const AppInstallCtrl& ctrl) = 0;
  // Called on an IPC handler thread (50002, and query 50001 in the download-only instance).
  virtual void OnUserInstallCtrl(const InstallCtrl& ctrl) = 0;
  virtual void OnInstallerParamsChange(const InstallerParams& /*params*/) {}

  // Registers the message handlers (and, when install-action is 1, the stop-download
  // responder) on the process's IPC endpoint with this front end as their target. Called once
  // by each front end's constructor; the endpoint is shut down before the front end dies.
  void InitIpc();
  void InitIpc(ipc::IpcContext& context);
};

// The store's app states and the installer's event names for them (19 pairs, exact keys).
extern const std::unordered_map<std::string, std::string> AppStatusEventNames;

// Steady-clock nanoseconds of the last environment-check heartbeat (message 50005, result 1);
// 0 before the first. Written by the IPC handler, read by the window's watch.
extern std::atomic<int64_t> last_env_check_heartbeat;

// The handlers, callable without the endpoint. Each returns true when the message was handled,
// false when it was rejected (logged, nothing else happens).
bool OnAppStateMessage(IInstallNotify& target, const std::shared_ptr<ipc::IpcPacket>& packet);
bool OnInstallCtrlMessage(IInstallNotify& target, const std::shared_ptr<ipc::IpcPacket>& packet);
bool OnInstallerParamsMessage(IInstallNotify& target, const std::shared_ptr<ipc::IpcPacket>& packet);
bool OnCheckEnvironmentResult(IInstallNotify& target, const std::shared_ptr<ipc::IpcPacket>& packet);
// Reply of query 50001: always null.
nlohmann::json OnStopDownloadQuery(IInstallNotify& target, const nlohmann::json& request);
