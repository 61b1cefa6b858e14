// The silent front end and the exit sequence around an engine, and the self-update's installer
// download and hand-off, with engines and a child starter of the test's own.
#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <system_error>

#include "base/admin_folder.h"
#include "base/digest.h"
#include "base/entry_guard.h"
#include "base/no_follow_tree.h"
#include "base/process.h"
#include "base/registry.h"
#include "base/system_helpers.h"
#include "boot/initialize.h"
#include "data/gateway_hosts.h"
#include "engine_test_support.h"
#include "impl/app_status.h"
#include "impl/reinstall.h"
#include "log/logger.h"
#include "loopback_server.h"
#include "product/folders.h"
#include "product/multi_inst.h"
#include "file_security.h"
#include "recording_folders.h"
#include "registry_redirect.h"
#include "held_file.h"
#include "scratch.h"
#include "tool/launch_market.h"
#include "tool/self_update.h"
#include "toast/system_toast.h"
#include "wrapper/app_detail_fetcher.h"
#include "wrapper/carousel.h"
#include "wrapper/install_silent.h"

namespace fs = std::filesystem;

namespace {

// An engine whose Main ends when the test says so, or never (until released at the end).
class ScriptedEngine : public InstallImpl {
 public:
  using InstallImpl::InstallImpl;
  InstErrorCode Main() override {
    started.set_value();
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return release; });
    if (final_phase) {
      lock.unlock();
      if (*final_phase == InstallPhase::kComplete) NotifyComplete();
      if (*final_phase == InstallPhase::kCancelled) NotifyCancel();
    }
    return InstErrorCode::kSuccess;
  }
  void Stop() override {
    ++stops;
    if (!ignore_stop) Release(InstallPhase::kCancelled);
  }
  void Pause() override { ++pauses; }
  void Resume() override { ++resumes; }
  void Release(std::optional<InstallPhase> phase) {
    {
      std::lock_guard lock(mutex);
      if (release) return;
      release = true;
      final_phase = phase;
    }
    cv.notify_all();
  }

  std::promise<void> started;
  std::mutex mutex;
  std::condition_variable cv;
  bool release = false;
  std::optional<InstallPhase> final_phase;
  bool ignore_stop = false;
  std::atomic<int> stops{0}, pauses{0}, resumes{0};
};

class SilentFrontEnd : public ::testing::Test {
 protected:
  SilentFrontEnd() {
    config_->config.app_id = "com.example.app";
    config_->sdk_product = "sdkp";
    config_->config.pullup_type = 0;
    config_->install_action = 1;  // no links
  }
  std::shared_ptr<ScriptedEngine> MakeEngine() { return std::make_shared<ScriptedEngine>(silent_); }

  test::ScopedGConfig config_;
  base::Seam<AppStatusSink>::ScopedOverride sink_ = g_app_status_sink.Override([](const auto&) {});
  base::Seam<ShowToastFn>::ScopedOverride toast_ = g_show_toast.Override([](const std::wstring&, const std::wstring&) {});
  base::Seam<std::chrono::milliseconds>::ScopedOverride exit_wait_ = g_exit_wait.Override(std::chrono::milliseconds(1));
  std::shared_ptr<InstallSilent> silent_ = std::make_shared<InstallSilent>(false);
};

// Every path that ends the run wakes Exec: a final status, and a stop request from the store
// while the engine never reaches a final phase (the thread is then detached, the engine kept
// alive by the thread's share).
TEST_F(SilentFrontEnd, ExecReturnsOnEveryWayTheRunEnds) {
  {
    auto engine = MakeEngine();
    silent_->SetEngine(engine);
    auto exec = std::async(std::launch::async, [&] { silent_->Exec(); });
    engine->started.get_future().wait();
    engine->Release(InstallPhase::kComplete);
    exec.get();
    EXPECT_TRUE(silent_->finished());
    EXPECT_EQ(engine->stops.load(), 1);  // the exit sequence always stops the engine
  }
  {
    silent_ = std::make_shared<InstallSilent>(false);
    auto engine = MakeEngine();
    engine->ignore_stop = true;
    std::weak_ptr<ScriptedEngine> watch = engine;
    silent_->SetEngine(engine);
    auto exec = std::async(std::launch::async, [&] { silent_->Exec(); });
    engine->started.get_future().wait();
    // The store's stop request arrives on an IPC thread; the engine does not stop in time.
    std::thread ipc([&] { silent_->OnUserInstallCtrl(InstallCtrl{.code = 2, .app_id = "com.example.app", .source = "sdkp"}); });
    exec.get();
    ipc.join();
    EXPECT_TRUE(InstallWrapper::DetachedInstallThread());
    silent_.reset();
    engine.reset();
    auto kept = watch.lock();
    ASSERT_TRUE(kept) << "a detached install thread must keep its engine";
    kept->Release(std::nullopt);
  }
}

// An install thread the system does not make ends the run at once, with its exit code, not 0.
TEST_F(SilentFrontEnd, InstallThreadNotMadeEndsTheRunFailed) {
  auto no_thread = g_install_thread_maker.Override([](std::function<void()>) -> std::thread {
    throw std::system_error(EAGAIN, std::generic_category(), "no thread");
  });
  auto engine = MakeEngine();
  silent_->SetEngine(engine);
  silent_->Exec();
  EXPECT_TRUE(silent_->finished());
  EXPECT_EQ(config_->exit_code, 109);
}

