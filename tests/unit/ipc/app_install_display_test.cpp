// The window's app-install display driven by the store's 50003 messages from the peer program
// through the real endpoint: texts, bar, close button, boxes and the end of the run.
#include <windows.h>

#include <gtest/gtest.h>

#include <mutex>

#include "ipc/ipc_context.h"
#include "ipc_test_support.h"
#include "window/window_test_support.h"
#include "wrapper/app_install_display.h"
#include "wrapper/skin_setup.h"

namespace {

using namespace window_test;
using namespace DuiLib;
namespace ui = DuiLib::ui_test;
using ipc_test::Peer;

// Resolves the installer module from the running test executable's folder plus
// CORVANE_INSTALLER_REL; GetModuleFileNameW with a null module gives the executable's own path.
std::filesystem::path InstallerPath() {
  wchar_t path[MAX_PATH];
  ::GetModuleFileNameW(nullptr, path, MAX_PATH);
  return std::filesystem::path(path).parent_path() / CORVANE_INSTALLER_REL;
}

// The endpoint keeps the first front end's handlers: this one passes app states on to the
// window of the running case.
class Forwarder : public IInstallNotify {
 public:
  // Set takes the same mutex that OnAppStatus holds while it forwards, so once Set(nullptr)
  // returns no call into the old window is in flight and none can follow.
  void Set(IInstallNotify* target) {
    std::lock_guard lock(mutex_);
    target_ = target;
  }
  void OnAppStatus(const AppInstallCtrl& ctrl) override {
    std::lock_guard lock(mutex_);
    if (target_) target_->OnAppStatus(ctrl);
  }
  // The other four notifications are ignored: these tests drive the window only through app
  // states.
  void OnInstallStatus(const InstallStatus&) override {}
  void OnInstallCtrl(const InstallStatus&) override {}
  void OnAppInstallCtrl(const AppInstallCtrl&) override {}
  void OnUserInstallCtrl(const InstallCtrl&) override {}

