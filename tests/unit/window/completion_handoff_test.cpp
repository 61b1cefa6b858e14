// The window's completion hand-off: links, the device check with its continue-install task and
// watch, the store launch with the store watch, a failed launch, and the uninstaller only after
// the engine has stopped.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <filesystem>

#include "tool/check_environment.h"
#include "tool/store_product.h"
#include "window_test_support.h"
#include "wrapper/skin_setup.h"

namespace {

using namespace window_test;
using namespace DuiLib;
namespace ui = DuiLib::ui_test;

std::filesystem::path Installer() {
  wchar_t path[MAX_PATH];
  ::GetModuleFileNameW(nullptr, path, MAX_PATH);
  return std::filesystem::path(path).parent_path() / CORVANE_INSTALLER_REL;
}

class CompletionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    module_ = ::LoadLibraryExW(Installer().c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_NE(module_, nullptr);
    ASSERT_TRUE(SetUpWindowSkin(module_));
    CPaintManagerUI::SetInstance(::GetModuleHandleW(nullptr));
    config().config.display_name = "";
    config().config.app_id = "com.demo.app";
  }
  void TearDown() override {
    window_.reset();
    ui::PumpUntilIdle();
    CPaintManagerUI::ResetResources();
    if (module_) ::FreeLibrary(module_);
  }
  GConfig& config() { return config_.config; }

  // The recorder's services plus the completion's, each recorded.
  WindowServices Services() {
    WindowServices s = recorder_.Services();
    s.launch_market_install_app = [this](bool show_env_check) {
      recorder_.Add("launch_market:" + std::to_string(show_env_check));
      // In SDK mode the delivery is the caller's own protocol, and it leaves the mark.
      if (launch_ok_ && config().install_by_sdk == 1) config().protocol_sent = true;
      return launch_ok_;
    };
    s.launch_market_ex = [this](const std::string& url, bool silent) {
      {
        std::lock_guard lock(recorder_.mutex);
        urls_.push_back(url);
      }
      recorder_.Add("launch_market_ex:" + std::to_string(silent));
      return true;
    };
    s.send_installer_state = [this](const std::string& state, const std::string& product, std::optional<int32_t> hwnd) {
      recorder_.Add("state:" + state + ":" + product + ":" + (hwnd ? "hwnd" : "none"));
    };
    s.set_sdk_mark = [this] { recorder_.Add("sdk_mark"); };
    s.create_links = [this] { recorder_.Add("links"); };
    s.store_has_device_check = [this] { return device_check_; };
    s.app_store_auto_start_switch = [this] { return auto_start_switch_; };
    s.set_auto_continue_launcher = [this] {
      recorder_.Add("run_entry");
      return true;
    };
    s.save_continue_task = [this](const ContinueInstallTask& task) {
      recorder_.Add("save_task:" + std::to_string(task.count));
      saved_task_ = task;
    };
    s.report_error = [this](int32_t code) { recorder_.Add("dt_error:" + std::to_string(code)); };
    s.launch_protocol = [this] {
      recorder_.Add("launch_protocol");
      return protocol_ok_;
    };
    return s;
  }
  InstallWindow& Open() {
    services_.reset();  // the earlier override restores its value first
    services_.emplace(g_window_services.Override(Services()));
    window_ = std::make_unique<InstallWindow>();
    EXPECT_TRUE(window_->CreateMainWindow());
    ui::PumpUntilIdle();
    return *window_;
  }
  void Complete() {
    // The install button has put the window on the installing card before the engine ends.
    window_->SwitchCard("installing_card");
    InstallStatus status;
    status.code = InstallPhase::kComplete;
    window_->OnInstallStatus(status);
    ui::PumpUntilIdle();
  }
  std::vector<std::string> Events() {
    std::lock_guard lock(recorder_.mutex);
    return recorder_.events;
  }

  ScopedConfig config_;
  Recorder recorder_;
  std::optional<base::Seam<WindowServices>::ScopedOverride> services_;
  HMODULE module_ = nullptr;
  std::unique_ptr<InstallWindow> window_;
  bool launch_ok_ = true;
  bool protocol_ok_ = true;
  bool device_check_ = true;
  int auto_start_switch_ = 1;
  std::vector<std::string> urls_;
  std::optional<ContinueInstallTask> saved_task_;
};