// Controls from the store act only for the configured app and SDK product.
TEST_F(SilentFrontEnd, UserControlsMatchAppAndSource) {
  auto engine = MakeEngine();
  silent_->SetEngine(engine);
  const InstallCtrl cases[] = {
      {.code = 1, .app_id = "com.example.app", .source = "sdkp"},   // acts
      {.code = 1, .app_id = "com.other.app", .source = "sdkp"},     // another app
      {.code = 1, .app_id = "com.example.app", .source = "other"},  // another product
      {.code = 1, .app_id = std::nullopt, .source = "sdkp"},        // absent app: only an empty one matches
      {.code = 0, .app_id = "com.example.app", .source = "sdkp"},   // acts
      {.code = 7, .app_id = "com.example.app", .source = "sdkp"},   // unknown code
  };
  for (const auto& ctrl : cases) silent_->OnUserInstallCtrl(ctrl);
  EXPECT_EQ(engine->pauses.load(), 1);
  EXPECT_EQ(engine->resumes.load(), 1);
  EXPECT_EQ(engine->stops.load(), 0);
}

// The store already installed: status 8 handled at once, no thread, no exit sequence.
TEST_F(SilentFrontEnd, StoreInstalledCompletesWithoutAThread) {
  silent_->OnInstallStatus(InstallStatus{InstallPhase::kComplete});
  EXPECT_TRUE(silent_->finished());
  EXPECT_FALSE(silent_->exiting);
}

class SelfUpdate : public ::testing::Test {
 protected:
  SelfUpdate() {
    config_->config.install_mode = 2;
    server_.ServeBytes("/CorvaneInstaller.exe", payload_);
    folders_.program_data = program_data_.wpath();
  }

  // The private folders' parent this process uses (elevated: in program data).
  fs::path PrivateParent() const { return program_data_ / L"Pelkrow" / L"Corvane"; }
  // The installer files anywhere under the private parent.
  size_t InstallerCopies() const {
    size_t copies = 0;
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(PrivateParent(), ec)) {
      copies += entry.path().filename() == L"CorvaneInstaller.exe";
    }
    return copies;
  }

  test::ScopedGConfig config_;
  test::LoopbackServer server_;
  test::ScratchDir program_data_{L"programdata"};
  test::RecordingFolders folders_;
  const std::string payload_ = "MZ newer installer";
  const std::string md5_ = Lower(GetStringMd5(payload_.data(), static_cast<uint32_t>(payload_.size())));

  static std::string Lower(std::string text) {
    for (auto& c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return text;
  }
};

