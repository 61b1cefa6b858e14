/*
 * Maps client types to names and back through one fixed table and builds the liveness-mutex name
 * from a type's name. It also lists the types whose liveness is checked.
 */
#include "ipc/client_type.h"

#include <windows.h>

#include <unordered_map>

#include "base/system_helpers.h"

#ifndef FMT_HEADER_ONLY
#define FMT_HEADER_ONLY
#endif
#include <fmt/format.h>

namespace ipc {
namespace {

const std::unordered_map<int32_t, std::string>& NameTable() {
  static const std::unordered_map<int32_t, std::string> table = {
      {0, "UNKNOWN"},
      {10001, "AppStore"},
      {10002, "Emulator"},
      {10003, "Service"},
      {10004, "Update"},
      {10005, "Uninstall"},
      {10006, "Assistant"},
      {10007, "UNKNOWN"},
      {10008, "Installer"},
      {10009, "Launcher"},
      {10010, "VirtualFileSystem"},
      {10011, "InstallerDownloader"},
      {10013, "CboxCrashNotifyHelper"},
      {10014, "CboxHeadless"},
      {10015, "rUvIdurovode"},
      {10016, "GameService"},
      {10017, "CorvaneVm"},
      {10018, "rUzIzeDuvadu"},
      {10019, "CorvaneSetup"},
      {20001, "PccvnSdk"},
      {20002, "PccvnAssistant"},
      {30001, "CvnpcgameSdk"},
      {40001, "PlyxAppstore"},
      {50001, "ZelkSdk"},
      {60001, "BrakovSdk"},
      {70001, "Netbar"},
      {80001, "AppletSdkAdapter"},
  };
  return table;
}

}  // namespace

const std::string& ClientTypeName(ClientType type) {
  // A static, so the returned reference stays valid for the whole process, like the table's own
  // entries.
  static const std::string unknown = kUnknownClientName;
  const auto& table = NameTable();
  const auto found = table.find(static_cast<int32_t>(type));
  return found == table.end() ? unknown : found->second;
}

ClientType ClientTypeFromName(const std::string& name) {
  // Answered before the loop because 10007 also maps to "UNKNOWN"; otherwise the table's unordered
  // iteration could return 10007.
  if (name == kUnknownClientName) return ClientType::kUnknown;
  for (const auto& [value, text] : NameTable()) {
    // The first match in hash order wins; every name other than "UNKNOWN" appears only once.
    if (text == name) return static_cast<ClientType>(value);
  }
  return ClientType::kUnknown;
}

bool IsClientTypeName(const std::string& name) {
  // The system's own upper-case table, the one object names are matched with.
  const std::wstring wide = Utf8ToWide(name);
  for (const auto& entry : NameTable()) {
    // Each table name is widened on every call, and the loop scans all 27 entries linearly.
    const std::wstring known = Utf8ToWide(entry.second);
    if (::CompareStringOrdinal(wide.data(), static_cast<int>(wide.size()), known.data(), static_cast<int>(known.size()),
                               TRUE) == CSTR_EQUAL) {
      return true;
    }
  }
  return false;
}

std::string MakeIpcInitedMutexName(ClientType type, bool global) {
  // For example, kAppStore with global true gives "Global\corvane_ipc_inited_AppStore"; an
  // unlisted type yields the UNKNOWN name.
  return fmt::format("{}corvane_ipc_inited_{}", global ? "Global\\" : "", ClientTypeName(type));
}

bool IsWatchedClientType(ClientType type) {
  switch (type) {
    case ClientType::kAppStore:
    case ClientType::kEmulator:
    case ClientType::kService:
    case ClientType::kAssistant:
    case ClientType::kRUvIdurovode:
    case ClientType::kRUzIzeDuvadu:
      return true;
    // Every other type, kUnknown included, counts as running.
    default:
      return false;
  }
}

}  // namespace ipc
