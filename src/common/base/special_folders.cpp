/*
 * Resolves shell folder paths by CSIDL through a replaceable query and keeps each non-empty answer
 * in a process-wide map behind a reader/writer lock. Lookups share the lock; stores take it alone.
 */
#include "base/special_folders.h"

#include <windows.h>
#include <shlobj.h>

#include <map>
#include <mutex>
#include <shared_mutex>

namespace {

struct FolderCache {
  std::shared_mutex lock;
  std::map<int, std::wstring> paths;
};

FolderCache& Cache() {
  static FolderCache cache;
  return cache;
}

}  // namespace

std::optional<std::wstring> QueryFolderPath(int csidl) {
  wchar_t path[1024] = {};
  if (FAILED(::SHGetFolderPathW(nullptr, csidl, nullptr, SHGFP_TYPE_CURRENT, path))) return std::nullopt;
  return std::wstring(path);
}

std::wstring GetSpecialFolderPath(int csidl) {
  auto& cache = Cache();
  {
    std::shared_lock lock(cache.lock);
    const auto it = cache.paths.find(csidl);
    if (it != cache.paths.end()) return it->second;
  }
  // Asked outside the lock: two threads may ask at once, and the first answer stays.
  const auto answer = FolderQuerySeam().Get()(csidl);
  std::wstring result = answer.value_or(std::wstring());
  // Empty answers, failures included, are not stored, so the next call asks the platform again.
  if (!result.empty()) {
    std::unique_lock lock(cache.lock);
    // try_emplace keeps whatever another thread stored first.
    cache.paths.try_emplace(csidl, result);
  }
  return result;
}

base::Seam<std::function<std::optional<std::wstring>(int)>>& FolderQuerySeam() {
  static base::Seam<std::function<std::optional<std::wstring>(int)>> seam(&QueryFolderPath);
  return seam;
}