// The installer is started only when it is what the policy named: a digest that is not 32
// hexadecimal digits names no folder, a download with another digest is removed with its
// folder, and the file handed out is held so it cannot be changed before it starts.
TEST_F(SelfUpdate, InstallerIsVerifiedAndHeld) {
  for (const std::string& bad : {std::string("../../evil"), std::string(32, 'g'), std::string("abc")}) {
    EXPECT_FALSE(GetLatestInstaller(server_.url("/CorvaneInstaller.exe"), bad)) << bad;
  }
  EXPECT_TRUE(server_.requests("/CorvaneInstaller.exe").empty());

  std::string other = md5_;
  other[0] = other[0] == '0' ? '1' : '0';
  EXPECT_FALSE(GetLatestInstaller(server_.url("/CorvaneInstaller.exe"), other));
  EXPECT_EQ(InstallerCopies(), 0u);

  std::string upper = md5_;
  for (auto& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  auto installer = GetLatestInstaller(server_.url("/CorvaneInstaller.exe"), upper);
  ASSERT_TRUE(installer);
  EXPECT_EQ(test::ReadFileBytes(installer->path), payload_);
  EXPECT_TRUE(test::HeldAgainstChange(installer->path));
}

// The installer's download is held to its bound on both transports: a file past it is not
// fetched even when it is the one the policy names, and leaves nothing behind; one of exactly
// the bound is.
TEST_F(SelfUpdate, InstallerPastTheBoundIsNotFetched) {
  for (const uint64_t size : {kMaxInstallerBytes + 1, kMaxInstallerBytes}) {
    SCOPED_TRACE(size);
    const std::string big(size, 'x');
    server_.ServeBytes("/big.exe", big);
    server_.ClearRequests();
    auto installer =
        GetLatestInstaller(server_.url("/big.exe"), Lower(GetStringMd5(big.data(), static_cast<uint32_t>(big.size()))));
    EXPECT_EQ(installer.has_value(), size == kMaxInstallerBytes);
    EXPECT_EQ(server_.requests("/big.exe").size(), installer ? 1u : 2u);  // the second: WinHTTP's
    if (!installer) {
      EXPECT_EQ(InstallerCopies(), 0u);
    }
  }
}

// The child's folder is made afresh under a name never used before, with the administrators-only
// descriptor given at creation, in the private folders' parent; nothing at the name it had
// before is used or changed (the child would load a planted library from beside itself), and
// it is held with the installer.
TEST_F(SelfUpdate, InstallerFolderIsMadeAfreshAndHeld) {
  const fs::path old_name = fs::path(GetTempSubDir(kTempRoot)) / L"install_update" / Utf8ToWide(md5_);
  for (const fs::path& planted : {old_name, PrivateParent() / Utf8ToWide(md5_)}) {
    fs::create_directories(planted);
    test::WriteFileBytes(planted / L"version.dll", "planted");
    test::WriteFileBytes(planted / L"CorvaneInstaller.exe", payload_);
  }
  auto installer = GetLatestInstaller(server_.url("/CorvaneInstaller.exe"), md5_);
  ASSERT_TRUE(installer);
  EXPECT_EQ(server_.requests("/CorvaneInstaller.exe").size(), 1u);  // fetched, not found
  const fs::path folder = fs::path(installer->path).parent_path();
  EXPECT_EQ(folder.parent_path(), PrivateParent());
  EXPECT_EQ(folder.filename().wstring().rfind(Utf8ToWide(md5_) + L".", 0), 0u);
  EXPECT_EQ(folders_.MadeWith(folder.wstring()), test::kAdminOnly);
  // The parent was there (the test planted a folder in it): the administrators own it, so it is
  // used as it is.
  EXPECT_TRUE(folders_.MadeWith(PrivateParent().wstring()).empty());
  for (const fs::path& planted : {old_name, PrivateParent() / Utf8ToWide(md5_)}) {
    EXPECT_EQ(test::ReadFileBytes(planted / L"version.dll"), "planted");
  }
  ASSERT_TRUE(installer->folder);
  EXPECT_FALSE(::MoveFileExW(folder.c_str(), (folder.wstring() + L"-old").c_str(), 0));
  installer.reset();
  EXPECT_TRUE(::MoveFileExW(folder.c_str(), (folder.wstring() + L"-old").c_str(), 0));
  base::RemoveTreeNoFollow(old_name.wstring());

  // A second offer gets a folder of its own again.
  auto second = GetLatestInstaller(server_.url("/CorvaneInstaller.exe"), md5_);
  ASSERT_TRUE(second);
  EXPECT_NE(fs::path(second->path).parent_path(), folder);

  // A folder of another owner at the private parent's name is neither used nor changed, and
  // does not stop the update: a parent of a new name, the administrators' only, serves instead.
  second.reset();
  folders_.owners[test::Key(PrivateParent().wstring())] = test::kSomeUser;
  auto third = GetLatestInstaller(server_.url("/CorvaneInstaller.exe"), md5_);
  ASSERT_TRUE(third);
  const fs::path instead = fs::path(third->path).parent_path().parent_path();
  EXPECT_NE(instead, PrivateParent());
  EXPECT_EQ(instead.parent_path(), PrivateParent().parent_path().parent_path());
  EXPECT_EQ(folders_.MadeWith(instead.wstring()), test::kAdminOnly);
}

// The pictures for the child go to a folder that is made afresh with the user's own rights (it
// lies in the user's temp); nothing is written through a link planted at the folder or inside it.
TEST_F(SelfUpdate, ChildPicturesNeverGoThroughALink) {
  config_->config.app_id = "com.example.app";
  auto skin = SkinPictureSeam().Override([](const std::wstring&, size_t) {
    return std::optional<std::vector<uint8_t>>(std::vector<uint8_t>{'p', 'n', 'g'});
  });
  std::wstring text = GetInstallerResPath("com.example.app", "");
  text.pop_back();
  const fs::path folder = fs::path(text).lexically_normal();
  const fs::path pictures = folder / L"img";
  auto clean = [&] {
    auto no_links = base::g_link_attributes.Override([](const std::wstring&, DWORD reported) { return reported; });
    base::RemoveTreeNoFollow(folder.wstring());
  };
  clean();
  struct Case {
    const char* what;
    fs::path link;  // marked as a link; it keeps a precious picture
  };
  for (const Case& c : {Case{"link at the folder", folder}, Case{"link at the picture folder", pictures}}) {
    fs::create_directories(c.link);
    test::WriteFileBytes(c.link / L"app_logo.png", "precious");
    test::WriteFileBytes(c.link / L"app.ico", "precious");
    {
      auto link = base::g_link_attributes.Override([&](const std::wstring& path, DWORD reported) {
        return fs::path(path).lexically_normal() == c.link ? reported | FILE_ATTRIBUTE_REPARSE_POINT : reported;
      });
      ReleaseResourceForSelfUpdate();
    }
    EXPECT_EQ(test::ReadFileBytes(c.link / L"app_logo.png"), "precious") << c.what;
    EXPECT_EQ(test::ReadFileBytes(c.link / L"app.ico"), "precious") << c.what;
    clean();
  }

  // A junction above the app's folder is never entered either: what lies behind it stays.
  fs::create_directories(folder);
  test::WriteFileBytes(folder / L"app.ico", "precious");
  {
    auto link = base::g_link_attributes.Override([&](const std::wstring& path, DWORD reported) {
      return fs::path(path).lexically_normal() == folder.parent_path() ? reported | FILE_ATTRIBUTE_REPARSE_POINT : reported;
    });
    ReleaseResourceForSelfUpdate();
  }
  EXPECT_EQ(test::ReadFileBytes(folder / L"app.ico"), "precious");
  clean();

  // A folder left from before goes with what was planted; the folder is made afresh with no
  // descriptor of its own (the user's, as the user's rights make it), and the pictures and the
  // icon are new.
  fs::create_directories(pictures);
  test::WriteFileBytes(folder / L"version.dll", "planted");
  test::WriteFileBytes(pictures / L"app_logo.png", "old");
  ReleaseResourceForSelfUpdate();
  EXPECT_FALSE(fs::exists(folder / L"version.dll"));
  EXPECT_EQ(folders_.MadeWith(folder.wstring()), L"(none)");
  EXPECT_EQ(test::ReadFileBytes(pictures / L"app_logo.png"), "png");
  EXPECT_EQ(test::ReadFileBytes(pictures / L"main_app_btn_disable.png"), "png");
  EXPECT_TRUE(fs::exists(folder / L"app.ico"));
  clean();
}

// A gateway whose downloader policy offers the installer at `download_url`, the program's
// gateway (its test hosts) for the object's life.
class PolicyGateway {
 public:
  PolicyGateway(std::string download_url, std::string md5) : saved_(data::CurrentGatewayHosts()) {
    std::string origin = server.url("/");
    origin.pop_back();
    MultiInst::GetInstance().Init(L"Corvane");
    data::SetGatewayHosts({origin, origin, origin});
    data::SetApiDebugModeProvider([] { return true; });
    server.Handle("POST", "/pc_cvn/pccvn_get_downloader_policy",
                  [url = std::move(download_url), md5 = std::move(md5)](const test::HttpRequest&) {
                    nlohmann::json data{{"need_update", true}, {"policy_id", 1}, {"supply_id", 2},
                                        {"download_url", url}, {"md5", md5}};
                    return test::HttpReply{200, nlohmann::json{{"msg", "SUCCESS"}, {"data", data}}.dump(),
                                           "application/json", {}};
                  });
  }
  ~PolicyGateway() {
    data::SetApiDebugModeProvider(nullptr);
    data::SetGatewayHosts(saved_);
  }
  PolicyGateway(const PolicyGateway&) = delete;
  PolicyGateway& operator=(const PolicyGateway&) = delete;

  test::LoopbackServer server;

 private:
  const data::GatewayHosts saved_;
};

// Hand-off paths: a silent parent returns 106 at once with status 14; a child that cannot be
// started leaves the install to this process when the instance mutex is free again.
TEST_F(SelfUpdate, HandOffResults) {
  PolicyGateway policy(server_.url("/CorvaneInstaller.exe"), md5_);
  test::LoopbackServer& gateway = policy.server;
  auto front_end = std::make_shared<test::RecordingFrontEnd>();
  ScriptedEngine engine(front_end);
  // Configuration text full of JSON escapes, handed to the child as "from-source".
  config_->install_source = R"({"extra_info":{"dir":"C:\\Users\\x\\","note":"a\nb \"q\" \u00e9"}})";

  std::wstring started_with;
  {
    auto start = self_update_seams::g_start_child.Override([&](const std::wstring& path, const std::wstring& parameters) {
      started_with = parameters;
      EXPECT_EQ(test::ReadFileBytes(path), payload_);
      return ::OpenProcess(SYNCHRONIZE, FALSE, ::GetCurrentProcessId());
    });
    EXPECT_EQ(HandleSelfUpdate(engine), InstErrorCode::kHandedOver);
  }
  ASSERT_EQ(gateway.requests("/pc_cvn/pccvn_get_downloader_policy").size(), 1u);
  EXPECT_NE(started_with.find(L"--disable-self-update \"1\""), std::wstring::npos);
  {
    // The child reads its line with the standard rules and gets the text unchanged.
    int count = 0;
    LPWSTR* args = ::CommandLineToArgvW((L"child.exe " + started_with).c_str(), &count);
    ASSERT_NE(args, nullptr);
    std::wstring from_source;
    for (int i = 1; i + 1 < count; ++i) {
      if (std::wstring(args[i]) == L"--from-source") from_source = args[i + 1];
    }
    ::LocalFree(args);
    EXPECT_EQ(from_source, Utf8ToWide(MakeChildInstallSource()));
    EXPECT_EQ(nlohmann::json::parse(WideToUtf8(from_source))["extra_info"]["dir"], "C:\\Users\\x\\");
  }
  EXPECT_NE(started_with.find(L"--mode \"2\""), std::wstring::npos);
  EXPECT_EQ(started_with.find(L"--window-left"), std::wstring::npos);  // no window to place it by
  EXPECT_EQ(started_with.find(L"--sdk-product"), std::wstring::npos);
  ASSERT_EQ(front_end->statuses.size(), 1u);
  EXPECT_EQ(front_end->statuses[0].code, InstallPhase::kHandedOver);

  {
    auto start = self_update_seams::g_start_child.Override([](const std::wstring&, const std::wstring&) -> HANDLE { return nullptr; });
    EXPECT_EQ(HandleSelfUpdate(engine), std::nullopt);
  }
  config_->disable_self_update = true;
  gateway.ClearRequests();
  EXPECT_EQ(HandleSelfUpdate(engine), std::nullopt);
  EXPECT_TRUE(gateway.requests().empty());
}

