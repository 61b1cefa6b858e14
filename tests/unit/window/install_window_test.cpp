// The installer window: status display, the record queue, close and exit, the child message.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "box_test_support.h"
#include "window_test_support.h"
#include "wrapper/skin_setup.h"
#include "wrapper/tiny_message_box.h"

namespace {

using namespace window_test;
using namespace DuiLib;
namespace ui = DuiLib::ui_test;

std::filesystem::path Installer() {
  wchar_t path[MAX_PATH];
  ::GetModuleFileNameW(nullptr, path, MAX_PATH);
  return std::filesystem::path(path).parent_path() / CORVANE_INSTALLER_REL;
}

class InstallWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    module_ = ::LoadLibraryExW(Installer().c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_NE(module_, nullptr);
    ASSERT_TRUE(SetUpWindowSkin(module_));
    // The window's icon comes from the test program itself.
    CPaintManagerUI::SetInstance(::GetModuleHandleW(nullptr));
    config_.config.config.display_name = "";
  }
  void TearDown() override {
    window_.reset();
    ui::PumpUntilIdle();
    CPaintManagerUI::ResetResources();
    if (module_) ::FreeLibrary(module_);
  }
  // A window on the installing card, not shown, its controls bound.
  InstallWindow& Open(size_t engine_components = SIZE_MAX) {
    window_ = std::make_unique<InstallWindow>();
    if (engine_components != SIZE_MAX) window_->SetEngine(std::make_unique<FakeEngine>(recorder_, engine_components));
    EXPECT_TRUE(window_->CreateMainWindow());
    ui::PumpUntilIdle();
    return *window_;
  }
  void Status(InstallStatus status) {
    window_->OnInstallStatus(status);
    ui::PumpUntilIdle();
  }
  std::wstring Text(const wchar_t* name) { return ui::Find(*window_, name)->GetText(); }

  ScopedConfig config_;
  Recorder recorder_;
  base::Seam<WindowServices>::ScopedOverride services_ = g_window_services.Override(recorder_.Services());
  HMODULE module_ = nullptr;
  std::unique_ptr<InstallWindow> window_;
};

InstallStatus Make(InstallPhase code, std::optional<int32_t> type = std::nullopt, std::optional<double> percent = {}) {
  InstallStatus s;
  s.code = code;
  if (type) s.component = static_cast<ComponentType>(*type);
  s.percent = percent;
  return s;
}

// Purpose: download and install texts, bar values and component names, also for types the table lacks.
TEST_F(InstallWindowTest, ProgressTextsAndBar) {
  struct Case {
    uint32_t flags;
    InstallStatus status;
    std::wstring text;
    int bar;
  } cases[] = {
      {kFlagShowAppInstall, Make(InstallPhase::kDownloading, {}, 55.5), L"9.99% 正在下载Pavoro组件，请稍候...", 9},
      {0, Make(InstallPhase::kDownloading, 3, 40.0), L"40.00% 正在下载Android子系统，请稍候...", 40},
      {0, Make(InstallPhase::kDownloading, 201, 10.0), L"10.00% 正在下载，请稍候...", 10},
      {0, Make(InstallPhase::kDownloading, -1), L"0.00% 正在下载，请稍候...", 0},
      {kFlagShowAppInstall, Make(InstallPhase::kInstalling), L"正在准备所需环境", 18},
      {0, Make(InstallPhase::kInstalling), L"正在准备所需环境", 100},
      {0, Make(InstallPhase::kInstalling, 12), L"正在安装Hoxen引擎，请稍候...", 100},
  };
  for (const auto& c : cases) {
    config_.config.flags = c.flags;
    Open();
    Status(c.status);
    EXPECT_EQ(Text(L"installing_precent_label"), c.text) << Narrow(c.text);
    EXPECT_EQ(static_cast<CProgressUI*>(ui::Find(*window_, L"installing_progress"))->GetValue(), c.bar);
    window_.reset();
  }
}