// Purpose: without a target app, or without app-install mode, links are made and the run ends through the pull-up protocol.
TEST_F(CompletionTest, NoAppHandOffClosesTheWindow) {
  struct Case {
    std::string app_id;
    uint32_t flags;
    bool protocol_sent;
    std::vector<std::string> events;
  } cases[] = {
      {"", kFlagShowAppInstall, false, {"links", "launch_protocol", "remove_task:1", "release_mutex"}},
      {"com.demo.app", kFlagCheckEnvironment, false, {"links", "launch_protocol", "remove_task:1", "release_mutex"}},
      // The caller's own protocol already reached the store: no second pull-up.
      {"", 0, true, {"links", "remove_task:1", "release_mutex"}},
  };
  for (const auto& c : cases) {
    config().config.app_id = c.app_id;
    config().flags = c.flags;
    config().protocol_sent = c.protocol_sent;
    recorder_.events.clear();
    Open();
    Complete();
    auto events = Events();
    events.erase(std::remove_if(events.begin(), events.end(), [](const std::string& e) { return e.rfind("exposure", 0) == 0; }),
                 events.end());
    EXPECT_EQ(events, c.events) << c.app_id << " " << c.flags;
    EXPECT_TRUE(RunEnded(*window_));
    window_.reset();
  }
}

// Purpose: the SDK window tells the host the install ended and sets its mark before the links.
TEST_F(CompletionTest, SdkWindowSendsEndInstall) {
  config().install_ui = 1;
  config().sdk_product = "GardMgr";
  config().config.app_id = "";
  Open();
  Complete();
  const auto events = Events();
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events[0], "state:end_install:GardMgr:none");
  EXPECT_EQ(events[1], "sdk_mark");
  EXPECT_EQ(events[2], "links");
  EXPECT_TRUE(RunEnded(*window_));
}

// Purpose: device check: task and Run entry by the rules, the watch started, the URL sent silently; a silent store times out.
TEST_F(CompletionTest, DeviceCheckPath) {
  // A store that never answers, on a clock of milliseconds.
  EnvCheckWatchSettings watch = EnvCheckWatchSettings::Process();
  watch.attempt_pause = std::chrono::nanoseconds(0);
  watch.query_store_state = [](uint64_t) { return std::optional<nlohmann::json>(); };
  auto silent_store = g_env_check_watch.Override(watch);
  store_product::Locations where;
  where.store_running = [] { return false; };
  auto no_store = store_product::g_locations.Override(where);

  struct Case {
    bool installed;
    int auto_start_switch;
    std::optional<uint32_t> auto_start_market;
    uint32_t continue_count;
    bool run_entry;
    bool task;
  } cases[] = {
      {false, 1, 0u, 0, true, true},
      {false, 1, 1u, 2, false, true},
      {true, 0, 1u, 0, true, true},
      {true, 1, 0u, 0, false, true},
      {false, 1, 0u, 3, false, false},  // three attempts made: no task, the check still runs
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.installed) + std::to_string(c.auto_start_switch) + std::to_string(c.continue_count));
    recorder_.events.clear();
    recorder_.boxes.clear();
    urls_.clear();
    saved_task_.reset();
    recorder_.cvn_installed = c.installed;
    auto_start_switch_ = c.auto_start_switch;
    config().config.auto_start_market = c.auto_start_market;
    config().continue_install_count = c.continue_count;
    config().flags = kFlagShowAppInstall | kFlagCheckEnvironment;
    config().install_source = R"({"app_id":"com.demo.app"})";
    Open();
    Complete();
    EXPECT_EQ(recorder_.Count("run_entry"), c.run_entry ? 1u : 0u);
    EXPECT_EQ(recorder_.Count("save_task:" + std::to_string(c.continue_count + 1)), c.task ? 1u : 0u);
    if (c.task) {
      ASSERT_TRUE(saved_task_);
      EXPECT_EQ(nlohmann::json::parse(saved_task_->installer_param)["app_id"], "com.demo.app");
      EXPECT_EQ(saved_task_->display_name, "");
    }
    ASSERT_EQ(urls_.size(), 1u);
    EXPECT_EQ(urls_[0],
              "corvane://client/openDeviceCheck?isSdk=0&source=installer&pkgname=com.demo.app&silent=1&report_info="
              "%7B%22is_relate_engine%22%3Afalse%2C%22is_request_envtest%22%3Atrue%2C%22is_show_progress%22%3Atrue%7D");
    EXPECT_EQ(recorder_.Count("launch_market_ex:1"), 1u);
    EXPECT_EQ(recorder_.Count("launch_market:0") + recorder_.Count("launch_market:1"), 0u);
    // The watch's time-out reaches the window as status 11: the failure box, then the end of the run.
    ASSERT_TRUE(PumpUntil([&] { return window_->exiting.load(); }));
    ASSERT_EQ(recorder_.boxes.size(), 1u);
    EXPECT_EQ(recorder_.boxes[0].card_id, "check_env_failed_card");
    EXPECT_TRUE(RunEnded(*window_));
    window_.reset();
  }
}