// An engine whose stop is the run state's, as the full install's is.
class StoppableEngine : public InstallImpl {
 public:
  using InstallImpl::InstallImpl;
  InstErrorCode Main() override { return InstErrorCode::kSuccess; }
  void Stop() override { SetRunState(RunState::kStopped, true); }
  void Pause() override {}
  void Resume() override {}
};

// The run's stop (the window's close, the silent run's stop) ends the newer installer's
// download at once on either transport: no other transport is tried, the hand-off ends as a
// stop (102) and nothing of the download stays. The old code went on until the server let go.
TEST_F(SelfUpdate, StopEndsTheInstallersDownload) {
  PolicyGateway policy(server_.url("/held.exe"), md5_);
  struct Case {
    const char* what;
    bool held_for_curl;  // else libcurl's request is answered 404 and WinHTTP's is held
  };
  for (const Case& c : {Case{"libcurl's transfer held", true}, Case{"WinHTTP's transfer held", false}}) {
    SCOPED_TRACE(c.what);
    // Shared with the server's thread, which may still be answering once the case is over.
    struct Gate {
      std::mutex mutex;
      std::condition_variable changed;
      bool arrived = false, released = false;
    };
    auto gate = std::make_shared<Gate>();
    server_.Handle("GET", "/held.exe", [gate, c, payload = payload_](const test::HttpRequest& request) {
      // libcurl sends no User-Agent here, WinHTTP does.
      if (!c.held_for_curl && !request.has_header("User-Agent")) return test::HttpReply{404, "no\n", "text/plain", {}};
      std::unique_lock lock(gate->mutex);
      gate->arrived = true;
      gate->changed.notify_all();
      gate->changed.wait_for(lock, std::chrono::seconds(60), [&] { return gate->released; });
      return test::HttpReply{200, payload, "application/octet-stream", {}};
    });
    server_.ClearRequests();
    auto front_end = std::make_shared<test::RecordingFrontEnd>();
    StoppableEngine engine(front_end);
    auto update = std::async(std::launch::async, [&] { return HandleSelfUpdate(engine); });
    {
      std::unique_lock lock(gate->mutex);
      EXPECT_TRUE(gate->changed.wait_for(lock, std::chrono::seconds(60), [&] { return gate->arrived; }));
    }
    engine.Stop();
    const bool ended = update.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    {
      std::lock_guard lock(gate->mutex);
      gate->released = true;
      gate->changed.notify_all();
    }
    EXPECT_TRUE(ended) << "the download outlived the stop";
    EXPECT_EQ(update.get(), InstErrorCode::kCancelled);
    for (const auto& request : server_.requests("/held.exe")) {
      if (c.held_for_curl) {
        EXPECT_FALSE(request.has_header("User-Agent")) << "WinHTTP was asked after the stop";
      }
    }
    EXPECT_EQ(InstallerCopies(), 0u);
  }
}

