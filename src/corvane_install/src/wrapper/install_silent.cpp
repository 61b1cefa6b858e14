/*
 * Runs the install without a window. Exec starts the engine thread only when the product is not
 * installed yet, then blocks on the condition variable until SetFinished is called, either by a
 * final status, by the exit hook or because the thread was not started. A completion status
 * creates links, sets the SDK marker and pulls up the store.
 */
#include "wrapper/install_silent.h"

#include "global_config.h"
#include "log/logger.h"
#include "product/installed_state.h"
#include "product/reg_mark.h"
#include "tool/installer_report.h"

namespace {

void ReportCommonAction(const char* state) { ReportInstallerEvent("common_action", {{"state", state}}); }

}  // namespace

InstallSilent::InstallSilent(bool register_ipc) {
  if (register_ipc) InitIpc();
}

void InstallSilent::SetFinished() {
  {
    std::lock_guard lock(mutex_);
    finished_ = true;
  }
  finished_cv_.notify_all();
}

void InstallSilent::Exec() {
  ReportCommonAction("start");
  if (!IsCvnInstalled()) {
    if (StartInstallThread() != InstallThreadStart::kStarted) {
      // Nothing will ever send a final status: the run ends here with what is configured (a
      // thread the system did not make has set its exit code).
      LOG("install thread not started");
      SetFinished();
    }
    {
      std::unique_lock lock(mutex_);
      // The predicate also covers a SetFinished that ran before this wait began.
      finished_cv_.wait(lock, [&] { return finished_; });
    }
    Exit();
    return;
  }
  // Already installed: the completion work runs at once on this thread, with no wait.
  OnInstallStatus(InstallStatus{InstallPhase::kComplete});
}

void InstallSilent::OnInstallCtrl(const InstallStatus& status) {
  const GConfig& config = GetGConfig();
  switch (status.code) {
    case InstallPhase::kComplete:
      if (config.install_action != 1) CreateLinks();
      if (config.install_by_sdk == 1) RegMark(L"pccvn.sdk.mark").Set();
      ReportCommonAction("complete");
      // A missing pullup_type counts as 1, so the store is launched unless it is set to 0.
      if (config.config.pullup_type.value_or(1) != 0) LaunchProtocol();
      SetFinished();
      break;
    case InstallPhase::kError:
    case InstallPhase::kCancelled:
    case InstallPhase::kInstallerRunning:
    case InstallPhase::kHandedOver:
      SetFinished();
      break;
    default:
      break;
  }
}