// Purpose: failures show their text with the exit code in the error colour; the uninstall case asks, uninstalls and exits.
TEST_F(InstallWindowTest, FailureTextsColourAndUninstallCase) {
  struct Case {
    int32_t install_ui, exit_code;
    std::wstring text;
  } cases[] = {
      {0, 2, L"网络下载失败，请检查网络后重新安装[2]"},
      {0, 6, L"网络下载失败，请检查网络后重新安装[6]"},
      {0, 5, L"安装失败，请重试[5]"},
      {1, 2, L"安装失败，请重新尝试下载[2]"},
  };
  for (const auto& c : cases) {
    config_.config.install_ui = c.install_ui;
    config_.config.exit_code = c.exit_code;
    Open();
    Status(Make(InstallPhase::kDownloading, 1, 30.0));
    Status(Make(InstallPhase::kError));
    auto* label = ui::Find(*window_, L"installing_precent_label");
    EXPECT_EQ(label->GetText(), c.text) << Narrow(c.text);
    EXPECT_EQ(label->GetTextColor(), 0xFFFF0055u);
    EXPECT_EQ(static_cast<CProgressUI*>(ui::Find(*window_, L"installing_progress"))->GetValue(), 30);
    EXPECT_TRUE(ui::Find(*window_, L"close_btn")->IsVisible());
    window_.reset();
  }
  EXPECT_EQ(recorder_.Count("uninstall"), 0u);
  config_.config.flags = kFlagUninstallOnCancel;
  config_.config.config.display_name = "Demo";
  Open();
  Status(Make(InstallPhase::kCancelled));
  ASSERT_EQ(recorder_.boxes.size(), 1u);
  EXPECT_EQ(recorder_.boxes[0].card_id, "install_failed_card");
  EXPECT_EQ(recorder_.boxes[0].title, L"Demo安装失败");
  EXPECT_EQ(recorder_.Count("uninstall"), 1u);
  EXPECT_EQ(recorder_.Count("release_mutex"), 1u);
  EXPECT_TRUE(RunEnded(*window_));
}

// Purpose: another installer running: a parentless box whose title depends on sdk-product, then the run ends.
TEST_F(InstallWindowTest, ExistingInstallerBox) {
  for (const auto& [product, title] : {std::pair<std::string, std::wstring>{"GardMgr", L"提示"},
                                       {"GardMgrX", L"下载提示"}, {"", L"下载提示"}}) {
    config_.config.sdk_product = product;
    recorder_.boxes.clear();
    Open();
    Status(Make(InstallPhase::kInstallerRunning));
    ASSERT_EQ(recorder_.boxes.size(), 1u);
    EXPECT_EQ(recorder_.boxes[0].title, title);
    EXPECT_EQ(recorder_.boxes[0].parent, nullptr);
    EXPECT_EQ(recorder_.boxes[0].source_card, "none_card");
    EXPECT_EQ(recorder_.boxes[0].link.number, FeedbackGroupLink{}.number);
    EXPECT_TRUE(RunEnded(*window_));
    window_.reset();
  }
}

// Purpose: only the first environment-check result counts, and only when the check was asked for.
TEST_F(InstallWindowTest, EnvironmentResultHandledOnce) {
  Open();
  EXPECT_TRUE(window_->HandleCheckEnvironmentResult(9));  // no check asked for
  config_.config.flags = kFlagCheckEnvironment;
  EXPECT_FALSE(window_->HandleCheckEnvironmentResult(9));
  EXPECT_TRUE(window_->HandleCheckEnvironmentResult(11));
  EXPECT_EQ(recorder_.Count("remove_task:0"), 1u);
  window_.reset();

  // Passed: the store takes over and the watch ends the run once the store is gone.
  Open();
  recorder_.store_running = true;
  Status(Make(InstallPhase::kEnvCheckPassed));
  EXPECT_TRUE(window_->install_started());
  EXPECT_EQ(recorder_.Count("launch_market"), 1u);
  EXPECT_EQ(window_->run_phase(), RunPhase::kStoreInstalling);
  recorder_.store_running = false;
  ASSERT_TRUE(PumpUntil([&] { return window_->GetHWND() == nullptr; }));
  EXPECT_TRUE(RunEnded(*window_));
  // A later result is ignored: the queue is closed after the exit, nothing else happens.
  Status(Make(InstallPhase::kEnvCheckFailed));
  EXPECT_TRUE(recorder_.boxes.empty());
}