// Purpose: an old store skips the device check: the app is handed over with the flag, and the store watch ends the run.
TEST_F(CompletionTest, LaunchPathWithStoreWatch) {
  device_check_ = false;
  config().flags = kFlagShowAppInstall | kFlagCheckEnvironment;
  recorder_.store_running = true;
  Open();
  Complete();
  EXPECT_EQ(recorder_.Count("launch_market:1"), 1u);
  EXPECT_EQ(recorder_.Count("save_task:1"), 0u);
  EXPECT_TRUE(window_->store_watch_running());
  EXPECT_FALSE(window_->exiting);
  // A second start while one runs adds no watch.
  window_->StartStoreWatch();
  recorder_.store_running = false;
  ASSERT_TRUE(PumpUntil([&] { return window_->exiting.load(); }));
  EXPECT_EQ(window_->current_card(), "install_complete_card");
  EXPECT_FALSE(window_->store_watch_running());
  EXPECT_EQ(recorder_.Count("links"), 2u);  // at completion, and on the completion card
  // Without a caller's protocol the completion card pulls the store up.
  EXPECT_EQ(recorder_.Count("launch_protocol"), 1u);
  EXPECT_TRUE(RunEnded(*window_));
  // The completion card's end exposure at close carries the flag its begin carried.
  EXPECT_EQ(recorder_.Count("imp:install_complete_card:1"), 1u);
  EXPECT_EQ(recorder_.Count("exposure_end:install_complete_card:1"), 1u);
}

// Purpose: the store quits while it installs the app (close requests refused): the store watch still ends the run and the window goes.
TEST_F(CompletionTest, StoreGoneWhileItInstallsTheApp) {
  struct Case {
    const char* state;
    const char* percent;
  } cases[] = {{"app_install_start", "0"}, {"app_downloading", "0.95"}, {"app_download_complete", "1"}};
  device_check_ = false;
  config().flags = kFlagShowAppInstall;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    recorder_.store_running = true;
    Open();
    Complete();
    ASSERT_TRUE(window_->store_watch_running());
    AppInstallCtrl ctrl;
    ctrl.pkgname = "com.demo.app";
    ctrl.status = c.state;
    ctrl.percent = c.percent;
    window_->OnAppStatus(ctrl);
    ui::PumpUntilIdle();
    ASSERT_TRUE(window_->installing());
    recorder_.store_running = false;
    ASSERT_TRUE(PumpUntil([&] { return window_->exiting.load(); }));
    EXPECT_TRUE(RunEnded(*window_));
    window_.reset();
  }
}

// Purpose: in SDK mode the caller's protocol reaches the store once, not again when the store watch ends the run.
TEST_F(CompletionTest, SdkProtocolIsSentOnce) {
  config().install_by_sdk = 1;
  config().config.client_pseudo_protocol = "corvane://app/open?pkgname=com.demo.app";
  for (bool env_check_passed : {false, true}) {
    SCOPED_TRACE(env_check_passed);
    recorder_.events.clear();
    config().protocol_sent = false;
    recorder_.store_running = true;
    device_check_ = false;
    config().flags = kFlagShowAppInstall;
    Open();
    if (env_check_passed) {
      // The store's device check passed: status 9 hands the app over.
      config().flags = kFlagShowAppInstall | kFlagCheckEnvironment;
      window_->SwitchCard("installing_card");
      InstallStatus passed;
      passed.code = InstallPhase::kEnvCheckPassed;
      window_->OnInstallStatus(passed);
      ui::PumpUntilIdle();
    } else {
      Complete();
    }
    ASSERT_TRUE(window_->store_watch_running());
    recorder_.store_running = false;
    ASSERT_TRUE(PumpUntil([&] { return window_->exiting.load(); }));
    EXPECT_EQ(window_->current_card(), "install_complete_card");
    EXPECT_EQ(recorder_.Count("launch_market:0") + recorder_.Count("launch_market:1"), 1u);
    EXPECT_EQ(recorder_.Count("launch_protocol"), 0u);
    EXPECT_TRUE(RunEnded(*window_));
    window_.reset();
  }
}

