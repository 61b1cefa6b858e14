#pragma once
// The part of every front end that holds the engine: the engine itself, the install thread,
// the exiting flag and the exit sequence, the pause/resume/stop control from the store, and
// the two hand-off steps after a completed install (links, store launch).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "impl/install_impl.h"
#include "base/seam.h"
#include "impl/install_interface.h"

// How long the exit sequence gives the engine to end after Stop (3 s); tests shorten it.
extern base::Seam<std::chrono::milliseconds> g_exit_wait;

// Makes the install thread; throws the runtime's std::system_error when the system makes none
// (tests make it fail so).
using InstallThreadMaker = std::function<std::thread(std::function<void()> body)>;
extern base::Seam<InstallThreadMaker> g_install_thread_maker;

// What StartInstallThread did.
enum class InstallThreadStart {
  kStarted,
  kRefused,     // no engine, a thread was started already, or the run is exiting
  kNotStarted,  // the system made no thread: the run has failed (exit code and "dt_error" 109)
};

class InstallWrapper : public IInstallNotify {
 public:
  InstallWrapper() = default;
  ~InstallWrapper() override;

  // Replaces (and so releases) any engine held before.
  void SetEngine(std::shared_ptr<InstallImpl> engine) { engine_ = std::move(engine); }
  InstallImpl* engine() const { return engine_.get(); }

  // Pause (1), resume (0) and stop (2) from the store, for this app and SDK product only.
  void OnUserInstallCtrl(const InstallCtrl& ctrl) override;
  virtual void Exec() = 0;
  // Runs the exit sequence once; later (or concurrent) calls return when it has run.
  virtual void Exit();

  // Runs the engine's Main on the install thread (once). The thread shares ownership of the
  // engine, so an engine left running at exit is never destroyed under it. A thread the system
  // does not make fails the run: the exit code is set and reported; nothing sends a status.
  InstallThreadStart StartInstallThread();
  // Sets exiting, stops the engine and joins the install thread once Main has returned,
  // waiting at most `wait`; a thread that has not ended by then is detached ("dt_error" 103).
  // True when the engine has stopped (no engine, no thread or the thread joined).
  bool ExitInstallTask(std::chrono::milliseconds wait);
  bool ExitInstallTask() { return ExitInstallTask(g_exit_wait.Get()); }

  // The store's desktop and Start-menu links after a completed install.
  static void CreateLinks();
  // Hands over to the store after a completed install; false when the delivery failed.
  static bool LaunchProtocol();

  // True once an install thread was detached at exit: the process must end without running
  // static destructors under it.
  static bool DetachedInstallThread();

  std::atomic<bool> exiting{false};
  std::once_flag exit_once_;

 protected:
  // Called by the exit sequence right after `exiting` is set: a front end that waits for the
  // run's end wakes here, whatever path ends the run.
  virtual void OnExiting() {}

  std::shared_ptr<InstallImpl> engine_;
  // Guards the start of install_thread_ against an exit on another thread.
  std::mutex thread_mutex_;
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