// Purpose: the store's end, seen by the store watch while a box is open, waits for the box; then the run ends.
TEST_F(InstallWindowTest, StoreGoneWaitsForAnOpenBox) {
  config_.config.flags = kFlagCheckEnvironment;
  Open();
  window_->SwitchCard("install_start_card", "installing_card", false);
  recorder_.store_running = true;
  Status(Make(InstallPhase::kEnvCheckPassed));
  ASSERT_TRUE(window_->store_watch_running());
  bool ended_inside = true;
  recorder_.box_result = kBoxCancel;
  recorder_.inside_box = [&] {
    recorder_.store_running = false;
    // The watch's news has arrived: it waits in the queue, or (wrongly) ended the run at once.
    EXPECT_TRUE(PumpUntil([&] { return window_->queued_records() == 1 || window_->exiting; }));
    ended_inside = window_->exiting || window_->GetHWND() == nullptr;
  };
  ::PostMessageW(window_->GetHWND(), WM_CLOSE, 0, 0);
  ui::PumpUntilIdle();
  ASSERT_EQ(recorder_.boxes.size(), 1u);
  EXPECT_EQ(recorder_.boxes[0].card_id, "quit_install_card");
  EXPECT_FALSE(ended_inside);
  EXPECT_TRUE(RunEnded(*window_));
  EXPECT_EQ(window_->current_card(), "install_complete_card");
}

// Purpose: a posted 1040 carries nothing; a forged one with a pointer neither crashes nor changes anything.
TEST_F(InstallWindowTest, ForgedStatusMessageIsHarmless) {
  Open();
  const std::wstring before = Text(L"installing_precent_label");
  ::PostMessageW(window_->GetHWND(), kMsgInstallStatus, 0x1234, static_cast<LPARAM>(0xDEADBEEF));
  ::PostMessageW(window_->GetHWND(), kMsgAppStatus, 0, static_cast<LPARAM>(0xDEADBEEF));
  ::PostMessageW(window_->GetHWND(), kMsgParamsChange, 0, static_cast<LPARAM>(0xDEADBEEF));
  ui::PumpUntilIdle();
  EXPECT_EQ(Text(L"installing_precent_label"), before);
}

// Purpose: while a box is open, records that end the run wait in order; progress behind them passes in order; after the box the run ends.
TEST_F(InstallWindowTest, RecordsThatEndTheRunWaitForAnOpenBox) {
  config_.config.config.app_id = "com.demo.app";
  Open();
  RunPhase phase_inside = RunPhase::kClosed;
  std::vector<std::wstring> texts_inside;
  recorder_.box_result = kBoxCancel;
  recorder_.inside_box = [&] {
    AppInstallCtrl removed;
    removed.pkgname = "com.demo.app";
    removed.status = "app_download_removed";
    window_->OnInstallStatus(Make(InstallPhase::kHandedOver));
    window_->OnAppStatus(removed);
    window_->OnInstallStatus(Make(InstallPhase::kDownloading, 1, 20.0));
    window_->OnInstallStatus(Make(InstallPhase::kDownloading, 1, 30.0));
    // Each turn of the loop hands over one announcement; the last text is what stays.
    ui::PumpUntilIdle();
    texts_inside.push_back(Text(L"installing_precent_label"));
    phase_inside = window_->run_phase();
  };
  // The quit box is the open box here.
  ::PostMessageW(window_->GetHWND(), WM_CLOSE, 0, 0);
  ui::PumpUntilIdle();
  EXPECT_EQ(phase_inside, RunPhase::kIdle);
  // The progress records passed the two that wait, in their own order.
  ASSERT_EQ(texts_inside.size(), 1u);
  EXPECT_EQ(texts_inside[0], L"30.00% 正在下载Pavoro组件，请稍候...");
  EXPECT_TRUE(RunEnded(*window_));
  EXPECT_EQ(window_->queued_records(), 0u);
  // After the exit nothing more is queued.
  window_->OnInstallStatus(Make(InstallPhase::kDownloading, 1, 50.0));
  EXPECT_EQ(window_->queued_records(), 0u);
}

// Purpose: the feedback box holds back what ends the run (a record, a stop from another thread), as the message box does.
TEST_F(InstallWindowTest, FeedbackBoxHoldsRecordsThatEndTheRun) {
  for (bool from_store : {false, true}) {
    SCOPED_TRACE(from_store);
    RunPhase phase_inside = RunPhase::kClosed;
    std::string source;
    WindowServices services = recorder_.Services();
    services.feedback_box = [&](HWND, const std::string& card, const FeedbackGroupLink&) {
      source = card;
      if (from_store) {
        // The store's stop arrives on an IPC thread.
        std::thread([&] { window_->OnUserInstallCtrl(InstallCtrl{.code = 2, .app_id = "", .source = ""}); }).join();
      } else {
        window_->OnInstallStatus(Make(InstallPhase::kHandedOver));
      }
      ui::PumpUntilIdle();
      phase_inside = window_->run_phase();
    };
    auto scope = g_window_services.Override(services);
    Open(1);
    window_->SwitchCard("install_start_card", "installing_card", false);
    ASSERT_TRUE(ui::Click(*window_, L"feedback_label"));
    EXPECT_EQ(source, "installing_card");
    EXPECT_EQ(phase_inside, RunPhase::kIdle);
    EXPECT_TRUE(RunEnded(*window_));
    window_.reset();
  }
}

