#include "base/named_mutex.h"

#include <windows.h>

#include <fmt/format.h>

#include <atomic>
#include <map>
#include <mutex>

#include "base/system_helpers.h"

namespace {

// Handles of the mutexes this process created, by full name.
std::mutex g_named_mutex_table_lock;
std::map<std::string, HANDLE> g_named_mutex_table;

std::atomic<CreateMutexFn> g_create_mutex{nullptr};

std::string FullName(const std::string& name, bool global) { return global ? "Global\\" + name : name; }

}  // namespace

bool AcquireNamedMutex(const std::string& name, bool global) {
  const std::string full = FullName(name, global);
  if (HANDLE existing = ::OpenMutexA(MUTEX_ALL_ACCESS, FALSE, full.c_str())) {
    ::CloseHandle(existing);
    return true;
  }
  if (::GetLastError() != ERROR_FILE_NOT_FOUND) return true;

  const CreateMutexFn create = g_create_mutex.load();
  HANDLE created = (create ? create : &::CreateMutexA)(GetNullDaclSecurityAttributes(), TRUE, full.c_str());
  const bool already_exists = ::GetLastError() == ERROR_ALREADY_EXISTS;
  // Without a handle nothing guards the name: count it as held rather than let a second
  // instance run, and keep nothing that a later release would mistake for ours.
  if (!created) return true;
  {
    std::lock_guard lock(g_named_mutex_table_lock);
    auto [it, inserted] = g_named_mutex_table.try_emplace(full, created);
    if (!inserted) {
      if (it->second) ::CloseHandle(it->second);
      it->second = created;
    }
  }
  return already_exists;
}

bool ReleaseNamedMutex(const std::string& name, bool global) {
  const std::string full = FullName(name, global);
  std::lock_guard lock(g_named_mutex_table_lock);
  const auto it = g_named_mutex_table.find(full);
  if (it == g_named_mutex_table.end()) return false;
  if (it->second) ::CloseHandle(it->second);
  g_named_mutex_table.erase(it);
  return true;
}

InstallerMutexName GetInstallerMutexName(uint64_t channel_id, int install_action, bool elevated) {
  if (install_action == 1) return {fmt::format("{}-{}", "CorvaneInstaller.exe", channel_id), elevated};
  return {"CorvaneInstaller.exe", true};
}

bool AcquireInstallerMutex(uint64_t channel_id, int install_action, bool elevated) {
  const auto m = GetInstallerMutexName(channel_id, install_action, elevated);
  return AcquireNamedMutex(m.name, m.global);
}

bool ReleaseInstallerMutex(uint64_t channel_id, int install_action, bool elevated) {
  const auto m = GetInstallerMutexName(channel_id, install_action, elevated);
  return ReleaseNamedMutex(m.name, m.global);
}

void SetCreateMutexForTesting(CreateMutexFn create) { g_create_mutex.store(create); }
