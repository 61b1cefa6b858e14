#include "wrapper/install_wrapper.h"

#include "log/logger.h"

InstallWrapper::~InstallWrapper() {
  ExitInstallTask();
  // A detached install thread may still run the engine: it must not be destroyed under it.
  if (!main_done_->load()) (void)engine_.release();
}

void InstallWrapper::OnUserInstallCtrl(const InstallCtrl& ctrl) {
  if (!engine_) return;
  switch (ctrl.code) {
    case 0:
      engine_->Resume();
      break;
    case 1:
      engine_->Pause();
      break;
    case 2:
      engine_->Stop();
      break;
    default:
      break;
  }
}

bool InstallWrapper::StartInstallThread() {
  if (!engine_ || install_thread_.joinable() || exiting) return false;
  InstallImpl* engine = engine_.get();
  auto done = main_done_;
  install_thread_ = std::thread([engine, done] {
    const InstErrorCode code = engine->Main();
    LOG("install main finished {}", ToInt(code));
    done->store(true);
  });
  return true;
}

bool InstallWrapper::ExitInstallTask(std::chrono::milliseconds wait) {
  exiting = true;
  if (engine_) engine_->Stop();
  if (!install_thread_.joinable()) return true;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (!main_done_->load() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (main_done_->load()) {
    install_thread_.join();
    return true;
  }
  LOG("install thread did not stop in time; detached");
  install_thread_.detach();
  return false;
}