// Purpose: the close-button timer: 20 s per component (20 s without an engine, 0 with no components), armed once; it brings the button back.
TEST_F(InstallWindowTest, CloseTimerPeriodAndEffect) {
  struct Case {
    size_t components;
    UINT period;
  } cases[] = {{SIZE_MAX, 20000}, {3, 60000}};
  for (const auto& c : cases) {
    Open(c.components);
    Status(Make(InstallPhase::kInstallStart));
    UINT period = 0;
    ASSERT_TRUE(ui::HasTimer(*window_, L"close_btn", InstallUI::kCloseTimerId, &period));
    EXPECT_EQ(period, c.period);
    EXPECT_FALSE(ui::Find(*window_, L"close_btn")->IsVisible());
    // A close request while installing is refused without a box.
    ::SendMessageW(window_->GetHWND(), WM_CLOSE, 0, 0);
    EXPECT_TRUE(recorder_.boxes.empty());
    EXPECT_NE(window_->GetHWND(), nullptr);
    ASSERT_TRUE(ui::FireTimer(*window_, L"close_btn", InstallUI::kCloseTimerId));
    EXPECT_TRUE(ui::Find(*window_, L"close_btn")->IsVisible());
    EXPECT_FALSE(window_->installing());
    EXPECT_FALSE(ui::HasTimer(*window_, L"close_btn", InstallUI::kCloseTimerId));
    // Armed only once in the window's life.
    Status(Make(InstallPhase::kInstallStart));
    EXPECT_FALSE(ui::HasTimer(*window_, L"close_btn", InstallUI::kCloseTimerId));
    window_.reset();
  }

  // An engine with an empty component list: period 0, the button is back at the timer's first tick.
  Open(0);
  Status(Make(InstallPhase::kInstallStart));
  UINT period = 1;
  if (ui::HasTimer(*window_, L"close_btn", InstallUI::kCloseTimerId, &period)) {
    EXPECT_EQ(period, 0u);
  }
  ASSERT_TRUE(PumpUntil([&] { return ui::Find(*window_, L"close_btn")->IsVisible(); }));
  EXPECT_FALSE(window_->installing());
  EXPECT_FALSE(ui::HasTimer(*window_, L"close_btn", InstallUI::kCloseTimerId));
}

// Purpose: Exit stops the engine before it lets the instance mutex go; a second Exit never stops it again.
TEST_F(InstallWindowTest, ExitOrderAndSecondExit) {
  Open(2);
  ASSERT_EQ(window_->StartInstallThread(), InstallThreadStart::kStarted);
  window_->Exit();
  {
    std::lock_guard lock(recorder_.mutex);
    auto at = [&](const std::string& e) { return std::find(recorder_.events.begin(), recorder_.events.end(), e); };
    ASSERT_NE(at("release_mutex"), recorder_.events.end());
    EXPECT_LT(at("main_returned"), at("release_mutex"));
    EXPECT_LT(at("remove_task:1"), at("release_mutex"));
  }
  // A second Exit does nothing at all, before the window has gone or after.
  window_->Exit();
  ui::PumpUntilIdle();
  window_->Exit();
  EXPECT_EQ(recorder_.Count("engine_stop"), 1u);
  EXPECT_EQ(recorder_.Count("release_mutex"), 1u);
  EXPECT_EQ(recorder_.Count("remove_task:1"), 1u);
  EXPECT_EQ(recorder_.Count("exposure_end::0"), 1u);
  EXPECT_TRUE(RunEnded(*window_));
}

// Purpose: an engine that does not stop in time keeps the instance mutex held; the window still closes.
TEST_F(InstallWindowTest, EngineThatDoesNotStopKeepsTheMutex) {
  auto services = recorder_.Services();
  services.engine_stop_wait = std::chrono::milliseconds(1);
  auto scoped = g_window_services.Override(services);
  auto engine = std::make_unique<FakeEngine>(recorder_, 1);
  FakeEngine* deaf = engine.get();
  deaf->SetDeaf(true);
  window_ = std::make_unique<InstallWindow>();
  window_->SetEngine(std::move(engine));
  ASSERT_TRUE(window_->CreateMainWindow());
  ASSERT_EQ(window_->StartInstallThread(), InstallThreadStart::kStarted);
  window_->Exit();
  EXPECT_EQ(recorder_.Count("release_mutex"), 0u);
  EXPECT_TRUE(RunEnded(*window_));
  // The detached engine is left alive for its thread; let it finish.
  window_.reset();
  deaf->SetDeaf(false);
  EXPECT_TRUE(recorder_.WaitFor("main_returned"));
}

