#include "tool/cancel_install.h"

#include <windows.h>

#include <filesystem>
#include <system_error>
#include <vector>

#include "base/folder_trust.h"
#include "base/process.h"
#include "base/system_helpers.h"
#include "log/logger.h"
#include "tool/store_product.h"

bool Uninstall() {
  const store_product::Locations where = store_product::g_locations.Get();
  const std::wstring folder = where.engine_dir ? where.engine_dir() : std::wstring();
  const std::wstring options = store_product::UninstallCommandLine();
  const std::wstring path = store_programs::UninstallerPath(folder);
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (folder.empty() || ec || !std::filesystem::exists(status)) {
    LOG("uninstaller not exist.");
    return false;
  }
  // Started as administrator: never from a folder others could have put it in. The chain stays
  // held until the start, so no level can be renamed and replaced in between.
  std::vector<base::ScopedHandle> held;
  if (const base::TrustVerdict verdict = base::JudgeFolderChain(folder, base::FolderUse::kContents, {}, &held);
      !verdict.ok()) {
    LOG("uninstaller not started, its folder is refused: {}, {}", verdict.Describe(), base::TrustErrorCode(verdict));
    return false;
  }
  // Judged and held to the folder itself: a walk that found a level missing (gone since the
  // uninstaller was seen) judged nothing where it is then started by its path.
  if (!base::WalkHeldTheFolder(held, folder)) {
    LOG("uninstaller not started, its folder is not there: {}", WideToUtf8(folder));
    return false;
  }
  // A failed start is logged with its error where the process is started.
  return ShellExecuteOpen(path, options, nullptr, false, folder, SW_SHOWNORMAL, 0) == 0;
}
