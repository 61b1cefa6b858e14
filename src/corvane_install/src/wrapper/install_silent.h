#pragma once
// The silent front end: no window. Exec runs the engine on the install thread, waits until the
// run has ended, and the completion work (links, marker, store launch) runs in the engine's
// final notification.

#include <condition_variable>
#include <mutex>

#include "wrapper/install_wrapper.h"

class InstallSilent : public InstallWrapper {
 public:
  // Registers the IPC handlers with this object as their target unless `register_ipc` is
  // false (tests that build several front ends in one process).
  explicit InstallSilent(bool register_ipc = true);

  void OnInstallStatus(const InstallStatus& status) override { OnInstallCtrl(status); }
  void OnAppStatus(const AppInstallCtrl& ctrl) override { OnAppInstallCtrl(ctrl); }
  void OnInstallCtrl(const InstallStatus& status) override;
  void OnAppInstallCtrl(const AppInstallCtrl&) override {}
  void Exec() override;

  void SetFinished();
  bool finished() const { return finished_; }

 protected:
  void OnExiting() override { SetFinished(); }

 private:
  std::mutex mutex_;
  std::condition_variable finished_cv_;
  bool finished_ = false;
};