// Purpose: message 1044 ends the run only where a self-update child can exist, after a one-shot 1 s timer that an open box holds back.
TEST_F(InstallWindowTest, ChildInstallerMessage) {
  Open();  // no engine: no child can exist
  ::PostMessageW(window_->GetHWND(), kMsgChildInstaller, 0, 0);
  ui::PumpUntilIdle();
  EXPECT_EQ(window_->run_phase(), RunPhase::kIdle);
  window_.reset();

  config_.config.disable_self_update = true;  // this installer never starts a child
  Open(1);
  ::PostMessageW(window_->GetHWND(), kMsgChildInstaller, 0, 0);
  ui::PumpUntilIdle();
  EXPECT_EQ(recorder_.Count("engine_finish"), 0u);
  window_.reset();

  config_.config.disable_self_update = false;
  Open(1);
  ::PostMessageW(window_->GetHWND(), kMsgChildInstaller, 0, 0);
  ::PostMessageW(window_->GetHWND(), kMsgChildInstaller, 0, 0);
  ui::PumpUntilIdle();
  EXPECT_EQ(recorder_.Count("engine_finish"), 1u);
  // The delay runs on a timer, the thread is free; a close request meanwhile is refused.
  EXPECT_EQ(window_->run_phase(), RunPhase::kEnding);
  ::SendMessageW(window_->GetHWND(), WM_CLOSE, 0, 0);
  EXPECT_TRUE(recorder_.boxes.empty());
  // The real timer ends the run.
  ASSERT_TRUE(PumpUntil([&] { return window_->GetHWND() == nullptr; }));
  EXPECT_TRUE(RunEnded(*window_));
  window_.reset();

  // No box opens during the delay: a record that would open one waits and goes with the run,
  // and the feedback entry opens nothing. The test plays the delay's timer itself.
  Open(1);
  window_->SwitchCard("install_start_card", "installing_card", false);
  ::SendMessageW(window_->GetHWND(), kMsgChildInstaller, 0, 0);
  ::KillTimer(window_->GetHWND(), InstallUI::kChildExitTimer);
  ASSERT_EQ(window_->run_phase(), RunPhase::kEnding);
  window_->OnInstallStatus(Make(InstallPhase::kInstallerRunning));
  ui::PumpUntilIdle();
  EXPECT_EQ(window_->queued_records(), 1u);
  ASSERT_TRUE(ui::Click(*window_, L"feedback_label"));
  ::SendMessageW(window_->GetHWND(), WM_TIMER, InstallUI::kChildExitTimer, 0);
  EXPECT_TRUE(RunEnded(*window_));
  EXPECT_TRUE(recorder_.boxes.empty());
  EXPECT_EQ(recorder_.Count("feedback:installing_card"), 0u);
  window_.reset();

  // The timer fires while a box is open: the exit waits until the box has closed.
  Open(1);
  RunPhase phase_inside = RunPhase::kClosed;
  recorder_.inside_box = [&] {
    ::PostMessageW(window_->GetHWND(), kMsgChildInstaller, 0, 0);
    ui::PumpUntilIdle();
    // The delay runs out with the box still open.
    ::SendMessageW(window_->GetHWND(), WM_TIMER, InstallUI::kChildExitTimer, 0);
    ui::PumpUntilIdle();
    phase_inside = window_->run_phase();
  };
  window_->ShowBox(MessageBoxRequest{});
  EXPECT_EQ(phase_inside, RunPhase::kEnding);
  EXPECT_TRUE(RunEnded(*window_));
}

