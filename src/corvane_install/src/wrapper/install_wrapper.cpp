#include "wrapper/install_wrapper.h"

#include "base/detached_thread.h"
#include "global_config.h"
#include <objbase.h>

#include "integration/shell_link.h"
#include "log/logger.h"
#include "product/reg_mark.h"
#include "tool/installer_report.h"
#include "tool/launch_market.h"

namespace {
std::atomic<bool> g_detached{false};
constexpr wchar_t kDesktopLinkMark[] = L"pccvn.sdk.desktop_link.mark";
}  // namespace

base::Seam<std::chrono::milliseconds> g_exit_wait{std::chrono::milliseconds(3000)};
base::Seam<InstallThreadMaker> g_install_thread_maker{
    [](std::function<void()> body) { return std::thread(std::move(body)); }};

InstallWrapper::~InstallWrapper() {
  // Exit normally ran already; this only covers a front end dropped without it.
  if (install_thread_.joinable()) ExitInstallTask();
}

bool InstallWrapper::DetachedInstallThread() { return g_detached.load(); }

void InstallWrapper::Exit() {
  std::call_once(exit_once_, [&] { ExitInstallTask(); });
}

void InstallWrapper::OnUserInstallCtrl(const InstallCtrl& ctrl) {
  if (!engine_) return;
  const GConfig& config = GetGConfig();
  if (ctrl.app_id.value_or("") != config.GetAppIdentity().app_id) return;
  if (ctrl.source.value_or("") != config.sdk_product) return;
  switch (ctrl.code) {
    case 0:
      engine_->Resume();
      LOG("[user-ctrl] resume");
      break;
    case 1:
      engine_->Pause();
      LOG("[user-ctrl] pause");
      break;
    case 2:
      LOG("[user-ctrl] stop");
      Exit();
      break;
    default:
      break;
  }
}

InstallThreadStart InstallWrapper::StartInstallThread() {
  // The thread runs before the assignment below completes; an exit (a stop from the store on
  // another thread) must not look at install_thread_ until then, or it finds no thread, skips
  // the wait and leaves the engine running.
  std::lock_guard thread_lock(thread_mutex_);
  if (!engine_ || install_thread_.joinable() || exiting) return InstallThreadStart::kRefused;
  try {
    install_thread_ = g_install_thread_maker.Get()([engine = engine_, done = main_done_] {
      const InstErrorCode code = engine->Main();
      LOG("install main finished {}", ToInt(code));
      std::lock_guard lock(done->mutex);
      done->done = true;
      done->cv.notify_all();
    });
  } catch (const std::system_error& e) {
    LOG("install thread not started: {} (error {})", e.what(), e.code().value());
    constexpr InstErrorCode kFailed = InstErrorCode::kInstallThreadNotStarted;
    GetGConfig().exit_code = ToInt(kFailed);
    ReportError(DtError{.error_code = ToInt(kFailed), .detail_code_0 = e.code().value()});
    return InstallThreadStart::kNotStarted;
  }
  return InstallThreadStart::kStarted;
}

bool InstallWrapper::ExitInstallTask(std::chrono::milliseconds wait) {
  {
    // After this no thread starts, and one that was starting is assigned.
    std::lock_guard thread_lock(thread_mutex_);
    exiting = true;
  }
  OnExiting();
  if (engine_) engine_->Stop();
  if (!install_thread_.joinable()) return true;
  bool done = false;
  if (engine_) {
    // Main's return, not only the final phase: a join must never block.
    std::unique_lock lock(main_done_->mutex);
    done = main_done_->cv.wait_for(lock, wait, [&] { return main_done_->done; });
  }
  if (done) {
    LOG("install_task exit, success");
    install_thread_.join();
    return true;
  }
  LOG("install_task exit stuck");
  ReportError(DtError{.error_code = 103});
  g_detached = true;
  base::AbandonThread(std::move(install_thread_));
  return false;
}

void InstallWrapper::CreateLinks() {
  const GConfig& config = GetGConfig();
  const int32_t desktop = config.config.create_desktop_link.value_or(0);
  const int32_t start_menu = config.config.create_start_menu_link.value_or(0);
  RegMark mark(kDesktopLinkMark);
  bool make_desktop = false;
  if (config.desktop_link_chosen && desktop == 0) {
    mark.Set();
  } else if (!mark.IsSet() && desktop == 1) {
    make_desktop = true;
  }
  if (!make_desktop && start_menu != 1) return;
  // The links need COM on this thread (the silent front end runs this on the install thread).
  const HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  if (make_desktop) CreateStoreDesktopLink();
  if (start_menu == 1) CreateStoreStartMenuLink();
  if (SUCCEEDED(com)) ::CoUninitialize();
}

bool InstallWrapper::LaunchProtocol() {
  const GConfig& config = GetGConfig();
  const bool silent = config.config.pullup_type.value_or(1) != 1;
  std::string url;
  bool ok = false;
  if (!config.config.client_pseudo_protocol.value_or("").empty()) {
    url = *config.config.client_pseudo_protocol;
    ok = LaunchMarketEx(url, silent);
  } else if (HasTargetApp()) {
    ok = LaunchMarketWithApp(url);
  } else {
    ok = LaunchMarket(url);
  }
  if (!ok) LOG("Fail to launch market!!");
  ReportLaunchStore(ok, url);
  return ok;
}
