#pragma once
// Shared by the engine tests: a configuration of the test's own in place of the process's, and
// a front end that records what reaches it from any thread.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "global_config.h"
#include "impl/install_interface.h"

namespace test {

// Points g_config at a configuration parsed from `arguments` until the scope ends.
class ScopedGConfig {
 public:
  explicit ScopedGConfig(std::vector<std::wstring> arguments = {L"CorvaneInstaller.exe"})
      : config_(std::move(arguments)), saved_(std::exchange(g_config, &config_)) {}
  ~ScopedGConfig() { g_config = saved_; }
  ScopedGConfig(const ScopedGConfig&) = delete;
  ScopedGConfig& operator=(const ScopedGConfig&) = delete;
  GConfig* operator->() { return &config_; }
  GConfig& get() { return config_; }

 private:
  GConfig config_;
  GConfig* saved_;
};

class RecordingFrontEnd : public IInstallNotify {
 public:
  void OnInstallStatus(const InstallStatus& status) override { Add([&] { statuses.push_back(status); }); }
  void OnAppStatus(const AppInstallCtrl& ctrl) override { Add([&] { app_statuses.push_back(ctrl); }); }
  void OnInstallParamsChange(const InstallerParams& p) override { Add([&] { params.push_back(p); }); }
  void OnInstallCtrl(const InstallStatus&) override {}
  void OnAppInstallCtrl(const AppInstallCtrl&) override {}
  void OnUserInstallCtrl(const InstallCtrl& ctrl) override { Add([&] { user_ctrls.push_back(ctrl); }); }

  // Waits (a guard of a minute, not a timing) until `done` holds under the lock.
  bool WaitFor(const std::function<bool()>& done) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::minutes(1), done);
  }
  size_t total() const { return statuses.size() + app_statuses.size() + params.size() + user_ctrls.size(); }

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<InstallStatus> statuses;
  std::vector<AppInstallCtrl> app_statuses;
  std::vector<InstallerParams> params;
  std::vector<InstallCtrl> user_ctrls;

 private:
  template <typename F>
  void Add(F f) {
    {
      std::lock_guard lock(mutex);
      f();
    }
    changed.notify_all();
  }
};

}  // namespace test