// Purpose: the quit box: cancel keeps the window, confirm uninstalls where asked, hands an app to the store and exits.
TEST_F(InstallWindowTest, QuitBox) {
  Open();
  recorder_.box_result = kBoxCancel;
  ::SendMessageW(window_->GetHWND(), WM_CLOSE, 0, 0);
  ASSERT_EQ(recorder_.boxes.size(), 1u);
  EXPECT_EQ(recorder_.boxes[0].card_id, "quit_install_card");
  EXPECT_EQ(recorder_.boxes[0].content, L"确定要退出安装PelkrowPavoro程序吗？");
  EXPECT_NE(window_->GetHWND(), nullptr);
  EXPECT_FALSE(window_->exiting);

  config_.config.flags = kFlagUninstallOnCancel;
  recorder_.box_result = kBoxConfirm;
  ::SendMessageW(window_->GetHWND(), WM_CLOSE, 0, 0);
  EXPECT_EQ(recorder_.Count("uninstall"), 1u);
  EXPECT_TRUE(RunEnded(*window_));
}

// Esc pressed and released, as the keyboard gives it.
UINT SendEscape() {
  INPUT keys[2] = {};
  keys[0].type = keys[1].type = INPUT_KEYBOARD;
  keys[0].ki.wVk = keys[1].ki.wVk = VK_ESCAPE;
  keys[1].ki.dwFlags = KEYEVENTF_KEYUP;
  return ::SendInput(2, keys, sizeof(INPUT));
}

// Purpose: the real quit box takes the keyboard as it opens: Esc typed (sent through the input queue, not posted to the box) closes it; the window stays.
TEST_F(InstallWindowTest, QuitBoxClosesOnEscFromTheKeyboard) {
  box_test::BoxRecorder boxes;
  auto box_services = g_box_services.Override(boxes.Services());
  auto services = recorder_.Services();
  services.message_box = [](const MessageBoxRequest& r) {
    return static_cast<int>(
        TinyMessageBox::Show(r.parent, r.card_id, r.source_card, r.title, r.content, r.link, r.confirm, r.cancel));
  };
  auto scoped = g_window_services.Override(services);
  Open();
  ::ShowWindow(window_->GetHWND(), SW_SHOW);
  ui::PumpUntilIdle();
  ::SetForegroundWindow(window_->GetHWND());
  ::SetFocus(window_->GetHWND());
  ui::PumpUntilIdle();

  static HWND box = nullptr;
  static int guard_ticks = 0;
  static bool guard_closed = false;
  box = nullptr;
  guard_ticks = 0;
  guard_closed = false;
  box_test::Responder responder(L"corvane_install_messagebox", [](WindowImplBase&, HWND hwnd) {
    box = hwnd;
    EXPECT_EQ(SendEscape(), 2u);
    // The box may take the focus a moment after it appears on a loaded machine, and a key sent
    // before that is lost, as a user's would be: the key is sent again every half second while
    // the box is open (the main window ignores Esc). A guard against a key that never arrives
    // closes the box by other means, so the test fails instead of hanging.
    ::SetTimer(nullptr, 0, 10, [](HWND, UINT, UINT_PTR id, DWORD) {
      if (!::IsWindow(box)) {
        ::KillTimer(nullptr, id);
      } else if (++guard_ticks % 50 == 0 && guard_ticks < 3000) {
        SendEscape();
      } else if (guard_ticks > 3000) {
        ::KillTimer(nullptr, id);
        guard_closed = true;
        ::PostMessageW(box, WM_CLOSE, TinyMessageBox::kCancel, 0);
      }
    });
  });
  ::SendMessageW(window_->GetHWND(), WM_CLOSE, 0, 0);
  EXPECT_TRUE(responder.acted());
  EXPECT_FALSE(guard_closed) << "Esc did not reach the box";
  EXPECT_EQ(boxes.events, (std::vector<std::string>{"shown:quit_install_card:", "closed:quit_install_card:"}));
  EXPECT_FALSE(window_->exiting);
  EXPECT_NE(window_->GetHWND(), nullptr);
}

// Purpose: clicks route through the skin: minimise reports, the agreement enables the install button.
TEST_F(InstallWindowTest, ClicksRouteToTheirActions) {
  Open(1);
  window_->ShowStartUI();
  auto* install = ui::Find(*window_, L"install_btn");
  EXPECT_FALSE(install->IsEnabled());
  ASSERT_TRUE(ui::Click(*window_, L"authorize_option"));
  EXPECT_TRUE(install->IsEnabled());
  ASSERT_TRUE(ui::Click(*window_, L"authorize_option"));
  EXPECT_FALSE(install->IsEnabled());
  ASSERT_TRUE(ui::Click(*window_, L"mini_btn"));
  EXPECT_EQ(recorder_.Count("click:install_start_card:mini_btn"), 1u);
  ASSERT_TRUE(ui::Click(*window_, L"authorize_option"));
  ASSERT_TRUE(ui::Click(*window_, L"install_btn"));
  EXPECT_FALSE(install->IsEnabled());
  EXPECT_TRUE(ui::Find(*window_, L"installing_card")->IsVisible());
  EXPECT_TRUE(ui::HasTimer(*window_, L"installing_card", InstallWindow::kCarouselTimerId));
}