// Purpose: a failed launch gives exit code 105, a dt_error 105 and the failure text with [105].
TEST_F(CompletionTest, LaunchFailure) {
  launch_ok_ = false;
  config().flags = kFlagShowAppInstall;
  Open();
  Complete();
  EXPECT_EQ(config().exit_code, 105);
  EXPECT_EQ(recorder_.Count("dt_error:105"), 1u);
  EXPECT_EQ(ui::Find(*window_, L"installing_precent_label")->GetText(), L"安装失败，请重试[105]");
  EXPECT_FALSE(window_->store_watch_running());
}

// Purpose: without an app hand-off, a pull-up of the store that fails is the same failure: 105, dt_error, failure text, no exit.
TEST_F(CompletionTest, PullUpFailure) {
  config().config.app_id = "";
  config().config.pullup_type = 1;
  protocol_ok_ = false;
  Open();
  Complete();
  EXPECT_EQ(recorder_.Count("launch_protocol"), 1u);
  EXPECT_EQ(config().exit_code, 105);
  EXPECT_EQ(recorder_.Count("dt_error:105"), 1u);
  EXPECT_EQ(ui::Find(*window_, L"installing_precent_label")->GetText(), L"安装失败，请重试[105]");
  EXPECT_FALSE(window_->exiting) << "the user reads the failure before the window goes";
  // A pull-up that works ends the run with the code it had.
  window_.reset();
  config().exit_code = 0;
  protocol_ok_ = true;
  Open();
  Complete();
  EXPECT_EQ(config().exit_code, 0);
  EXPECT_TRUE(window_->exiting);
}

// Purpose: a store watch is stopped and joined with the window even when its pause is long and the store stays.
TEST_F(CompletionTest, StoreWatchStopsWithTheWindow) {
  auto services = Services();
  services.store_watch_pause = std::chrono::hours(1);
  services_.emplace(g_window_services.Override(services));
  recorder_.store_running = true;
  window_ = std::make_unique<InstallWindow>();
  ASSERT_TRUE(window_->CreateMainWindow());
  window_->StartStoreWatch();
  EXPECT_TRUE(window_->store_watch_running());
  window_.reset();  // must return: the pause wakes on the stop
  EXPECT_EQ(recorder_.Count("release_mutex"), 0u);
}

// Purpose: the uninstaller starts only after the engine has stopped, and not while a stuck engine still runs.
TEST_F(CompletionTest, UninstallAfterEngineStop) {
  config().flags = kFlagUninstallOnCancel;
  for (bool deaf : {false, true}) {
    SCOPED_TRACE(deaf);
    recorder_.events.clear();
    auto services = Services();
    services.engine_stop_wait = std::chrono::milliseconds(deaf ? 1 : 60000);
    services_.reset();  // the earlier override restores its value first
    services_.emplace(g_window_services.Override(services));
    auto engine = std::make_unique<FakeEngine>(recorder_, 1);
    FakeEngine* fake = engine.get();
    fake->SetDeaf(deaf);
    window_ = std::make_unique<InstallWindow>();
    window_->SetEngine(std::move(engine));
    ASSERT_TRUE(window_->CreateMainWindow());
    ASSERT_EQ(window_->StartInstallThread(), InstallThreadStart::kStarted);
    InstallStatus cancelled;
    cancelled.code = InstallPhase::kCancelled;
    window_->OnInstallStatus(cancelled);
    ui::PumpUntilIdle();
    const auto events = Events();
    auto at = [&](const std::string& e) { return std::find(events.begin(), events.end(), e); };
    if (deaf) {
      EXPECT_EQ(at("uninstall"), events.end());
    } else {
      ASSERT_NE(at("uninstall"), events.end());
      EXPECT_LT(at("main_returned"), at("uninstall"));
    }
    EXPECT_TRUE(RunEnded(*window_));
    window_.reset();
    if (deaf) {
      // The detached engine is left alive for its thread; let it finish.
      fake->SetDeaf(false);
      EXPECT_TRUE(recorder_.WaitFor("main_returned"));
    }
  }
}

}  // namespace