// The policy request is posted once more over WinHTTP when curl's answer is unusable; that
// retry sends the same body with an empty content type.
TEST_F(SelfUpdate, PolicyRetryOverWinHttpSendsNoContentType) {
  const std::string path = "/pc_cvn/pccvn_get_downloader_policy";
  test::LoopbackServer gateway;
  gateway.Handle("POST", path, [&](const test::HttpRequest&) {
    nlohmann::json data{{"need_update", true}, {"policy_id", 7}, {"supply_id", 2},
                        {"download_url", server_.url("/CorvaneInstaller.exe")}, {"md5", md5_}};
    return test::HttpReply{200, nlohmann::json{{"msg", "SUCCESS"}, {"data", data}}.dump(), "application/json", {}};
  });
  gateway.SetFaults(path, test::HttpFaults{.statuses = {500}});
  const data::GatewayHosts saved = data::CurrentGatewayHosts();
  std::string origin = gateway.url("/");
  origin.pop_back();
  data::SetGatewayHosts({origin, origin, origin});
  data::SetApiDebugModeProvider([] { return true; });
  const auto info = GetInstallerUpdateInfo();
  data::SetApiDebugModeProvider(nullptr);
  data::SetGatewayHosts(saved);

  ASSERT_TRUE(info);
  EXPECT_EQ(info->policy_id, 7);
  const auto requests = gateway.requests(path);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].body, requests[0].body);
  EXPECT_EQ(requests[1].header("Content-Type"), "");
}

// The repair starts regsvr32 by its full system path: a bare name would be looked for in the
// installer's own folder and the working folder first.
TEST(Reinstall, ContextMenuHelpersRunBySystemPath) {
  test::ScopedGConfig config;
  std::vector<std::wstring> programs;
  auto run = g_context_menu_run.Override([&](const std::wstring& file, const std::wstring&) {
    programs.push_back(file);
    return true;
  });
  RegisterContextMenu();
  const std::wstring regsvr32 = SystemProgramPath(L"regsvr32.exe");
  ASSERT_FALSE(regsvr32.empty());
  EXPECT_TRUE(fs::path(regsvr32).is_absolute());
  EXPECT_EQ(std::count(programs.begin(), programs.end(), regsvr32), 1) << "the run on Windows 10 or later";
  for (const std::wstring& program : programs) EXPECT_TRUE(fs::path(program).is_absolute()) << program;
}

// Start-up removes what an earlier run left in the user's temp; a link met there goes as a link
// and what it points to stays. (The link is reported through the seam: wine cannot make one.)
TEST(Startup, TempCleanUpNeverEntersALink) {
  test::ScratchDir temp(L"clean");
  test::ScopedTempEnv env(temp.wpath());
  const fs::path resources = GetTempSubDir(kTempInstallResources);
  fs::create_directories(resources / L"sub");
  fs::create_directories(resources / L"linked");
  test::WriteFileBytes(resources / L"7za.dll", "old");
  test::WriteFileBytes(resources / L"sub" / L"a.png", "old");
  test::WriteFileBytes(resources / L"linked" / L"precious.txt", "keep");
  auto link = base::g_link_attributes.Override([linked = (resources / L"linked").wstring()](const std::wstring& path, DWORD reported) {
    return path == linked ? reported | FILE_ATTRIBUTE_REPARSE_POINT : reported;
  });
  CleanTempDirs();
  EXPECT_EQ(test::ReadFileBytes(resources / L"linked" / L"precious.txt"), "keep");
  EXPECT_FALSE(fs::exists(resources / L"7za.dll"));
  EXPECT_FALSE(fs::exists(resources / L"sub"));
}

// The temp folder's levels are held from the temp folder down and opened without following a
// link: a junction at the maker's or the product's folder (reported through the seam) stops the
// clean-up there, and what lies behind it stays.
TEST(Startup, TempCleanUpStopsAtAJunctionOnTheWay) {
  test::ScratchDir temp(L"cleanway");
  test::ScopedTempEnv env(temp.wpath());
  const fs::path maker = temp.path() / L"Pelkrow";
  const fs::path resources = maker / L"Corvane" / L"install-resources";
  for (const fs::path& junction : {maker, maker / L"Corvane"}) {
    SCOPED_TRACE(junction.string());
    fs::create_directories(resources);
    test::WriteFileBytes(resources / L"precious.txt", "keep");
    {
      auto marked = base::g_link_attributes.Override([&](const std::wstring& path, DWORD reported) {
        return fs::path(path).lexically_normal() == junction ? reported | FILE_ATTRIBUTE_REPARSE_POINT : reported;
      });
      CleanTempDirs();
    }
    EXPECT_EQ(test::ReadFileBytes(resources / L"precious.txt"), "keep");
  }
}