// Purpose: the display name falls back to "PelkrowPavoro"; the worker's support group arrives through 1042.
TEST_F(InstallWindowTest, DisplayNameAndSupportGroup) {
  Open();
  EXPECT_EQ(window_->display_name(), L"PelkrowPavoro");
  PumpUntil([&] { return window_->feedback_link().number == "42"; });
  EXPECT_EQ(window_->feedback_link().number, "42");
  window_.reset();
  config_.config.config.display_name = "演示";
  Open();
  EXPECT_EQ(window_->display_name(), L"演示");
}

// Purpose: a worker waiting for a window that never binds its controls gives up instead of hanging.
TEST_F(InstallWindowTest, WaitWindowReadyIsBounded) {
  auto services = recorder_.Services();
  services.window_ready_wait = std::chrono::milliseconds(1);
  auto scoped = g_window_services.Override(services);
  InstallWindow window;
  EXPECT_FALSE(window.WaitWindowReady());
}

// Purpose: probe pixels of the rendered states: cards shown or hidden, the bar's fill at its value, the error colour.
TEST_F(InstallWindowTest, RenderedStates) {
  Open();
  window_->ShowStartUI();
  ui::PumpUntilIdle();
  auto bar_rect = [&] { return ui::Find(*window_, L"installing_progress")->GetPos(); };
  auto start = ui::Render(*window_);
  ASSERT_EQ(start.width, 664);
  ASSERT_EQ(start.height, 480);
  const RECT install = ui::Find(*window_, L"install_btn")->GetPos();
  const uint32_t disabled_grey = start.At(install.left + 20, install.top + 4);
  EXPECT_EQ(disabled_grey, 0xC4C8D0u);

  window_->SwitchCard("installing_card");
  for (int value : {0, 37, 100}) {
    Status(Make(InstallPhase::kDownloading, 1, value));
    auto shot = ui::Render(*window_);
    const RECT bar = bar_rect();
    ASSERT_GT(bar.right - bar.left, 100);
    const int y = (bar.top + bar.bottom) / 2;
    // The edge of the fill: the first pixel that is not the fill colour.
    int edge = bar.left;
    while (edge < bar.right && shot.At(edge, y) == 0x2F80FFu) ++edge;
    const int expected = bar.left + (bar.right - bar.left) * value / 100;
    EXPECT_NEAR(edge, expected, 2) << value;
    EXPECT_EQ(shot.At(bar.right - 1, y), value == 100 ? 0x2F80FFu : 0xE3E8F0u);
    // The start page's button is gone.
    EXPECT_NE(shot.At(install.left + 20, install.top + 4), disabled_grey);
  }
  Status(Make(InstallPhase::kError));
  auto error = ui::Render(*window_);
  const RECT label = ui::Find(*window_, L"installing_precent_label")->GetPos();
  int reddish = 0;
  for (int y = label.top; y < label.bottom; ++y)
    for (int x = label.left; x < label.right; ++x) {
      const uint32_t p = error.At(x, y);
      if (((p >> 16) & 0xFF) > 0xC0 && ((p >> 8) & 0xFF) < 0x60) ++reddish;
    }
  EXPECT_GT(reddish, 20);
}

// Purpose: Exec runs the loop until a record from another thread ends the run; records before the window are not kept.
TEST_F(InstallWindowTest, ExecRunsUntilAnotherThreadEndsTheRun) {
  window_ = std::make_unique<InstallWindow>();
  window_->OnInstallStatus(Make(InstallPhase::kHandedOver));  // no window yet: dropped
  EXPECT_EQ(window_->queued_records(), 0u);
  std::thread engine([&] {
    ASSERT_TRUE(window_->WaitWindowReady());
    window_->OnInstallStatus(Make(InstallPhase::kDownloading, 1, 10.0));
    window_->OnInstallStatus(Make(InstallPhase::kHandedOver));
  });
  window_->Exec();
  engine.join();
  EXPECT_TRUE(RunEnded(*window_));
  EXPECT_EQ(recorder_.Count("release_mutex"), 1u);
}

