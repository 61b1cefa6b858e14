/*
 * Guards the paths that are built from outside names. JoinUnder keeps a joined path inside its
 * base folder, IsPlainAppId screens an app id before it becomes a path part, and IsDriveFolder
 * accepts only a lettered drive folder.
 */
#include "wrapper/path_guard.h"

#include <cwctype>
#include <filesystem>

#include "install_config.h"

namespace fs = std::filesystem;

std::optional<std::wstring> JoinUnder(const std::wstring& base, const std::wstring& relative) {
  if (base.empty() || relative.empty()) return std::nullopt;
  const fs::path rel(relative);
  // A rooted or drive-named relative part would replace the base when joined, so it is refused
  // first.
  if (rel.has_root_name() || rel.has_root_directory()) return std::nullopt;
  const fs::path root = fs::path(base).lexically_normal();
  const fs::path joined = (root / rel).lexically_normal();
  const fs::path inside = joined.lexically_relative(root);
  // For example, base "C:\res" and relative "a\..\..\x" give "C:\x", which is "..\x" relative to
  // the base and is refused; relative "." gives "." and is refused too.
  if (inside.empty() || inside == L"." || *inside.begin() == L"..") return std::nullopt;
  return joined.wstring();
}

bool IsPlainAppId(const std::string& app_id) {
  return !app_id.empty() && app_id != "." && app_id != ".." && IsAcceptableAppId(app_id);
}

bool IsDriveFolder(const std::wstring& folder) {
  // iswalpha may accept non-ASCII letters, so the extra check below 128 keeps the drive letter to
  // A-Z or a-z.
  return folder.size() >= 3 && std::iswalpha(folder[0]) && folder[0] < 128 && folder[1] == L':' &&
         folder[2] == L'\\';
}
