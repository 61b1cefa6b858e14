/*
 * Builds the store's and the uninstaller's command lines from option maps, and provides the real
 * folder and running-store lookups that g_locations holds as a seam tests can replace.
 */
#include "tool/store_product.h"

#include "base/command_line.h"
#include "base/process.h"
#include "product/multi_inst.h"

namespace store_product {

std::map<std::string, std::string> StoreOptions(const std::string& url, bool silent) {
  std::map<std::string, std::string> options{{"from", kStoreFromInstaller}, {"pseudo-protocol", url}};
  // Without silent the key is absent; with it, the key is present with an empty value.
  if (silent) options["silent"] = "";
  return options;
}

std::wstring StoreCommandLine(const std::string& url, bool silent) { return BuildCommandLine(StoreOptions(url, silent)); }

std::wstring UninstallCommandLine() {
  return BuildCommandLine(std::map<std::string, std::string>{{"force-uninstall", "1"}, {"cancel-install", "1"}});
}

Locations Locations::Process() {
  Locations l;
  l.store_dir = [] { return MultiInst::GetInstance().GetComponentVersionDir(kEngineComponentKind, false); };
  l.engine_dir = [] { return MultiInst::GetInstance().GetComponentDir(kEngineComponentKind, false); };
  // A process id of zero is read as no store process found.
  l.store_running = [] { return FindProcessIdByName(kStoreExe) != 0; };
  return l;
}

base::Seam<Locations> g_locations{Locations::Process()};

}  // namespace store_product