// Purpose: with the store fully installed and no app to hand over, Exec pulls the store up and returns with the window gone, never shown.
TEST_F(InstallWindowTest, ExecWithStoreInstalledClosesAtOnce) {
  recorder_.cvn_installed = recorder_.cvn_fully_installed = true;
  window_ = std::make_unique<InstallWindow>();
  window_->Exec();
  // Exec has returned: the window is gone, not merely hidden, and no page was ever put up.
  EXPECT_EQ(window_->GetHWND(), nullptr);
  EXPECT_EQ(window_->run_phase(), RunPhase::kClosed);
  EXPECT_EQ(recorder_.Count("launch_protocol"), 1u);
  EXPECT_EQ(recorder_.Count("imp:install_start_card:0"), 0u);
  EXPECT_EQ(recorder_.Count("release_mutex"), 1u);
}

// Purpose: a window that cannot be made (its skin gone, so the kit refuses the creation) ends the
// run as a failure, 110 and "dt_error" 110, never 0; the user is told in one box, unless silent.
TEST_F(InstallWindowTest, WindowThatCannotBeMadeFailsTheRun) {
  for (const int mode : {0, 2}) {
    SCOPED_TRACE(mode);
    config_.config.config.install_mode = mode;
    config_.config.exit_code = 0;
    recorder_.boxes.clear();
    WindowServices services = recorder_.Services();
    services.report_error = [this](int32_t code) { recorder_.Add("dt_error:" + std::to_string(code)); };
    auto reporting = g_window_services.Override(services);
    CPaintManagerUI::ResetResources();
    window_ = std::make_unique<InstallWindow>();
    window_->Exec();
    EXPECT_EQ(window_->GetHWND(), nullptr);
    EXPECT_EQ(config_.config.exit_code, 110);
    if (mode == 2) {
      EXPECT_TRUE(recorder_.boxes.empty());
    } else {
      ASSERT_EQ(recorder_.boxes.size(), 1u);
      EXPECT_EQ(recorder_.boxes[0].card_id, "install_failed_card");
      EXPECT_EQ(recorder_.boxes[0].content, L"安装失败，请重试[110]");
      EXPECT_EQ(recorder_.boxes[0].parent, nullptr);
    }
    window_.reset();
  }
  EXPECT_EQ(recorder_.Count("dt_error:110"), 2u);
}

// Purpose: binding applies the configuration: agreement, repair progress, folder, options, hidden tags.
TEST_F(InstallWindowTest, BindingTakesTheConfiguration) {
  config_.config.config.auto_authorize = 1;
  config_.config.config.create_desktop_link = 0;
  config_.config.install_dir = L"D:\\Games\\Corvane";
  recorder_.cvn_installed = true;  // partly installed: a repair
  Open();
  EXPECT_TRUE(static_cast<COptionUI*>(ui::Find(*window_, L"authorize_option"))->IsSelected());
  window_->ShowStartUI();
  EXPECT_TRUE(ui::Find(*window_, L"install_btn")->IsEnabled());
  EXPECT_EQ(Text(L"installing_precent_label"), L"50.00% 正在下载，请稍候...");
  EXPECT_EQ(static_cast<CProgressUI*>(ui::Find(*window_, L"installing_progress"))->GetValue(), 50);
  EXPECT_EQ(Text(L"install_path_edit"), L"D:\\Games\\Corvane");
  EXPECT_TRUE(static_cast<COptionUI*>(ui::Find(*window_, L"start_menu_option"))->IsSelected());
  EXPECT_FALSE(static_cast<COptionUI*>(ui::Find(*window_, L"desktop_link_option"))->IsSelected());
  EXPECT_FALSE(ui::Find(*window_, L"title_tag_label")->IsVisible());
  EXPECT_FALSE(ui::Find(*window_, L"main_logo_tag_label")->IsVisible());
}

// Purpose: a position is used only when both coordinates are given; otherwise the window is centred.
TEST_F(InstallWindowTest, PositionNeedsBothCoordinates) {
  RECT work{};
  ::SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
  config_.config.window_top = 0;
  Open();
  RECT rect{};
  ::GetWindowRect(window_->GetHWND(), &rect);
  EXPECT_EQ(rect.right - rect.left, 664);
  EXPECT_NEAR(rect.left, work.left + (work.right - work.left - 664) / 2, 1);
  window_.reset();
  config_.config.window_left = 0;
  Open();
  ::GetWindowRect(window_->GetHWND(), &rect);
  EXPECT_EQ(rect.left, 0);
  EXPECT_EQ(rect.top, 0);
}

}  // namespace