 private:
  std::mutex mutex_;
  IInstallNotify* target_ = nullptr;
};

// Both are made once in SetUpTestSuite and live for the whole suite.
ScopedConfig* g_suite_config = nullptr;
Forwarder* g_forwarder = nullptr;

// One store message. The defaults give an active download of com.app, the package Open configures,
// with engine progress on, no code and no engine name. Brace-initialised cases fill the fields in
// order: {"active", "0", {}, false} sets status and percent, leaves the code unset and turns
// engine progress off.
struct Msg {
  std::string status;
  std::string percent = "0";
  std::optional<int32_t> code;
  bool engine_progress = true;
  std::string pkgname = "com.app";
  std::optional<std::string> engine_name;
};

// Builds the peer's packet argument: message 50003 to the downloader in the global namespace, with
// fixed lengths and speed. Code and engine_name are written only when set, so cases can test their
// absence.
std::string PeerPacket(const Msg& m) {
  ipc::Json data = {{"pkgname", m.pkgname},  {"actualPkgname", m.pkgname},   {"percent", m.percent},
                    {"status", m.status},    {"completedLength", "1"},      {"totalLength", "2"},
                    {"downloadSpeed", "1"},  {"engineProgress", m.engine_progress}};
  if (m.code) data["code"] = *m.code;
  if (m.engine_name) data["engine_name"] = *m.engine_name;
  return "packet:InstallerDownloader:50003:global:0:" + data.dump();
}

class AppInstallDisplayTest : public ::testing::Test {
 protected:
  // InitIpc registers the forwarder's handlers before the context starts as the downloader client,
  // and both happen once per process.
  static void SetUpTestSuite() {
    g_suite_config = new ScopedConfig();
    g_forwarder = new Forwarder();
    g_forwarder->InitIpc();
    ipc::IpcContext::Instance().Init(ipc::ClientType::kInstallerDownloader);
  }
  void SetUp() override {
    // The installer is mapped only as data and image resources, so its skin can be read without
    // running its code. SetUpWindowSkin must succeed before any window is made.
    module_ = ::LoadLibraryExW(InstallerPath().c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_NE(module_, nullptr);
    ASSERT_TRUE(SetUpWindowSkin(module_));
    CPaintManagerUI::SetInstance(::GetModuleHandleW(nullptr));
  }
  // The forwarder is cleared before the window is destroyed, so a late status cannot reach a
  // destroyed window. Pumping then handles what the window posted, and only after that are
  // resources reset and the module freed.
  void TearDown() override {
    g_forwarder->Set(nullptr);
    window_.reset();
    ui::PumpUntilIdle();
    CPaintManagerUI::ResetResources();
    if (module_) ::FreeLibrary(module_);
  }
  // Starts from the recorder's services and replaces the state, mark and link hooks with
  // recorders. A state call is logged as "state:<state>:<product>", with ":hwnd" added when a
  // handle is passed.
  WindowServices Services() {
    WindowServices s = recorder_.Services();
    s.send_installer_state = [this](const std::string& state, const std::string& product, std::optional<int32_t> hwnd) {
      recorder_.Add("state:" + state + ":" + product + (hwnd ? ":hwnd" : ""));
    };
    s.set_sdk_mark = [this] { recorder_.Add("sdk_mark"); };
    s.create_links = [this] { recorder_.Add("create_links"); };
    return s;
  }
  // A fresh window on the installing card with a running engine, configured for the app.
  void Open(ScopedConfig& config, const WindowServices& services) {
    // The override holds only until Open returns.
    auto scope = g_window_services.Override(services);
    // app_id matches Msg's default pkgname, and sdk_product is the product expected in the
    // end_install state.
    config.config.config.app_id = "com.app";
    config.config.config.display_name = "Demo";
    config.config.sdk_product = "sdkp";
    window_ = std::make_unique<InstallWindow>();
    // The window owns the engine; engine_ is a raw pointer kept for SetDeaf and is valid only
    // while window_ lives.
    auto engine = std::make_unique<FakeEngine>(recorder_, 1);
    engine_ = engine.get();
    window_->SetEngine(std::move(engine));
    ASSERT_TRUE(window_->CreateMainWindow());
    window_->SwitchCard("installing_card");
    ASSERT_EQ(window_->StartInstallThread(), InstallThreadStart::kStarted);
    // The support group from the fetch thread arrives with message 1042.
    for (int i = 0; i < 1200 && window_->feedback_link().number != "42"; ++i) {
      ::MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT);
      // Each round waits up to 50 ms for input and then pumps, which bounds the wait at about a
      // minute (1200 × 50 ms).
      ui::PumpUntilIdle();
    }
    ASSERT_EQ(window_->feedback_link().number, "42");
    // Statuses are forwarded only from here on, once the window has its support group.
    g_forwarder->Set(window_.get());
  }
  // The peer sends the messages as the store; the window has handled them on return.
  void Send(const std::vector<Msg>& msgs) {
    // The peer joins as the store in the global namespace, starts its endpoint and sends each
    // packet in order. A non-zero exit fails the case and prints the peer's output.
    std::vector<std::string> args = {"endpoint", "as:AppStore", "ns:global", "start"};
    for (const Msg& m : msgs) args.push_back(PeerPacket(m));
    Peer peer(args);
    ASSERT_EQ(peer.Wait(), 0) << peer.output();
    // The endpoint's handlers are waited for before the pump, so everything they passed to the
    // window has been posted by the time the pump handles it.
    ASSERT_TRUE(ipc::IpcContext::Instance().WaitHandlersIdle(std::chrono::seconds(30)));
    ui::PumpUntilIdle();
  }
  std::wstring Text() { return ui::Find(*window_, L"installing_precent_label")->GetText(); }
  int Bar() { return static_cast<CProgressUI*>(ui::Find(*window_, L"installing_progress"))->GetValue(); }
  bool CloseVisible() { return ui::Find(*window_, L"close_btn")->IsVisible(); }
  // Returns the position of the first matching event, or the event count when there is none, so an
  // order check needs that event's count checked first.
  size_t Index(const std::string& event) {
    std::lock_guard lock(recorder_.mutex);
    return std::find(recorder_.events.begin(), recorder_.events.end(), event) - recorder_.events.begin();
  }

