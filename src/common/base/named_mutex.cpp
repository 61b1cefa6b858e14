#include "base/named_mutex.h"

#include <windows.h>

#include <fmt/format.h>

#include <map>
#include <mutex>

#include "base/object_security.h"
#include "base/scoped_handle.h"
#include "base/system_helpers.h"
#include "product/product_names.h"

namespace {

// Handles of the mutexes this process created, by full name.
std::mutex g_named_mutex_table_lock;
std::map<std::string, base::ScopedHandle> g_named_mutex_table;

std::string FullName(const std::string& name, bool global) { return global ? "Global\\" + name : name; }

}  // namespace

bool AcquireNamedMutex(const std::string& name, bool global) {
  const std::string full = FullName(name, global);
  if (const base::ScopedHandle existing(::OpenMutexA(SYNCHRONIZE, FALSE, full.c_str())); existing) return true;
  if (::GetLastError() != ERROR_FILE_NOT_FOUND) return true;

  const CreateMutexFn create = CreateMutexSeam().Get();
  base::SharedObjectSecurity security(base::SharedObjectKind::kMutex);
  base::ScopedHandle created(create(security.get(), TRUE, full.c_str()));
  const bool already_exists = ::GetLastError() == ERROR_ALREADY_EXISTS;
  // Without a handle nothing guards the name: count it as held rather than let a second
  // instance run, and keep nothing that a later release would mistake for ours.
  if (!created) return true;
  {
    std::lock_guard lock(g_named_mutex_table_lock);
    g_named_mutex_table[full] = std::move(created);
  }
  return already_exists;
}

bool ReleaseNamedMutex(const std::string& name, bool global) {
  const std::string full = FullName(name, global);
  std::lock_guard lock(g_named_mutex_table_lock);
  const auto it = g_named_mutex_table.find(full);
  if (it == g_named_mutex_table.end()) return false;
  g_named_mutex_table.erase(it);
  return true;
}

InstallerMutexName GetInstallerMutexName(uint64_t channel_id, int install_action, bool elevated) {
  if (install_action == 1) return {fmt::format("{}-{}", product_names::kInstallerExe, channel_id), elevated};
  return {product_names::kInstallerExe, true};
}

bool AcquireInstallerMutex(uint64_t channel_id, int install_action, bool elevated) {
  const auto m = GetInstallerMutexName(channel_id, install_action, elevated);
  return AcquireNamedMutex(m.name, m.global);
}

bool ReleaseInstallerMutex(uint64_t channel_id, int install_action, bool elevated) {
  const auto m = GetInstallerMutexName(channel_id, install_action, elevated);
  return ReleaseNamedMutex(m.name, m.global);
}

base::Seam<CreateMutexFn>& CreateMutexSeam() {
  // Asks only for the rights the descriptor gives the desktop's session, so that a process of
  // that session can create over a mutex an elevated process made.
  static base::Seam<CreateMutexFn> seam([](LPSECURITY_ATTRIBUTES security, BOOL owned, LPCSTR name) {
    return ::CreateMutexExA(security, name, owned ? CREATE_MUTEX_INITIAL_OWNER : 0,
                            base::SharedObjectPeerAccess(base::SharedObjectKind::kMutex));
  });
  return seam;
}
