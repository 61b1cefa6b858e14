// The store hand-off without a running store: the URLs as the store parses them, the store and
// uninstaller started with their options, and the environment-check watch against a fake store.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <condition_variable>
#include <mutex>

#include "base/desktop_start.h"
#include "base/process.h"
#include "engine_test_support.h"
#include "handoff_test_support.h"
#include "helper_process.h"
#include "impl/install_interface.h"
#include "scratch.h"
#include "tool/cancel_install.h"
#include "tool/check_environment.h"
#include "tool/installer_state.h"
#include "tool/launch_market.h"
#include "tool/store_product.h"
#include "recording_folders.h"
#include "shell_start_recorder.h"

namespace {

using handoff_test::PercentDecode;
using handoff_test::QueryOf;
using handoff_test::SplitUrl;
using nlohmann::json;

constexpr char kFlagsNone[] = R"({"is_relate_engine":false,"is_request_envtest":false,"is_show_progress":false})";

std::vector<std::string> Keys(const std::string& url) {
  std::vector<std::string> keys;
  for (auto& [k, v] : SplitUrl(url).second) keys.push_back(k);
  return keys;
}

class HandoffUrlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config_->config.app_id = "com.demo.app";
    config_->config.app_pullup_type = std::nullopt;
  }
  GConfig& config() { return config_.get(); }
  test::ScopedGConfig config_;
};

// Purpose: the exact text of an install URL with nothing configured beyond the app (encoding in upper-case hex).
TEST_F(HandoffUrlTest, InstallUrlExactText) {
  EXPECT_EQ(BuildInstallAppUrl(config(), EnvCheckFlags{}, false, true),
            "corvane://app/installAndNoticeDownloader?cvn_downloader_channel_id=2000&pkgname=com.demo.app&game_type=0"
            "&apk_channel=&silent=1&client_type=-1"
            "&extra_info=%7B%22show_env_check%22%3Afalse%2C%22source%22%3A%22installer%22%7D"
            "&report_info=%7B%22is_relate_engine%22%3Afalse%2C%22is_request_envtest%22%3Afalse%2C%22is_show_"
            "progress%22%3Afalse%7D&is_new_install=true");
}