  Recorder recorder_;
  HMODULE module_ = nullptr;
  FakeEngine* engine_ = nullptr;
  std::unique_ptr<InstallWindow> window_;
};

// Purpose: download, completion and install states set text, bar and close button by percent and scale.
TEST_F(AppInstallDisplayTest, ProgressStates) {
  // An empty text means the text must stay as it was before the messages, and a bar of -1 means
  // the bar must stay as it was.
  struct Case {
    const char* name;
    uint32_t flags;
    int32_t app_type;
    std::vector<Msg> msgs;
    std::wstring text;
    int bar;
    bool close_visible;
  } cases[] = {
      {"half at scale 0.18", kFlagShowAppInstall, 0, {{"active", "0.5"}}, L"59.00% 正在下载Demo，请稍候...", 59, true},
      {"over 0.9", kFlagShowAppInstall, 0, {{"active", "0.95"}}, L"95.90% 正在下载Demo，请稍候...", 95, false},
      {"scale 1", 0, 0, {{"active", "0.3"}}, L"100.00% 正在下载Demo，请稍候...", 100, true},
      {"no engine progress", kFlagShowAppInstall, 0, {{"active", "0", {}, false}}, L"18.00% 正在下载，请稍候...", 18, true},
      {"download complete", kFlagShowAppInstall, 0, {{"complete"}}, L"100.00% 正在下载Demo，请稍候...", -1, false},
      {"download complete, app type 1", kFlagShowAppInstall, 1, {{"complete"}}, L"正在启动虚拟化组件，请稍候...", -1, false},
      {"installing", kFlagShowAppInstall, 0, {{"active", "0.5"}, {"Installing"}}, L"正在安装Demo，请稍候...", 100, false},
      {"other package", kFlagShowAppInstall, 0, {{"active", "0.5", {}, true, "com.other"}}, L"", -1, true},
      {"start without code", kFlagShowAppInstall, 0, {{"INIT"}}, L"", -1, true},
  };
  // With kFlagShowAppInstall the expected values fit 18 + percent × 82. For example, 0.5 gives
  // 59.00% and bar 59, 0.95 gives 95.90% with the bar cut to 95, and no engine progress gives 18.
  // Without the flag any percent shows 100.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedConfig config;
    config.config.flags = c.flags;
    config.config.config.app_type = c.app_type;
    // Each case gets a fresh config and window. The manual TearDown and SetUp at the end of the
    // loop reload the module, and the fixture's own TearDown frees the last one.
    Open(config, Services());
    const std::wstring text_before = Text();
    const int bar_before = Bar();
    Send(c.msgs);
    EXPECT_EQ(Text(), c.text.empty() ? text_before : c.text) << Narrow(Text());
    EXPECT_EQ(Bar(), c.bar < 0 ? bar_before : c.bar);
    EXPECT_EQ(CloseVisible(), c.close_visible);
    // No progress state may end the run by removing the task.
    EXPECT_EQ(recorder_.Count("remove_task:1"), 0u);
    TearDown();
    SetUp();
  }
}

// Purpose: a percent that is not a whole finite decimal in [0, 1] leaves text and bar as they were.
TEST_F(AppInstallDisplayTest, UnreadablePercentIsIgnored) {
  ScopedConfig config;
  config.config.flags = kFlagShowAppInstall;
  Open(config, Services());
  std::vector<Msg> msgs = {{"active", "0.5"}};
  // The first 0.5 sets 59%, and each bad value after it must leave that: trailing or leading
  // characters, nan, inf, 1e400 beyond double range, values outside [0, 1] and the empty string.
  for (const char* bad : {"abc", "0.6x", " 0.6", "nan", "inf", "1e400", "1.5", "-0.1", ""}) msgs.push_back({"active", bad});
  Send(msgs);
  EXPECT_EQ(Text(), L"59.00% 正在下载Demo，请稍候...");
  EXPECT_EQ(Bar(), 59);
  // ParseAppPercent is also checked directly: "1" and a zero with trailing zeros are read, and a
  // hexadecimal float is refused.
  EXPECT_EQ(ParseAppPercent("1"), 1.0);
  EXPECT_EQ(ParseAppPercent("0.000000"), 0.0);
  EXPECT_FALSE(ParseAppPercent("0x0.8"));
}

// Purpose: the chat mini-program case completes the SDK hand-off on download completion.
TEST_F(AppInstallDisplayTest, MiniProgramCompletion) {
  ScopedConfig config;
  config.config.flags = kFlagShowAppInstall;
  // install_ui 1 together with an engine_name in the completion message takes the mini-program
  // path.
  config.config.install_ui = 1;
  Open(config, Services());
  Send({{"complete", "1", {}, true, "com.app", "ZQApp"}});
  EXPECT_EQ(Bar(), 100);
  std::lock_guard lock(recorder_.mutex);
  // The hand-off must be the last three events, in this order: the end_install state for product
  // sdkp without a window handle, then the SDK mark, then the links.
  EXPECT_EQ(std::vector<std::string>(recorder_.events.end() - 3, recorder_.events.end()),
            (std::vector<std::string>{"state:end_install:sdkp", "sdk_mark", "create_links"}));
}

