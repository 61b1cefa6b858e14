#pragma once
// The client types of the product family's processes. A type's name is the name of the
// channel its processes receive on and part of the liveness mutex a running endpoint holds.

#include <cstdint>
#include <string>

namespace ipc {

enum class ClientType : int32_t {
  kUnknown = 0,
  kAppStore = 10001,
  kEmulator = 10002,
  kService = 10003,
  kUpdate = 10004,
  kUninstall = 10005,
  kAssistant = 10006,
  kUnused10007 = 10007,
  kInstaller = 10008,
  kLauncher = 10009,
  kVirtualFileSystem = 10010,
  kInstallerDownloader = 10011,
  kCboxCrashNotifyHelper = 10013,
  kCboxHeadless = 10014,
  kRUvIdurovode = 10015,
  kGameService = 10016,
  kCorvaneVm = 10017,
  kRUzIzeDuvadu = 10018,
  kCorvaneSetup = 10019,
  kPccvnSdk = 20001,
  kPccvnAssistant = 20002,
  kCvnpcgameSdk = 30001,
  kPlyxAppstore = 40001,
  kZelkSdk = 50001,
  kBrakovSdk = 60001,
  kNetbar = 70001,
  kAppletSdkAdapter = 80001,
};

inline constexpr char kUnknownClientName[] = "UNKNOWN";

// "UNKNOWN" for 10007 and every value outside the table.
const std::string& ClientTypeName(ClientType type);
// The type named so; kUnknown for a name outside the table.
ClientType ClientTypeFromName(const std::string& name);
// True for a name some client type's channel carries (including "UNKNOWN"). Kernel object
// names ignore case, so "appstore" names the same objects as "AppStore": compared that way.
bool IsClientTypeName(const std::string& name);

// "{Global\}corvane_ipc_inited_<name>".
std::string MakeIpcInitedMutexName(ClientType type, bool global);

// Types whose liveness mutex is tested before a send; every other type counts as running.
bool IsWatchedClientType(ClientType type);

}  // namespace ipc
