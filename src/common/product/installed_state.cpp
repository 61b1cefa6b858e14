/*
 * Answers whether the store is installed, fully installed or only partly installed. Each answer is
 * worked out once per process behind its own system one-time-initialisation object and then served
 * from that cache. The uncached rules take a MultiInst, so they can be run on any product
 * environment, while the cached wrappers use the program's instance. The fully-installed rule
 * builds on the installed answer, and the partly-installed one builds on both, so asking the
 * partly-installed question first fills all three caches.
 */
#include "product/installed_state.h"

#include <windows.h>

#include <filesystem>
#include <system_error>

#include "base/registry.h"
#include "base/text_helpers.h"
#include "product/multi_inst.h"

namespace {

// Installs older than this carry no store UI library.
constexpr wchar_t kUiLibraryVersion[] = L"3.0.87.0";
// A BrandCode that makes a missing UI library count as incomplete whatever the main version is.
constexpr uint32_t kBrandWithoutUiLibrary = 10;

// One system one-time-initialisation object per predicate.
struct CachedAnswer {
  INIT_ONCE once = INIT_ONCE_STATIC_INIT;
  bool value = false;
};

// With flags 0, a second thread waits until the first thread finishes computing. Only the thread
// told the object is pending computes the answer. If the begin call fails, the cached false is
// returned.
template <typename Compute>
bool Once(CachedAnswer& cache, Compute compute) {
  BOOL pending = FALSE;
  if (::InitOnceBeginInitialize(&cache.once, 0, &pending, nullptr) && pending) {
    cache.value = compute();
    ::InitOnceComplete(&cache.once, 0, nullptr);
  }
  return cache.value;
}

CachedAnswer g_installed;
CachedAnswer g_fully_installed;
CachedAnswer g_partly_installed;

}  // namespace

std::wstring StoreUiDllPath(const MultiInst& product) {
  return (std::filesystem::path(product.GetComponentVersionDir(1, false)) / L"store_ui_dll.dll").wstring();
}

bool ComputeCvnInstalled(const MultiInst& product) {
  return product.GetMainVersion() != kNoVersion && product.IsInstalled();
}

bool ComputeCvnFullyInstalled(const MultiInst& product, bool installed) {
  if (!installed) return false;
  std::error_code ec;
  const auto status = std::filesystem::status(StoreUiDllPath(product), ec);
  // Any file type other than not_found counts as present, including a folder. A status error skips
  // this test and falls through to the registry rules.
  if (!ec && status.type() != std::filesystem::file_type::not_found) return true;
  const uint64_t brand = RegGetQword(HKEY_CURRENT_USER, product.GetRegKey(1), L"BrandCode", 0);
  if (static_cast<uint32_t>(brand) == kBrandWithoutUiLibrary) return false;
  return CompareVersion(product.GetMainVersion(), kUiLibraryVersion) < 0;
}

bool IsCvnInstalled() {
  return Once(g_installed, [] { return ComputeCvnInstalled(MultiInst::GetInstance()); });
}

bool IsCvnFullyInstalled() {
  return Once(g_fully_installed, [] { return ComputeCvnFullyInstalled(MultiInst::GetInstance(), IsCvnInstalled()); });
}

bool IsCvnPartlyInstalled() {
  return Once(g_partly_installed, [] { return IsCvnInstalled() && !IsCvnFullyInstalled(); });
}

std::wstring GetStoreUiDllPath() { return StoreUiDllPath(MultiInst::GetInstance()); }
