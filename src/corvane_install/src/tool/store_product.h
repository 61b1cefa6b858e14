#pragma once
// What the hand-off relies on of the store product's programs: their file names, where they
// lie, the options they are started with and the IPC messages they take. The store, its SDK
// host and its uninstaller are outside this program; only these names and values are shared.

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "base/seam.h"
#include "integration/store_programs.h"

namespace store_product {

// The program names are the engine's (the install stage checks and registers the same files).
using store_programs::kStoreExe;
using store_programs::kUninstallExe;
// The "from" code the store is started with by the installer.
inline constexpr char kStoreFromInstaller[] = "1002";
// The engine component's kind in the product environment.
inline constexpr int32_t kEngineComponentKind = 1;

// Message ids the store's processes take from the installer. Frozen: the store reads them.
enum MessageId : int32_t {
  kPseudoProtocolMessage = 10003,  // to the store: {"content": URL}
  kInstallerStateMessage = 80005,  // to the SDK host: the state record's text as a JSON string
};

// The store's options: "from", "pseudo-protocol" and, when silent, an empty "silent".
std::map<std::string, std::string> StoreOptions(const std::string& url, bool silent);
std::wstring StoreCommandLine(const std::string& url, bool silent);
// The uninstaller's options in cancel mode: "cancel-install" and "force-uninstall", each "1".
std::wstring UninstallCommandLine();

// Where the programs lie and whether the store runs; tests point these at their own folders.
struct Locations {
  // The engine component's versioned folder, which holds the store (not created).
  std::function<std::wstring()> store_dir;
  // The engine component's folder, which holds the uninstaller (not created).
  std::function<std::wstring()> engine_dir;
  // One process snapshot: true while a process named kStoreExe runs.
  std::function<bool()> store_running;

  static Locations Process();
};

extern base::Seam<Locations> g_locations;

}  // namespace store_product