// A plain file where one of the product's temp folders belongs (a crashed run, a stray copy) is
// removed with a log line, and the folders are there again.
TEST(Startup, TempCleanUpReplacesAFileWhereAFolderBelongs) {
  test::ScratchDir logs(L"cleanlog");
  {
    test::ScopedTempEnv log_env(logs.wpath());
    Logger::GetInstance().Init("corvane_install", std::ios_base::app);
  }
  test::ScratchDir temp(L"cleanfile");
  test::ScopedTempEnv env(temp.wpath());
  const fs::path maker = temp.path() / L"Pelkrow";
  test::WriteFileBytes(maker, "stray");
  CleanTempDirs();
  EXPECT_TRUE(fs::is_directory(maker / L"Corvane"));
  fs::create_directories(maker / L"Corvane");
  test::WriteFileBytes(maker / L"Corvane" / L"install-resources", "stray");
  CleanTempDirs();
  EXPECT_FALSE(fs::exists(maker / L"Corvane" / L"install-resources"));
  Logger::GetInstance().Uninit();
  const std::string log = test::ReadFileBytes(logs.path() / L"Pelkrow" / L"Corvane" / L"corvane_install.log");
  EXPECT_NE(log.find("a file stood where a folder belongs and was removed: " + maker.string()), std::string::npos) << log;
  EXPECT_NE(log.find("a file stood where a folder belongs and is removed: " + (maker / L"Corvane" / L"install-resources").string()),
            std::string::npos)
      << log;
}

// Start-up removes the folders earlier runs made for themselves and left (a downloaded
// installer per self-update, an archive library per interrupted run, the identity library's
// copy per elevated run, a killed window's logos and carousel pictures, the temp folder of a
// child a killed run started): in the private parent,
// in the parents of a new name beside it (one left empty goes too), and in the user's temp.
// A folder a running process holds stays, as do other names and a parent some user owns.
TEST(Startup, LeftoverRunFoldersGo) {
  test::ScratchDir temp(L"leftover");
  test::ScopedTempEnv env(temp.wpath());
  test::ScratchDir program_data(L"leftoverpd");
  test::RecordingFolders folders;
  folders.program_data = program_data.wpath();
  const std::wstring hex = L"0123456789abcdef0123456789abcdef";
  const std::wstring md5 = L"fedcba9876543210fedcba9876543210";
  const fs::path parent = program_data / L"Pelkrow" / L"Corvane";
  const fs::path fallback = program_data / (L"Pelkrow.Corvane." + hex);
  const fs::path foreign = program_data / (L"Pelkrow.Corvane.ffff" + hex.substr(4));
  folders.owners[test::Key(foreign.wstring())] = test::kSomeUser;
  const struct {
    fs::path folder;
    bool goes;
  } cases[] = {
      {parent / (L"7za." + hex), true},
      {parent / (md5 + L"." + hex), true},
      {parent / (L"vesko." + hex), true},  // the identity library's copy, mapped until its run ended
      {parent / (L"childtemp." + hex), true},  // an elevated child's temp, its run killed before the child ended
      {parent / (L"7za." + hex.substr(1)), false},   // not a name a run makes
      {parent / (L"other." + hex), false},
      {parent / (L"logo." + hex), true},                 // a killed window's logos
      {parent / (L"7_Corvane." + hex), true},            // and its carousel's pictures
      {parent / (L"77_com.demo.game." + hex), true},
      {parent / (L"_Corvane." + hex), false},
      {parent / (L"x7_Corvane." + hex), false},
      {parent / (L"77_." + hex), false},  // no name after the channel
      {parent / L"keep", false},
      {fallback / (L"7za." + hex), true},
      {foreign / (L"7za." + hex), false},
      {temp / L"Pelkrow" / L"Corvane" / L"install_update" / (md5 + L"." + hex), true},
  };
  for (const auto& c : cases) {
    fs::create_directories(c.folder);
    test::WriteFileBytes(c.folder / L"file.bin", "x");
  }
  std::wstring held_path;
  base::ScopedHandle held;
  ASSERT_EQ(base::CreateUniqueFolder(parent.wstring(), L"7za", base::FolderRights::kPrivate, &held_path, &held),
            static_cast<DWORD>(ERROR_SUCCESS));
  test::WriteFileBytes(fs::path(held_path) / L"7za.dll", "in use");

  CleanTempDirs();
  for (const auto& c : cases) EXPECT_EQ(fs::exists(c.folder), !c.goes) << c.folder.string();
  EXPECT_FALSE(fs::exists(fallback)) << "an emptied parent of a new name goes";
  EXPECT_TRUE(fs::exists(foreign));
  EXPECT_EQ(test::ReadFileBytes(fs::path(held_path) / L"7za.dll"), "in use");
  held.reset();
  CleanTempDirs();
  EXPECT_FALSE(fs::exists(held_path));
}

// The clean-up takes the verdict the run that made the private parent took: on a volume that
// keeps no owners (the owner probe does not read back as the administrators'), the parent is
// used as found under Wine, so its leftovers go; elsewhere the rule refuses it, for the maker
// and the clean-up alike, and nothing in it is touched.
TEST(Startup, LeftoversOnAVolumeWithoutOwners) {
  for (const bool under_wine : {true, false}) {
    test::ScratchDir temp(L"noowners");
    test::ScopedTempEnv env(temp.wpath());
    test::ScratchDir program_data(L"noownerspd");
    test::RecordingFolders folders;
    folders.program_data = program_data.wpath();
    folders.under_wine = under_wine;
    const fs::path parent = program_data / L"Pelkrow" / L"Corvane";
    fs::create_directories(parent);
    folders.owners[test::Key(parent.wstring())] = test::kSomeUser;  // as Wine reads every owner
    folders.probe_owner = L"";                                       // nothing reads back
    const fs::path leftover = parent / L"7za.0123456789abcdef0123456789abcdef";
    fs::create_directories(leftover);
    test::WriteFileBytes(leftover / L"7za.dll", "x");
    base::ScopedHandle made;
    EXPECT_EQ(base::PrepareProductFolder(L"", parent.wstring(), base::FolderRights::kAdminOnly, &made),
              under_wine ? static_cast<DWORD>(ERROR_SUCCESS) : static_cast<DWORD>(ERROR_INVALID_OWNER));
    made.reset();
    CleanTempDirs();
    EXPECT_EQ(fs::exists(leftover), !under_wine) << "under Wine: " << under_wine;
  }
}