// Purpose: states that end the run: which box shows with which texts, and that the run exits.
TEST_F(AppInstallDisplayTest, EndingStates) {
  // An empty content means only the box's card and title are checked.
  struct Case {
    const char* name;
    std::vector<Msg> msgs;
    std::string card;  // empty: no box
    std::wstring title, content;
    bool exits;
  } cases[] = {
      {"installed", {{"BeginInstall"}, {"Installed"}}, "", L"", L"", true},
      {"start failed", {{"INIT", "0", 50000003}}, "", L"", L"", true},
      {"env unsupported", {{"error", "0", 50000005}}, "install_app_failed_card", L"环境检测不支持",
       L"当前设备无法运行软件，期待您再次回来", true},
      {"off shelf", {{"error", "0", 50000001}}, "install_app_failed_card", L"软件下架",
       L"Demo系统维护中，暂不支持使用，敬请谅解", true},
      {"install error", {{"InstallError", "0", 7}}, "install_app_failed_card", L"Demo安装失败", L"请重新安装，错误码7",
       true},
      {"error without code", {{"error"}}, "install_app_failed_card", L"Demo安装失败", L"请重新安装，错误码0", true},
      {"pause before start", {{"paused"}}, "", L"", L"", false},
      {"pause after start", {{"active", "0.5"}, {"paused"}}, "quit_install_card", L"退出安装", L"", true},
      {"removed after start", {{"active", "0.5"}, {"removed"}}, "quit_install_card", L"退出安装", L"", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedConfig config;
    config.config.flags = kFlagShowAppInstall;
    recorder_.cvn_installed = true;
    Open(config, Services());
    Send(c.msgs);
    {
      std::lock_guard lock(recorder_.mutex);
      if (c.card.empty()) {
        EXPECT_TRUE(recorder_.boxes.empty());
      } else {
        ASSERT_EQ(recorder_.boxes.size(), 1u);
        const MessageBoxRequest& box = recorder_.boxes[0];
        EXPECT_EQ(box.card_id, c.card);
        EXPECT_EQ(box.title, c.title);
        // Failure boxes with content come from the installing card, have one confirm button and no
        // cancel, and carry the support group 42 fetched in Open.
        if (!c.content.empty()) {
          EXPECT_EQ(box.content, c.content);
          EXPECT_EQ(box.source_card, "installing_card");
          EXPECT_EQ(box.confirm, L"取消安装");
          EXPECT_EQ(box.cancel, L"");
          EXPECT_EQ(box.link.number, "42");
        }
      }
    }
    // An ending state removes the task exactly once. None uninstalls, since kFlagUninstallOnCancel
    // is not set. A pause before any progress keeps the window open.
    EXPECT_EQ(recorder_.Count("remove_task:1"), c.exits ? 1u : 0u);
    EXPECT_EQ(recorder_.Count("uninstall"), 0u);
    if (c.exits) {
      EXPECT_TRUE(RunEnded(*window_));
    } else {
      EXPECT_NE(window_->GetHWND(), nullptr);
    }
    // Boxes and events are cleared after TearDown because the recorder is a fixture member and
    // would otherwise carry one case's records into the next.
    TearDown();
    {
      std::lock_guard lock(recorder_.mutex);
      recorder_.boxes.clear();
      recorder_.events.clear();
    }
    SetUp();
  }
}

// Purpose: with the store missing and flags bit 3 the uninstaller starts only after the engine has stopped, never while it runs.
TEST_F(AppInstallDisplayTest, ErrorUninstallsOnlyAfterTheEngineStopped) {
  ScopedConfig config;
  config.config.flags = kFlagShowAppInstall | kFlagUninstallOnCancel;
  Open(config, Services());
  Send({{"error", "0", 9}});
  // With kFlagUninstallOnCancel the error uninstalls once. It does so after the engine's main has
  // returned and after the failure box, and the task is still removed once.
  ASSERT_EQ(recorder_.Count("uninstall"), 1u);
  EXPECT_LT(Index("main_returned"), Index("uninstall"));
  EXPECT_LT(Index("box:install_app_failed_card"), Index("uninstall"));
  EXPECT_EQ(recorder_.Count("remove_task:1"), 1u);
  EXPECT_TRUE(RunEnded(*window_));
  TearDown();
  recorder_.events.clear();
  SetUp();

  // An engine that does not stop in time: no uninstaller under it.
  WindowServices services = Services();
  // A 1 ms stop wait and a deaf engine make the stop time out, so the uninstaller must not start,
  // yet the run still ends.
  services.engine_stop_wait = std::chrono::milliseconds(1);
  ScopedConfig deaf_config;
  deaf_config.config.flags = kFlagShowAppInstall | kFlagUninstallOnCancel;
  Open(deaf_config, services);
  engine_->SetDeaf(true);
  Send({{"InstallError", "0", 9}});
  EXPECT_EQ(recorder_.Count("uninstall"), 0u);
  EXPECT_EQ(recorder_.Count("remove_task:1"), 1u);
  EXPECT_TRUE(RunEnded(*window_));
  // The engine is let go and its main awaited, so it has returned before the fixture tears down.
  engine_->SetDeaf(false);
  ASSERT_TRUE(recorder_.WaitFor("main_returned"));
}

}  // namespace