// Purpose: extra info absent, object or text; report info merged into the app and store URLs only; checked channel.
TEST_F(HandoffUrlTest, ExtraAndReportInfoTable) {
  struct Case {
    const char* name;
    std::string install_source;
    uint32_t flags;
    bool show_env_check;
    std::string extra;           // decoded extra_info of the install URL
    std::string apk_channel;
    std::string install_report;  // decoded report_info of the install URL
    std::string merged_report;   // decoded report_info of the app and store URLs
  } cases[] = {
      {"absent", "", 0, true, R"({"show_env_check":true,"source":"installer"})", "", kFlagsNone, kFlagsNone},
      {"object with channel and report info",
       R"({"extra_info":{"apk_channel":"ch_7","k":1},"report_info":{"is_show_progress":false,"x":{"y":1}}})",
       kFlagShowAppInstall | kFlagCheckEnvironment, false,
       R"({"apk_channel":"ch_7","k":1,"show_env_check":false,"source":"installer"})", "ch_7",
       R"({"is_relate_engine":false,"is_request_envtest":true,"is_show_progress":true})",
       R"({"is_relate_engine":false,"is_request_envtest":true,"is_show_progress":false,"x":{"y":1}})"},
      {"text", R"({"extra_info":"plain"})", 0, false, R"("plain")", "", kFlagsNone, kFlagsNone},
      {"channel that would add query members", R"({"extra_info":{"apk_channel":"a&pkgname=evil"}})", 0, false,
       R"({"apk_channel":"a&pkgname=evil","show_env_check":false,"source":"installer"})", "", kFlagsNone, kFlagsNone},
      {"channel not a string", R"({"extra_info":{"apk_channel":5}})", 0, false,
       R"({"apk_channel":5,"show_env_check":false,"source":"installer"})", "", kFlagsNone, kFlagsNone},
      {"report info not an object", R"({"report_info":"x"})", kFlagTargetIsEngine, false,
       R"({"show_env_check":false,"source":"installer"})", "",
       R"({"is_relate_engine":true,"is_request_envtest":false,"is_show_progress":false})",
       R"({"is_relate_engine":true,"is_request_envtest":false,"is_show_progress":false})"},
      {"install source not JSON", "{nope", 0, false, R"({"show_env_check":false,"source":"installer"})", "",
       kFlagsNone, kFlagsNone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config().install_source = c.install_source;
    config().flags = c.flags;
    const EnvCheckFlags flags = EnvCheckFlags::FromFlags(c.flags);
    const auto install = QueryOf(BuildInstallAppUrl(config(), flags, c.show_env_check, false));
    EXPECT_EQ(PercentDecode(install.at("extra_info")), c.extra);
    EXPECT_EQ(install.at("apk_channel"), c.apk_channel);
    EXPECT_EQ(PercentDecode(install.at("report_info")), c.install_report);
    const auto app = QueryOf(BuildLaunchAppUrl(config(), flags, false));
    EXPECT_EQ(PercentDecode(app.at("report_info")), c.merged_report);
    const json app_extra = json::parse(PercentDecode(app.at("extra_info")));
    if (app_extra.is_object()) {
      EXPECT_EQ(app_extra["source"], "installer");
      EXPECT_FALSE(app_extra.contains("show_env_check"));
    }
    EXPECT_EQ(PercentDecode(QueryOf(BuildWindowActiveUrl(config(), flags)).at("report_info")), c.merged_report);
  }
}

// Purpose: member order of each URL, pull-up types, client type and large channel ids, encoded window config.
TEST_F(HandoffUrlTest, PullUpTypesAndNumbers) {
  EXPECT_EQ(Keys(BuildInstallAppUrl(config(), {}, false, false)),
            (std::vector<std::string>{"cvn_downloader_channel_id", "pkgname", "game_type", "apk_channel", "silent",
                                      "client_type", "extra_info", "report_info", "is_new_install"}));
  EXPECT_EQ(Keys(BuildLaunchAppUrl(config(), {}, false)),
            (std::vector<std::string>{"cvn_downloader_channel_id", "pkgname", "game_type", "extra_info", "report_info",
                                      "silent", "app_pullup_type", "client_type", "window_config", "is_new_install"}));
  EXPECT_EQ(SplitUrl(BuildWindowActiveUrl(config(), {})).first, "corvane://client/windowActive");
  EXPECT_EQ(Keys(BuildWindowActiveUrl(config(), {})),
            (std::vector<std::string>{"cvn_downloader_channel_id", "report_info", "silent", "client_type", "tray"}));

  struct Case {
    int32_t pullup;
    uint32_t flags;
    const char* app_silent;
    const char* store_silent;
    const char* tray;
  } cases[] = {
      {1, 0, "0", "0", "1"},
      {2, 0, "1", "1", "1"},
      {3, 0, "0", "1", "0"},
      {1, kFlagTargetIsEngine, "1", "0", "1"},
      {1, kFlagShowAppInstall, "1", "0", "1"},
      {1, kFlagCheckEnvironment, "0", "0", "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pullup * 100 + c.flags);
    config().config.pullup_type = c.pullup;
    config().flags = c.flags;
    EXPECT_EQ(QueryOf(BuildLaunchAppUrl(config(), {}, false)).at("silent"), c.app_silent);
    const auto store = QueryOf(BuildWindowActiveUrl(config(), {}));
    EXPECT_EQ(store.at("silent"), c.store_silent);
    EXPECT_EQ(store.at("tray"), c.tray);
  }

  config().config.channel_id = UINT64_MAX;
  config().config.client_type = -1;
  config().config.app_type = 3;
  config().config.app_pullup_type = std::nullopt;
  config().window_config = R"({"w":1} &x)";
  auto app = QueryOf(BuildLaunchAppUrl(config(), {}, true));
  EXPECT_EQ(app.at("cvn_downloader_channel_id"), "18446744073709551615");
  EXPECT_EQ(app.at("client_type"), "-1");
  EXPECT_EQ(app.at("game_type"), "3");
  EXPECT_EQ(app.at("app_pullup_type"), "2");
  EXPECT_EQ(app.at("is_new_install"), "true");
  EXPECT_EQ(app.at("window_config"), "%7B%22w%22%3A1%7D%20%26x");
  config().config.app_pullup_type = 5;
  config().config.client_type = 7;
  app = QueryOf(BuildLaunchAppUrl(config(), {}, false));
  EXPECT_EQ(app.at("app_pullup_type"), "5");
  EXPECT_EQ(app.at("client_type"), "7");
  EXPECT_EQ(app.at("is_new_install"), "false");
  EXPECT_EQ(QueryOf(BuildWindowActiveUrl(config(), {})).at("cvn_downloader_channel_id"), "18446744073709551615");
}

// Purpose: an app id that is not a plain package name builds no URL and launches nothing.
TEST_F(HandoffUrlTest, UncheckedAppIdRefused) {
  for (const char* id : {"com.x&pkgname=evil", "a b", "com.x\"", "x%41"}) {
    config().config.app_id = id;
    EXPECT_EQ(BuildInstallAppUrl(config(), {}, false, true), "") << id;
    EXPECT_EQ(BuildLaunchAppUrl(config(), {}, true), "") << id;
    EXPECT_FALSE(LaunchMarketInstallApp(false)) << id;
    EXPECT_EQ(QueryOf(BuildDeviceCheckUrl(config(), {})).at("pkgname"), "") << id;
  }
}

// Purpose: the device-check URL and the UI-state record; the flags are read once per configuration.
TEST_F(HandoffUrlTest, DeviceCheckUrlAndFlagsReadOnce) {
  config().flags = kFlagShowAppInstall | kFlagCheckEnvironment;
  const EnvCheckFlags flags = GetEnvCheckFlags();
  EXPECT_EQ(MakeUiStateJson(flags).dump(),
            R"({"is_relate_engine":false,"is_request_envtest":true,"is_show_progress":true})");
  EXPECT_EQ(BuildDeviceCheckUrl(config(), flags),
            "corvane://client/openDeviceCheck?isSdk=0&source=installer&pkgname=com.demo.app&silent=1&report_info="
            "%7B%22is_relate_engine%22%3Afalse%2C%22is_request_envtest%22%3Atrue%2C%22is_show_progress%22%3Atrue%7D");
  config().flags = 0;
  EXPECT_EQ(GetEnvCheckFlags(), flags);
}

// Purpose: the programs' option texts in key order, with quoting and the empty silent value.
TEST(StoreProductTest, CommandLines) {
  EXPECT_EQ(store_product::StoreCommandLine("corvane://a?b=1", true),
            LR"(--from "1002" --pseudo-protocol "corvane://a?b=1" --silent "" )");
  EXPECT_EQ(store_product::StoreCommandLine("corvane://a", false), LR"(--from "1002" --pseudo-protocol "corvane://a" )");
  EXPECT_EQ(store_product::UninstallCommandLine(), LR"(--cancel-install "1" --force-uninstall "1" )");
  EXPECT_EQ(InstallerStateToJson({"end_install", "", std::nullopt}).dump(), R"({"product_id":"","state":"end_install"})");
  EXPECT_EQ(InstallerStateToJson({"start_install", "p", -5}).dump(), R"({"hwnd":-5,"product_id":"p","state":"start_install"})");
}

// Stand-in programs in scratch folders, and a store that never runs.
class StoreProgramsTest : public ::testing::Test {
 protected:
  void SetUp() override { config_->config.app_id = "com.demo.app"; }
  store_product::Locations Where(bool running) {
    store_product::Locations l;
    l.store_dir = [this] { return (dir_ / L"engine" / L"1.2.3.4").wstring(); };
    l.engine_dir = [this] { return (dir_ / L"engine").wstring(); };
    l.store_running = [running] { return running; };
    return l;
  }
  json WaitForRun(test::NamedEvent& ready) {
    EXPECT_TRUE(ready.Wait(60000));
    const auto records = test::ReadRecords(record_);
    EXPECT_EQ(records.size(), 1u);
    return records.empty() ? json() : records[0];
  }

  test::ScopedGConfig config_;
  test::ScratchDir dir_{L"handoff"};
  std::filesystem::path record_ = dir_ / L"runs.jsonl";
  // The programs start through Wine's real shell, which on a loaded test machine may answer
  // later than the bound a person waits; what these tests check is what starts, and how.
  base::Seam<std::chrono::milliseconds>::ScopedOverride patient_shell_ =
      DesktopStartSeams::ShellWait().Override(std::chrono::milliseconds(60000));
};

// Purpose: with no store running the store is started from the versioned folder, in it, with the URL (silent or not).
TEST_F(StoreProgramsTest, StoreStartedWithTheUrl) {
  auto where = store_product::g_locations.Override(Where(false));
  for (int32_t pullup : {1, 2}) {
    SCOPED_TRACE(pullup);
    std::filesystem::remove(record_);
    test::NamedEvent ready;
    handoff_test::PlaceStandIn(dir_ / L"engine" / L"1.2.3.4", L"CorvaneStore.exe", record_, ready.name());
    config_->config.pullup_type = pullup;
    std::string url;
    ASSERT_TRUE(LaunchMarket(url));
    const json run = WaitForRun(ready);
    std::vector<std::string> expected{"--from", "1002", "--pseudo-protocol", url};
    if (pullup != 1) expected.insert(expected.end(), {"--silent", ""});
    EXPECT_EQ(run["args"].get<std::vector<std::string>>(), expected);
    EXPECT_EQ(std::filesystem::path(Utf8ToWide(run["cwd"].get<std::string>())).lexically_normal(),
              (dir_ / L"engine" / L"1.2.3.4").lexically_normal());
  }
}

// Purpose: from an elevated process the desktop's shell process starts the store (so not as administrator), in the
// store's folder; when the shell cannot, the launch fails and the store is not started from here.
TEST_F(StoreProgramsTest, ElevatedStoreStartGoesThroughTheDesktopShell) {
  auto where = store_product::g_locations.Override(Where(false));
  const std::filesystem::path folder = dir_ / L"engine" / L"1.2.3.4";
  test::NamedEvent ready;
  const auto exe = handoff_test::PlaceStandIn(folder, L"CorvaneStore.exe", record_, ready.name());
  test::ShellStartRecorder shell;
  int direct_starts = 0;
  auto direct = DesktopStartSeams::Direct().Override([&](const DesktopStartRequest&) {
    ++direct_starts;
    return DWORD{0};
  });
  const std::string url = "corvane://client/windowActive?x=1";
  ASSERT_TRUE(LaunchMarketEx(url, true));
  {
    const auto asked = shell.Asked();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].file, exe.wstring());
    EXPECT_EQ(asked[0].parameters, store_product::StoreCommandLine(url, true));
    EXPECT_EQ(asked[0].directory, folder.wstring());
  }
  for (const HRESULT answer : {E_NOINTERFACE, S_FALSE}) {
    shell.Answer(answer);
    EXPECT_FALSE(LaunchMarketEx(url, false));
  }
  EXPECT_EQ(shell.Asked().size(), 3u);
  EXPECT_EQ(direct_starts, 0);
}

// Purpose: a missing store program is a failed launch; the SDK's own protocol is checked, sent once and marked.
TEST_F(StoreProgramsTest, LaunchFailuresAndSdkProtocol) {
  auto where = store_product::g_locations.Override(Where(false));
  EXPECT_FALSE(LaunchMarketEx("corvane://client/windowActive?x=1", false));
  config_->install_by_sdk = 1;
  config_->config.client_pseudo_protocol = "corvane://x\" --evil";
  EXPECT_FALSE(LaunchMarketInstallAppOrLaunchApp(false));
  EXPECT_FALSE(config_->protocol_sent);

  test::NamedEvent ready;
  handoff_test::PlaceStandIn(dir_ / L"engine" / L"1.2.3.4", L"CorvaneStore.exe", record_, ready.name());
  config_->config.client_pseudo_protocol = "corvane://sdk/open?id=1";
  EXPECT_TRUE(LaunchMarketInstallAppOrLaunchApp(true));
  EXPECT_TRUE(config_->protocol_sent);
  const json run = WaitForRun(ready);
  EXPECT_EQ(run["args"].get<std::vector<std::string>>(),
            (std::vector<std::string>{"--from", "1002", "--pseudo-protocol", "corvane://sdk/open?id=1"}));
}

// Purpose: the uninstaller is started from the engine folder with its two options, or only logged when missing.
TEST_F(StoreProgramsTest, UninstallerStarted) {
  auto where = store_product::g_locations.Override(Where(false));
  EXPECT_FALSE(Uninstall());
  test::NamedEvent ready;
  handoff_test::PlaceStandIn(dir_ / L"engine", L"Uninstall.exe", record_, ready.name());
  EXPECT_TRUE(Uninstall());
  const json run = WaitForRun(ready);
  EXPECT_EQ(run["args"].get<std::vector<std::string>>(),
            (std::vector<std::string>{"--cancel-install", "1", "--force-uninstall", "1"}));
  EXPECT_EQ(std::filesystem::path(Utf8ToWide(run["cwd"].get<std::string>())).lexically_normal(),
            (dir_ / L"engine").lexically_normal());
}

// The uninstaller runs as administrator: never from an engine folder others could change (or
// change elsewhere: a removable volume).
TEST_F(StoreProgramsTest, UninstallerNotStartedFromAFolderOthersCouldChange) {
  auto where = store_product::g_locations.Override(Where(false));
  test::NamedEvent ready;
  handoff_test::PlaceStandIn(dir_ / L"engine", L"Uninstall.exe", record_, ready.name());
  const std::wstring engine = (dir_ / L"engine").wstring();
  for (const auto& [what, owner, entries] :
       {std::tuple{"a user's folder", std::wstring(test::kSomeUser), test::ProgramFilesEntries()},
        std::tuple{"users may write into it", std::wstring(test::kAdmins),
                   std::vector<base::AccessEntry>{{test::kAdmins, FILE_ALL_ACCESS, false},
                                                  {test::kUsers, 0x1200af, false}}}}) {
    test::RecordingFolders folders;
    folders.probe_owner = test::kAdmins;  // a volume that keeps owners: the rule can judge it
    folders.owners[test::Key(engine)] = owner;
    folders.entries[test::Key(engine)] = entries;
    EXPECT_FALSE(Uninstall()) << what;
    EXPECT_FALSE(ready.Wait(0)) << what;
  }
  {
    // The administrators' folder, on a volume that can be carried away (as its held handle
    // answers). The child's own temp folder has a parent to go to: only the rule stops the start.
    test::RecordingFolders folders;
    folders.program_data = (dir_ / L"ProgramData").wstring();
    std::filesystem::create_directories(folders.program_data);
    folders.removable_volumes.insert(test::Key(engine));
    EXPECT_FALSE(Uninstall()) << "on a removable volume";
    EXPECT_FALSE(ready.Wait(0)) << "on a removable volume";
  }
  EXPECT_FALSE(std::filesystem::exists(record_));
}

// An uninstaller seen in the engine folder that is gone when the folder rule walks to it: the
// walk judged nothing where it would be started by its path (it may be back by then). Not started.
TEST_F(StoreProgramsTest, UninstallerNotStartedFromAFolderGoneWhenWalked) {
  auto where = store_product::g_locations.Override(Where(false));
  test::NamedEvent ready;
  handoff_test::PlaceStandIn(dir_ / L"engine", L"Uninstall.exe", record_, ready.name());
  test::RecordingFolders folders;
  int starts = 0;
  auto shell_route = ProgramStartSeams::Elevated().Override([] { return false; });  // every start reaches the seam
  auto shell = ProgramStartSeams::Shell().Override([&](const ShellStartRequest&, base::ScopedHandle*) -> DWORD {
    ++starts;
    return ERROR_SUCCESS;
  });
  test::FolderGoneWhileWalked gone((dir_ / L"engine").wstring());
  EXPECT_FALSE(Uninstall());
  EXPECT_TRUE(gone.moved());
  EXPECT_EQ(starts, 0);
}

// A store whose replies a test scripts, and a clock that stands where the test puts it.
class EnvCheckTest : public ::testing::Test {
 protected:
  EnvCheckTest() {
    EnvCheckWatchSettings s = EnvCheckWatchSettings::Process();
    s.attempt_pause = std::chrono::nanoseconds(0);
    s.now_ns = [this] { return now_.load(); };
    s.query_store_state = [this](uint64_t) {
      std::unique_lock lock(mutex_);
      ++queries_;
      std::optional<json> reply = reply_ ? reply_(queries_) : std::nullopt;
      changed_.notify_all();
      return reply;
    };
    settings_.emplace(g_env_check_watch.Override(s));
    store_product::Locations l;
    l.store_running = [this] { return running_.load(); };
    where_.emplace(store_product::g_locations.Override(l));
    last_env_check_heartbeat = 0;
  }
  ~EnvCheckTest() override { last_env_check_heartbeat = 0; }
  void Reply(std::function<std::optional<json>(int)> reply) {
    std::lock_guard lock(mutex_);
    reply_ = std::move(reply);
  }
  bool WaitQueries(int n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::minutes(1), [&] { return queries_ >= n; });
  }
  int queries() {
    std::lock_guard lock(mutex_);
    return queries_;
  }

  std::atomic<int64_t> now_{0};
  std::atomic<bool> running_{true};
  std::mutex mutex_;
  std::condition_variable changed_;
  int queries_ = 0;
  std::function<std::optional<json>(int)> reply_;
  std::optional<base::Seam<EnvCheckWatchSettings>::ScopedOverride> settings_;
  std::optional<base::Seam<store_product::Locations>::ScopedOverride> where_;
  test::RecordingFrontEnd front_end_;
};

// Purpose: the web-view check accepts only state and webview_loaded both true; no store, no query.
TEST_F(EnvCheckTest, WebviewReadyTable) {
  struct Case {
    std::optional<json> reply;
    bool ready;
  } cases[] = {
      {json::parse(R"({"state":true,"webview_loaded":true})"), true},
      {json::parse(R"({"state":true})"), false},
      {json::parse(R"({"state":false,"webview_loaded":true})"), false},
      {json::parse(R"({"state":"true","webview_loaded":true})"), false},
      {json::parse(R"({"state":true,"webview_loaded":1})"), false},
      {json::parse(R"([true])"), false},
      {std::nullopt, false},
  };
  for (const auto& c : cases) {
    Reply([&](int) { return c.reply; });
    EXPECT_EQ(IsWebviewReady(), c.ready) << (c.reply ? c.reply->dump() : "none");
  }
  running_ = false;
  const int before = queries();
  EXPECT_FALSE(IsWebviewReady());
  EXPECT_FALSE(IsEnvironmentCheckWorking());
  EXPECT_EQ(queries(), before);
}

// Purpose: the liveness check needs state true and a heartbeat at most 3 s old.
TEST_F(EnvCheckTest, LivenessTable) {
  last_env_check_heartbeat = 1'000'000'000;
  struct Case {
    std::optional<json> reply;
    int64_t now;
    bool working;
  } cases[] = {
      {json::parse(R"({"state":true})"), 1'000'000'000, true},
      {json::parse(R"({"state":true})"), 4'000'000'000, true},
      {json::parse(R"({"state":true})"), 4'000'000'001, false},
      {json::parse(R"({"state":false})"), 1'000'000'000, false},
      {json::parse(R"({"state":1})"), 1'000'000'000, false},
      {json::parse(R"("state")"), 1'000'000'000, false},
      {std::nullopt, 1'000'000'000, false},
  };
  for (const auto& c : cases) {
    Reply([&](int) { return c.reply; });
    now_ = c.now;
    EXPECT_EQ(IsEnvironmentCheckWorking(), c.working) << (c.reply ? c.reply->dump() : "none") << " " << c.now;
  }
  // No heartbeat yet: even a live store fails.
  last_env_check_heartbeat = 0;
  now_ = 5'000'000'000;
  Reply([](int) { return json::parse(R"({"state":true})"); });
  EXPECT_FALSE(IsEnvironmentCheckWorking());
}

// Purpose: a silent store: 15 web-view attempts, then 16 liveness failures, then one status 11 with nothing else.
TEST_F(EnvCheckTest, SilentStoreTimesOut) {
  for (bool was_running : {false, true}) {
    SCOPED_TRACE(was_running);
    {
      std::lock_guard lock(mutex_);
      queries_ = 0;
    }
    front_end_.statuses.clear();
    Reply([](int) { return std::nullopt; });
    auto stop = std::make_shared<base::StopSignal>();
    CheckEnvironmentWorker(was_running, front_end_, stop);
    EXPECT_EQ(queries(), was_running ? 16 : 31);
    ASSERT_EQ(front_end_.statuses.size(), 1u);
    InstallStatus expected;
    expected.code = InstallPhase::kEnvCheckTimedOut;
    EXPECT_EQ(front_end_.statuses[0], expected);
  }
}

// Purpose: a live store without heartbeats times out; one success resets the count of failures.
TEST_F(EnvCheckTest, HeartbeatsAndReset) {
  Reply([](int) { return json::parse(R"({"state":true,"webview_loaded":true})"); });
  now_ = 10'000'000'000;
  CheckEnvironmentWorker(false, front_end_, std::make_shared<base::StopSignal>());
  EXPECT_EQ(queries(), 17);  // one web-view check, then 16 stale heartbeats
  EXPECT_EQ(front_end_.statuses.size(), 1u);

  front_end_.statuses.clear();
  last_env_check_heartbeat = now_.load();
  // Liveness calls 1-15 fail, 16 succeeds, 17-31 fail, then the store keeps answering.
  Reply([](int n) -> std::optional<json> {
    if (n == 16 || n > 31) return json::parse(R"({"state":true})");
    return std::nullopt;
  });
  {
    std::lock_guard lock(mutex_);
    queries_ = 0;
  }
  EnvironmentCheckWatch watch(true, front_end_);
  ASSERT_TRUE(WaitQueries(40));
  watch.Stop();
  EXPECT_TRUE(front_end_.statuses.empty());
}

// Purpose: a stop wakes the worker out of its pause and the owner's join returns; no status is sent.
TEST_F(EnvCheckTest, StopWakesThePause) {
  EnvCheckWatchSettings s = g_env_check_watch.Get();
  s.attempt_pause = std::chrono::hours(1);
  auto longer = g_env_check_watch.Override(s);
  Reply([](int) { return std::nullopt; });
  for (bool was_running : {false, true}) {
    const int before = queries();
    auto watch = std::make_unique<EnvironmentCheckWatch>(was_running, front_end_);
    ASSERT_TRUE(WaitQueries(before + 1));
    watch.reset();  // stops and joins
  }
  EXPECT_TRUE(front_end_.statuses.empty());
}

}  // namespace