// The carousel's pictures go to a folder made afresh under a new name each time, with its rights
// given at creation (in the private folders' parent when elevated): what stands at the plain
// name, links included, is never entered, and the folder stays held with the result.
TEST(Startup, CarouselFolderIsMadeAfresh) {
  test::ScratchDir temp(L"carousel");
  test::RecordingFolders folders;
  folders.elevated = false;  // the user's own temp is the parent
  const fs::path folder = temp / L"7_Corvane";
  fs::create_directories(folder / L"linked");
  test::WriteFileBytes(folder / L"carousel_0.png", "old");
  test::WriteFileBytes(folder / L"linked" / L"precious.txt", "keep");
  auto link = base::g_link_attributes.Override([&](const std::wstring& path, DWORD reported) {
    return fs::path(path).lexically_normal() == folder ? reported | FILE_ATTRIBUTE_REPARSE_POINT : reported;
  });
  CarouselDownloadTools tools;
  tools.curl_download = [](const std::string&, const std::wstring& path) {
    test::WriteFileBytes(path, "png");
    HttpResult result;
    result.http_code = 200;
    return result;
  };
  CarouselDownload state;
  DownloadCarouselImages(folder.wstring(), {CarouselItem{false, "http://127.0.0.1:1/a.png", L""}}, tools, state);
  ASSERT_TRUE(state.finished);
  const fs::path picture = state.PictureFor(0);
  EXPECT_EQ(picture.filename(), L"carousel_0.png");
  EXPECT_EQ(picture.parent_path().parent_path(), temp.path());
  EXPECT_EQ(picture.parent_path().filename().wstring().rfind(L"7_Corvane.", 0), 0u);
  EXPECT_EQ(folders.MadeWith(picture.parent_path().wstring()), L"(none)");
  EXPECT_EQ(test::ReadFileBytes(picture), "png");
  EXPECT_EQ(test::ReadFileBytes(folder / L"carousel_0.png"), "old");
  EXPECT_EQ(test::ReadFileBytes(folder / L"linked" / L"precious.txt"), "keep");
  EXPECT_FALSE(::MoveFileExW(picture.parent_path().c_str(), (picture.parent_path().wstring() + L"-old").c_str(), 0));

  // Elevated: administrators only, in program data.
  folders.elevated = true;
  folders.program_data = (temp / L"ProgramData").wstring();
  fs::create_directories(folders.program_data);
  CarouselDownload elevated;
  DownloadCarouselImages(folder.wstring(), {CarouselItem{false, "http://127.0.0.1:1/a.png", L""}}, tools, elevated);
  const fs::path admin_picture = elevated.PictureFor(0);
  EXPECT_EQ(admin_picture.parent_path().parent_path(), fs::path(folders.program_data) / L"Pelkrow" / L"Corvane");
  EXPECT_EQ(folders.MadeWith(admin_picture.parent_path().wstring()), test::kAdminOnly);
  EXPECT_EQ(test::ReadFileBytes(admin_picture), "png");
}

// The carousel's folder is the window's alone: it goes at the window's close, and when the
// window closes while the pictures are still being fetched, the download removes it as it ends.
TEST(Startup, CarouselFolderGoesWithTheWindow) {
  test::ScratchDir temp(L"carouselgone");
  test::RecordingFolders folders;
  folders.elevated = false;
  const fs::path folder = temp / L"7_Corvane";
  std::wstring fetched_into;
  CarouselDownload* closing = nullptr;
  CarouselDownloadTools tools;
  tools.curl_download = [&](const std::string&, const std::wstring& path) {
    test::WriteFileBytes(path, "png");
    fetched_into = fs::path(path).parent_path().wstring();
    if (closing) closing->Close();
    HttpResult result;
    result.http_code = 200;
    return result;
  };
  const std::vector<CarouselItem> items{CarouselItem{false, "http://127.0.0.1:1/a.png", L""}};
  CarouselDownload state;
  DownloadCarouselImages(folder.wstring(), items, tools, state);
  ASSERT_FALSE(fetched_into.empty());
  EXPECT_EQ(fs::path(state.PictureFor(0)).parent_path(), fs::path(fetched_into));
  EXPECT_TRUE(fs::exists(fetched_into));
  state.Close();
  EXPECT_FALSE(fs::exists(fetched_into));

  CarouselDownload closed_early;
  closing = &closed_early;
  fetched_into.clear();
  DownloadCarouselImages(folder.wstring(), items, tools, closed_early);
  ASSERT_FALSE(fetched_into.empty());
  EXPECT_TRUE(closed_early.finished);
  EXPECT_FALSE(fs::exists(fetched_into));
}

// A 1x1 PNG whose image data is stored, not compressed: its one row, then `extra` zero bytes
// (the decoder's pre-check refuses more than 64 KiB beyond the rows). Checksums are left zero:
// the decoder reads none.
std::string StoredPng(size_t extra) {
  std::string png("\x89PNG\r\n\x1a\n", 8);
  auto be32 = [](std::string& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
  };
  auto chunk = [&](const char* type, const std::string& body) {
    be32(png, static_cast<uint32_t>(body.size()));
    png += type;
    png += body;
    be32(png, 0);
  };
  std::string header;
  be32(header, 1);
  be32(header, 1);
  header += std::string("\x08\x06\x00\x00\x00", 5);  // 8 bits, RGBA, not interlaced
  chunk("IHDR", header);
  std::string raw = std::string("\x00\x10\x20\x30\xff", 5) + std::string(extra, '\0');
  std::string data("\x78\x01", 2);
  for (size_t at = 0; at < raw.size();) {
    const size_t piece = std::min<size_t>(raw.size() - at, 65535);
    at += piece;
    data.push_back(at == raw.size() ? 1 : 0);
    data.push_back(static_cast<char>(piece & 0xFF));
    data.push_back(static_cast<char>(piece >> 8));
    data.push_back(static_cast<char>(~piece & 0xFF));
    data.push_back(static_cast<char>((~piece >> 8) & 0xFF));
    data += raw.substr(at - piece, piece);
  }
  be32(data, 0);
  chunk("IDAT", data);
  chunk("IEND", "");
  return png;
}

