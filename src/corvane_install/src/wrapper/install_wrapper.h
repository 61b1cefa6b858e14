#pragma once
// The part of a front end that holds the engine: the engine itself, the install thread and
// the exiting flag, and the one way of stopping them. This is the least of it that the window
// needs; the console front ends add their own.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "impl/install_impl.h"
#include "impl/install_interface.h"

class InstallWrapper : public IInstallNotify {
 public:
  InstallWrapper() = default;
  ~InstallWrapper() override;

  void SetEngine(std::unique_ptr<InstallImpl> engine) { engine_ = std::move(engine); }
  InstallImpl* engine() const { return engine_.get(); }

  // Pause (1), resume (0) and stop (2) from the store, passed to the engine.
  void OnUserInstallCtrl(const InstallCtrl& ctrl) override;
  virtual void Exec() = 0;
  virtual void Exit() = 0;

  // Runs the engine's Main on the install thread (once).
  bool StartInstallThread();
  // Sets exiting, stops the engine and joins the install thread, waiting at most `wait`;
  // a thread that has not ended by then is detached. True when the engine has stopped (no
  // engine, no thread or the thread joined).
  bool ExitInstallTask(std::chrono::milliseconds wait = std::chrono::seconds(3));

  std::atomic<bool> exiting{false};
  // Exit stops the engine through this flag only once, however often it runs.
  std::once_flag exit_once_;

 protected:
  std::unique_ptr<InstallImpl> engine_;
  std::thread install_thread_;
  // Set by the install thread when Main has returned; shared, since a detached thread may
  // outlive this object.
  struct MainDone {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
  };
  std::shared_ptr<MainDone> main_done_ = std::make_shared<MainDone>();
};
