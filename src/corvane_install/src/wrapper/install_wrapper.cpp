#include "wrapper/install_wrapper.h"

#include "log/logger.h"

InstallWrapper::~InstallWrapper() {
  ExitInstallTask();
  // A detached install thread may still run the engine: it must not be destroyed under it.
  std::lock_guard lock(main_done_->mutex);
  if (!main_done_->done) (void)engine_.release();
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
    std::lock_guard lock(done->mutex);
    done->done = true;
    done->cv.notify_all();
  });
  return true;
}

bool InstallWrapper::ExitInstallTask(std::chrono::milliseconds wait) {
  exiting = true;
  if (engine_) engine_->Stop();
  if (!install_thread_.joinable()) return true;
  bool done = false;
  {
    std::unique_lock lock(main_done_->mutex);
    done = main_done_->cv.wait_for(lock, wait, [&] { return main_done_->done; });
  }
  if (done) {
    install_thread_.join();
    return true;
  }
  LOG("install thread did not stop in time; detached");
  install_thread_.detach();
  return false;
}