// A fetched picture the decoder refuses (the inflation bound, a file that is no picture) leaves
// its slide or the logo blank: the log says which, the host it came from (never the rest of the
// URL, whose query may carry anything) and why. A picture that decodes gets no line.
TEST(Startup, FetchedPicturesTheDecoderRefusesAreLogged) {
  test::ScratchDir logs(L"picturelog");
  {
    test::ScopedTempEnv log_env(logs.wpath());
    Logger::GetInstance().Init("corvane_install", std::ios_base::app);
  }
  test::ScratchDir temp(L"pictures");
  test::RecordingFolders folders;
  folders.elevated = false;
  std::map<std::string, std::string> served = {
      {"https://good.example/a.png", StoredPng(0)},
      {"https://user:secret@slides.example:8443/b.png?token=secret", StoredPng(70 * 1024)},
      {"http://[::1]:9/c.png#secret", "GIF89a"},
  };
  CarouselDownloadTools tools;
  tools.curl_download = [&served](const std::string& url, const std::wstring& path) {
    test::WriteFileBytes(path, served[url]);
    HttpResult result;
    result.http_code = 200;
    return result;
  };
  std::vector<CarouselItem> items;
  for (const auto& [url, bytes] : served) items.push_back(CarouselItem{false, url, L""});
  CarouselDownload state;
  DownloadCarouselImages((temp / L"7_Corvane").wstring(), items, tools, state);
  ASSERT_TRUE(state.finished);

  AppDetailFetcher::Tools detail_tools;
  detail_tools.get_app_detail = [](const std::string&) {
    AppDetail detail;
    detail.downloader_icon = "https://icons.example/logo.png?sig=secret";
    return std::optional<AppDetail>(detail);
  };
  detail_tools.download = [](const std::string&, const std::wstring& path) {
    test::WriteFileBytes(path, "<html>not found</html>");
    HttpResult result;
    result.http_code = 200;
    return result;
  };
  const AppDetailFetcher::Result logo =
      AppDetailFetcher::Fetch(detail_tools, "com.example.app", (temp / L"logo.png").wstring());
  EXPECT_FALSE(logo.logo_path.empty()) << "still handed to the window as before";
  Logger::GetInstance().Uninit();

  const std::string log = test::ReadFileBytes(logs.path() / L"Pelkrow" / L"Corvane" / L"corvane_install.log");
  // The items in the map's order: the bracketed host, the good one, the slides' host.
  EXPECT_NE(log.find("carousel 0 picture from [::1] refused: not a PNG"), std::string::npos) << log;
  EXPECT_EQ(log.find("carousel 1 picture"), std::string::npos) << log;
  EXPECT_NE(log.find("carousel 2 picture from slides.example refused: image data inflates past the rows its header "
                     "announces"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("logo picture from icons.example refused: not a PNG"), std::string::npos) << log;
  EXPECT_EQ(log.find("secret"), std::string::npos) << log;
}

// The store is asked to show itself as the pull-up type says.
TEST(Reinstall, StoreShowOptionsFollowPullUpType) {
  test::ScopedGConfig config;
  const struct {
    int32_t pullup;
    const char* json;
  } cases[] = {{1, R"({"show_main_window":true,"show_tray":true})"},
               {2, R"({"show_main_window":false,"show_tray":true})"},
               {3, R"({"show_main_window":false,"show_tray":false})"}};
  for (const auto& c : cases) {
    config->config.pullup_type = c.pullup;
    EXPECT_EQ(ReinstallOptionsToJson(MakeReinstallOptions()).dump(), c.json) << c.pullup;
  }
}

// The install source a first run records for the machine is the merged configuration; one the
// command line made unsafe to read back (a control character, or past the bound) is stored
// empty, with the channel still recorded.
TEST(Startup, MachineKeepsOnlyAPlainInstallSource) {
  test::ScopedRegistryRedirect registry;
  MultiInst::GetInstance().Init(L"Corvane");
  const std::wstring key = MultiInst::GetInstance().GetProductRegKey();
  const struct {
    const char* what;
    std::wstring from_source;
    bool stored;
  } cases[] = {
      {"plain", LR"({"app_id":"com.example.app","display_name":"caf\u00e9"})", true},
      {"next-line control", LR"({"app_id":"com.example.app","display_name":"a\u0085b"})", false},
      {"past the bound", L"{\"app_id\":\"com.example.app\",\"report_info\":\"" + std::wstring(kMaxInstallSourceBytes, L'a') + L"\"}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::ScopedGConfig config({L"C:\\dl\\CorvaneInstaller.exe", L"--from-source", c.from_source});
    config->sources.exe_path = [] { return std::wstring(L"C:\\dl\\CorvaneInstaller.exe"); };
    config->sources.fetch_install_source = [](const std::string&, const std::atomic<bool>&) { return std::string(); };
    config->sources.resource_module = [] { return ::GetModuleHandleW(nullptr); };
    config->sources.is_cvn_installed = [] { return false; };
    config->InitInstallConfig();
    ASSERT_NE(config->install_source.find("com.example.app"), std::string::npos) << "the option was merged";
    config->config.channel_id = 77;
    RegSetString(HKEY_LOCAL_MACHINE, key, L"InstallSource", L"earlier");
    StoreChannelAndSource(config.get());
    EXPECT_EQ(RegGetQword(HKEY_LOCAL_MACHINE, key, L"ChannelId", 0), 77u);
    EXPECT_EQ(RegGetString(HKEY_LOCAL_MACHINE, key, L"InstallSource", L"absent"),
              c.stored ? Utf8ToWide(config->install_source) : L"");
  }
}

}  // namespace
