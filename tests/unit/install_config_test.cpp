// Where the install configuration comes from and how its sources are layered: a loopback
// gateway, the installer's own resource, the built-in default, from-source, a real
// continue-install task and the command line.
#include "global_config.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <memory>

#include "base/entry_guard.h"
#include "base/registry.h"
#include "base/system_helpers.h"
#include "data/gateway_hosts.h"
#include "data/install_source_fetcher.h"
#include "helper_process.h"
#include "loopback_server.h"
#include "product/multi_inst.h"
#include "recording_folders.h"
#include "registry_redirect.h"
#include "report_capture.h"
#include "scratch.h"
#include "tool/auto_continue_install.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// SetUp stores the scratch data root under this key's CorvaneData value, and the continue-install
// task file is then expected under that root.
constexpr wchar_t kProductKey[] = L"SOFTWARE\\Pelkrow\\Corvane";
constexpr wchar_t kRunKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// The built installer lies at a fixed place relative to this test program; lexically_normal folds
// any ".." segments of that relative path.
fs::path Installer() { return (fs::path(GetExePath()).parent_path() / CORVANE_INSTALLER_REL).lexically_normal(); }

// Each test gets its own scratch data root, a loopback gateway, a report capture and the built
// installer mapped for its resources only.
class InstallSources : public ::testing::Test {
 protected:
  void SetUp() override {
    RegSetString(HKEY_LOCAL_MACHINE, kProductKey, L"CorvaneData", data_root_.wpath());
    MultiInst::GetInstance().Init(L"Corvane");
    // All three gateway hosts point at the same loopback server, so whichever host the config asks
    // lands on the handlers set by ServerReplies.
    const std::string host = "http://127.0.0.1:" + std::to_string(gateway_.port());
    data::SetGatewayHosts({host, host, host});
    // Mapped as a data file and image resource, so its resources can be read without running any
    // of its code; Load hands this module over only when with_resource is true.
    installer_ = ::LoadLibraryExW(Installer().c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_NE(installer_, nullptr);
  }
  void TearDown() override {
    // A failed ASSERT in SetUp leaves installer_ null, so the handle is released only when it was
    // obtained.
    if (installer_) ::FreeLibrary(installer_);
  }

  // The gateway's answer for the next request(s).
  void ServerReplies(int status, std::string body) {
    // Status and body are captured by value, so the handler keeps answering every later request to
    // the install-source path with the same reply.
    gateway_.Handle("POST", data::kInstallSourcePath, [status, body](const test::HttpRequest&) {
      return test::HttpReply{status, body, "application/json", {}};
    });
  }
  // The source text travels as a JSON string under "source"; ServerHolds("") is how the tests
  // stand for a gateway that has no source.
  void ServerHolds(const std::string& source_text) { ServerReplies(200, json{{"source", source_text}}.dump()); }

  // A configuration over the given options; the resource comes from the built installer
  // unless `with_resource` is false (this test program carries none).
  std::unique_ptr<GConfig> Load(std::vector<std::wstring> arguments, bool with_resource = false,
                                const std::wstring& exe = L"C:\\dl\\CorvaneInstaller_ch7.exe") {
    // The executable's path goes first, like argv[0]; its file stem becomes the source_id sent to
    // the gateway.
    arguments.insert(arguments.begin(), exe);
    auto config = std::make_unique<GConfig>(arguments);
    config->sources.exe_path = [exe] { return exe; };
    // Without the installer, the test program's own module is given; it carries no install
    // resource, so the built-in default text is what remains.
    HMODULE module = with_resource ? installer_ : ::GetModuleHandleW(nullptr);
    config->sources.resource_module = [module] { return module; };
    config->sources.is_cvn_installed = [] { return false; };
    // Does the layering; every source callback has to be set before this call.
    config->InitInstallConfig();
    return config;
  }

  // install_source is the stored text; "null" and "" are what an unreadable or absent source leave
  // behind.
  json Stored(const GConfig& config) { return json::parse(config.install_source); }
  fs::path TaskFile() const { return data_root_.path() / L"continue_install_task" / L"task.json"; }

  test::ScopedRegistryRedirect redirect_;
  // Wine keeps no access lists: the task's folder reads back as one the user may change, and
  // the task would be refused. Here it reads back as made, as on Windows.
  test::RecordingFolders folders_;
  test::ScratchDir data_root_{L"data"};
  test::LoopbackServer gateway_;
  test::ReportCapture reports_;
  HMODULE installer_ = nullptr;
  // Wine makes every file the user's own; the tasks here are the ones this process saved.
  base::Seam<base::EntryOwnerQuery>::ScopedOverride owner_ =
      base::g_entry_owner.Override([](HANDLE) { return std::optional<std::wstring>(L"S-1-5-32-544"); });
};

TEST_F(InstallSources, ServerReplyComesFirstAndIsAskedWithTheFileStem) {
  ServerHolds(R"({"app_id":"srv.app","channel_id":7,"oem_type":3})");
  auto c = Load({}, true);
  EXPECT_EQ(c->config.app_id, "srv.app");
  EXPECT_EQ(c->config.channel_id, 7u);
  // The text has no pullup_type, so the record's own default of 1 stays.
  EXPECT_EQ(c->config.pullup_type, 1);  // record default for a key the text lacks
  EXPECT_EQ(Stored(*c)["oem_type"], 3);  // keys outside the record stay in the text
  const auto requests = gateway_.requests(data::kInstallSourcePath);
  ASSERT_EQ(requests.size(), 1u);
  // "C:\dl\CorvaneInstaller_ch7.exe" gives the stem "CorvaneInstaller_ch7": folder and extension
  // are dropped.
  EXPECT_EQ(json::parse(requests[0].body)["source_id"], "CorvaneInstaller_ch7");
}

TEST_F(InstallSources, ResourceThenBuiltInDefault) {
  ServerHolds("");  // an empty source counts as none
  auto from_resource = Load({}, true);
  EXPECT_EQ(from_resource->config.app_id, "com.pelkrow.pavoro.demo");
  EXPECT_EQ(from_resource->config.channel_id, 2100200003u);
  EXPECT_EQ(from_resource->config.create_start_menu_link, 0u);
  EXPECT_EQ(from_resource->config.report_info, json({{"isPipelineParam", 1}}));
  EXPECT_EQ(from_resource->config.corvane_main_version, "1.0.0.0");
  EXPECT_EQ(Stored(*from_resource)["create_service"], 1);

  // With the gateway failing and no resource in the module, the built-in default fills the record;
  // its channel 2102000004 is the one BuiltInDefaultText checks.
  ServerReplies(500, "gateway down");
  auto from_default = Load({}, false);
  EXPECT_EQ(from_default->config.channel_id, 2102000004u);
  EXPECT_EQ(from_default->config.display_name, "PelkrowPavoro");
  EXPECT_EQ(from_default->config.create_desktop_link, 0u);
  EXPECT_EQ(from_default->config.create_start_menu_link, 1u);  // not in the default text
  EXPECT_EQ(from_default->config.client_type, 0);
  EXPECT_EQ(from_default->config.corvane_main_version, "");
  EXPECT_EQ(Stored(*from_default)["show_tray_icon"], 1);
}

TEST_F(InstallSources, UnusableTextsAndValues) {
  // A server text that is not JSON: the record keeps its defaults and the text becomes "null".
  ServerHolds("plain text");
  auto not_json = Load({}, true);
  EXPECT_EQ(not_json->install_source, "null");
  // 2000 is the record's default channel, the same one an ignored array leaves in
  // InstallConfigJson.
  EXPECT_EQ(not_json->config.channel_id, 2000u);

  // One key of the wrong type rejects the whole record; the text stays as it came.
  const std::string wrong = R"({"channel_id":"5","install_mode":2,"pullup_type":0})";
  ServerHolds(wrong);
  auto rejected = Load({});
  EXPECT_EQ(rejected->config.channel_id, 2000u);
  EXPECT_EQ(rejected->config.install_mode, 0);
  EXPECT_EQ(rejected->config.pullup_type, 1);
  EXPECT_EQ(rejected->install_source, wrong);
}

// A text nested far deeper than the stack can copy or write out is unreadable like any other,
// whether the gateway, the command line or a continue-install task brought it.
TEST_F(InstallSources, DeeplyNestedTextsAreUnreadableNotFatal) {
  // 100000 nested arrays; every path must reject the text without overflowing the stack.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::string deep_source = R"({"app_id":"deep.app","report_info":)" + deep + "}";
  ServerHolds(deep_source);
  auto from_server = Load({});
  EXPECT_EQ(from_server->install_source, "null");
  EXPECT_EQ(from_server->config.channel_id, 2000u);

  ServerHolds(R"({"app_id":"base.app"})");
  // The deep from-source text is unreadable, so the gateway's base.app stays and the caller is not
  // credited with the app.
  auto from_command_line = Load({L"--from-source", Utf8ToWide(deep_source)});
  EXPECT_EQ(from_command_line->config.app_id, "base.app");
  EXPECT_FALSE(from_command_line->app_from_caller);

  // The task fields are count, installer_param, display_name and timestamp, in the order of the
  // JSON the continue-install defaults test writes by hand.
  SaveContinueInstallTaskInfo({1, deep_source, "", 0});
  ASSERT_TRUE(SetAutoContinueLauncher());
  auto from_task = Load({L"--auto-continue-install=0"}, true);
  EXPECT_EQ(from_task->install_source, "null");
  EXPECT_EQ(from_task->config.app_id, "");
}

TEST_F(InstallSources, FromSourceMergesOverTheBaseAndTheCommandLineOverBoth) {
  ServerHolds(R"({"app_id":"base.app","report_info":{"b":2,"n":{"x":1}},"install_mode":0})");
  // The --mode switch is not applied by InitInstallConfig; it takes effect only once ParseCmd
  // runs.
  auto c = Load({L"--from-source", LR"({"app_id":"x","report_info":{"a":1,"n":{"y":2}},"install_mode":1})",
                 L"--mode=2"});
  EXPECT_EQ(c->config.app_id, "x");
  EXPECT_TRUE(c->app_from_caller);
  // report_info is merged deeply: base {"b":2,"n":{"x":1}} and from-source {"a":1,"n":{"y":2}}
  // give {"a":1,"b":2,"n":{"x":1,"y":2}}, while scalar keys such as app_id are replaced.
  EXPECT_EQ(c->config.report_info, json::parse(R"({"a":1,"b":2,"n":{"x":1,"y":2}})"));
  EXPECT_EQ(c->config.install_mode, 1);
  c->ParseCmd();
  EXPECT_EQ(c->config.install_mode, 2);

  // "[1]" parses but is not an object and "{not json" does not parse; both leave the base
  // untouched.
  for (const wchar_t* unusable : {L"[1]", L"{not json"}) {
    auto kept = Load({L"--from-source", unusable});
    EXPECT_EQ(kept->config.app_id, "base.app") << WideToUtf8(unusable);
    EXPECT_FALSE(kept->app_from_caller);
  }
}

TEST_F(InstallSources, PseudoProtocolLeavesTheStoredTextWithoutCuttingOtherMembers) {
  // The URL also stands, earlier, inside another member: only the member itself is emptied.
  const std::string url = "corvane://client/windowActive?rid=42";
  // The URL stands first inside a_note, so cutting the first occurrence in the text would hit the
  // wrong member.
  ServerHolds(json{{"a_note", "see " + url}, {"client_pseudo_protocol", url}, {"z", url}}.dump());
  auto c = Load({});
  EXPECT_EQ(c->config.client_pseudo_protocol, url);
  const json stored = Stored(*c);
  EXPECT_EQ(stored["client_pseudo_protocol"], "");
  EXPECT_EQ(stored["a_note"], "see " + url);
  EXPECT_EQ(stored["z"], url);
  // rid is read from the URL kept in the record, not from the stored text, where the member was
  // emptied.
  c->ParsePseudoProtocolRid();
  EXPECT_EQ(c->rid, "42");
}

TEST_F(InstallSources, LongFileStemIsCutToFortyUnits) {
  ServerHolds("");
  // 45 copies of U+00E9; the cut is made in UTF-16 units before conversion, so source_id is 40
  // such characters, 80 UTF-8 bytes.
  const std::wstring stem(45, L'\x00e9');
  Load({}, false, L"C:\\dl\\" + stem + L".exe");
  const auto requests = gateway_.requests(data::kInstallSourcePath);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(json::parse(requests[0].body)["source_id"], WideToUtf8(stem.substr(0, 40)));
}

TEST_F(InstallSources, SilentGatewayDelaysStartUpOnlyBriefly) {
  ServerHolds(R"({"app_id":"late.app"})");
  test::HttpFaults faults;
  // The gateway accepts the request and never answers until ReleaseStalls.
  faults.stall = test::Stall{};
  gateway_.SetFaults(data::kInstallSourcePath, faults);
  const std::wstring exe = L"C:\\dl\\CorvaneInstaller.exe";
  auto c = std::make_unique<GConfig>(std::vector<std::wstring>{exe});
  c->sources.exe_path = [exe] { return exe; };
  HMODULE module = installer_;
  c->sources.resource_module = [module] { return module; };
  c->sources.is_cvn_installed = [] { return false; };
  // Startup waits at most 300 ms for the gateway before going on with the next source.
  c->sources.install_source_wait = std::chrono::milliseconds(300);
  c->InitInstallConfig();
  EXPECT_EQ(c->config.app_id, "com.pelkrow.pavoro.demo");  // went on with the resource
  EXPECT_TRUE(gateway_.WaitForStalled(1));
  // Shutdown ends the request still held by the gateway: nothing keeps running.
  EXPECT_TRUE(c->Shutdown(std::chrono::seconds(30)));
  gateway_.ReleaseStalls();
}

// A process that exits while its install-source request is unanswered ends the transfer first.
TEST_F(InstallSources, ProcessExitingAtOnceEndsTheUnansweredRequest) {
  test::HttpFaults faults;
  faults.stall = test::Stall{};
  gateway_.SetFaults(data::kInstallSourcePath, faults);
  const fs::path probe = (fs::path(GetExePath()).parent_path() / CORVANE_CONFIG_PROBE_REL).lexically_normal();
  const std::string host = "http://127.0.0.1:" + std::to_string(gateway_.port());
  test::NamedEvent go;
  ::SetEnvironmentVariableW(L"CORVANE_PROBE_GATEWAY", Utf8ToWide(host).c_str());
  ::SetEnvironmentVariableW(L"CORVANE_PROBE_GO", go.name().c_str());
  HANDLE child = test::StartHelper(probe, L"out.json");
  ::SetEnvironmentVariableW(L"CORVANE_PROBE_GATEWAY", nullptr);
  ::SetEnvironmentVariableW(L"CORVANE_PROBE_GO", nullptr);
  ASSERT_NE(child, nullptr);
  // The go event is signalled only once the child is known to be inside its transfer, so exiting
  // really races an unanswered request.
  EXPECT_TRUE(gateway_.WaitForStalled(1, std::chrono::seconds(60)));  // the child is inside its transfer
  go.Set();
  // Exit code 0 means the child ended its transfer before leaving.
  EXPECT_EQ(test::WaitAndClose(child), 0u);
  gateway_.ReleaseStalls();
}

TEST_F(InstallSources, ContinueInstallTaskIsTheBaseAndIsConsumed) {
  SaveContinueInstallTaskInfo({1, R"({"app_id":"task.app","channel_id":9})", "", 0});
  ASSERT_TRUE(SetAutoContinueLauncher());
  ServerHolds(R"({"app_id":"srv.app"})");
  auto c = Load({L"--auto-continue-install=0"}, true);
  EXPECT_EQ(c->config.app_id, "task.app");
  EXPECT_EQ(c->config.channel_id, 9u);
  EXPECT_EQ(c->continue_install_count, 1u);
  EXPECT_TRUE(c->app_from_caller);
  // The task is the base, so the gateway is not asked at all, even though a source is waiting
  // there.
  EXPECT_TRUE(gateway_.requests().empty());
  EXPECT_FALSE(fs::exists(TaskFile()));
  // Consuming the task removes both its file and the Run value that would start the installer
  // again.
  EXPECT_EQ(RegGetString(HKEY_CURRENT_USER, kRunKey, L"CorvaneInstaller", L"absent"), L"absent");
  const auto events = reports_.events("auto_continue_install");
  ASSERT_EQ(events.size(), 3u);  // saved, read, removed
  // Events come as saved, read, removed; the action codes of the read and removed events are fixed
  // by these expectations.
  EXPECT_EQ(events[1].params.at("action"), "3");
  EXPECT_EQ(events[2].params.at("action"), "1");
  EXPECT_EQ(events[2].params.at("result"), "0");
  EXPECT_EQ(events[2].params.at("pkgname"), "task.app");
}

TEST_F(InstallSources, ContinueInstallWithoutUsableTaskGoesOnWithDefaults) {
  for (int count : {0, 3}) {
    SCOPED_TRACE(count);
    fs::create_directories(TaskFile().parent_path());
    // With count 0 only the folder exists and no file; with count 3 a file is written but is still
    // not used.
    if (count) test::WriteFileBytes(TaskFile(), json{{"count", count}, {"installer_param", R"({"app_id":"t"})"},
                                                     {"display_name", ""}, {"timestamp", 0}}.dump());
    auto c = Load({L"--auto-continue-install=1"}, true);
    EXPECT_EQ(c->install_source, "");
    EXPECT_EQ(c->config.channel_id, 2000u);
    EXPECT_EQ(c->flags, 0u);
    const auto events = reports_.events("auto_continue_install");
    ASSERT_FALSE(events.empty());
    // Either way one event with action 5 and result 0 reports the count that was found.
    EXPECT_EQ(events.back().params.at("action"), "5");
    EXPECT_EQ(events.back().params.at("result"), "0");
    EXPECT_EQ(events.back().params.at("count"), std::to_string(count));
  }
}

TEST_F(InstallSources, ValuesFromATaskAreCheckedBeforeUse) {
  SaveContinueInstallTaskInfo(
      {2, R"({"app_id":"..\\..\\evil\" --x","client_pseudo_protocol":"file:///C:/x.exe","display_name":"ok"})", "", 0});
  auto c = Load({L"--auto-continue-install=1"});
  EXPECT_EQ(c->continue_install_count, 2u);
  EXPECT_EQ(c->config.app_id, "");
  EXPECT_EQ(c->config.client_pseudo_protocol, "");
  EXPECT_EQ(c->config.display_name, "ok");
  // The stored text is cleaned as well as the record, so no later step reads the raw value back.
  EXPECT_EQ(Stored(*c)["app_id"], "");
}

TEST_F(InstallSources, MainVersionCarouselAndFlags) {
  ServerHolds(R"({"ctrl_code":9,"carousel_image_url":["https://a/1.png","https://a/2.png"]})");
  const std::wstring exe = L"C:\\dl\\CorvaneInstaller.exe";
  auto c = std::make_unique<GConfig>(std::vector<std::wstring>{exe});
  c->sources.exe_path = [exe] { return exe; };
  // Only when the product counts as installed is installed_main_version asked; its value becomes
  // corvane_main_version.
  c->sources.is_cvn_installed = [] { return true; };
  c->sources.installed_main_version = [] { return std::wstring(L"3.1.0.5"); };
  c->InitInstallConfig();
  EXPECT_EQ(c->config.corvane_main_version, "3.1.0.5");
  // ctrl_code 9 becomes the flags unchanged.
  EXPECT_EQ(c->flags, 9u);
  ASSERT_EQ(c->carousel_items.size(), 2u);
  EXPECT_EQ(c->carousel_items[1].url, "https://a/2.png");
  EXPECT_FALSE(c->carousel_items[1].done);
}

TEST(InstallConfigJson, ReadingTypesAndWritingBack) {
  InstallConfig read;
  // 5.0 is taken as the unsigned 5, a negative client_type is allowed, report_info may be null and
  // an absent recommend_id stays empty.
  InstallConfigFromJson(json::parse(R"({"channel_id":5.0,"client_type":-3,"report_info":null,"pkgname":"p"})"), read);
  EXPECT_EQ(read.channel_id, 5u);
  EXPECT_EQ(read.client_type, -3);
  EXPECT_EQ(read.report_info, json(nullptr));
  EXPECT_EQ(read.pkgname, "p");
  EXPECT_FALSE(read.recommend_id.has_value());

  for (const char* bad : {R"({"install_mode":true})", R"({"app_id":null})", R"({"app_id":5})",
                          R"({"carousel_image_url":["a",1]})", R"({"carousel_image_url":"a"})"}) {
    InstallConfig record;
    EXPECT_THROW(InstallConfigFromJson(json::parse(bad), record), json::type_error) << bad;
  }
  // Numbers outside the member's range are refused, not wrapped (-1 would set every flag bit).
  for (const char* bad : {R"({"ctrl_code":-1})", R"({"ctrl_code":4294967296})", R"({"ctrl_code":-0.5e10})",
                          R"({"client_type":2147483648})", R"({"channel_id":-2})", R"({"ctrl_code":1e300})"}) {
    InstallConfig record;
    EXPECT_THROW(InstallConfigFromJson(json::parse(bad), record), json::out_of_range) << bad;
    EXPECT_EQ(record.ctrl_code, 0u) << bad;
  }
  InstallConfig edge;
  // The exact limits, 4294967295 unsigned and -2147483648 signed, are accepted.
  InstallConfigFromJson(json::parse(R"({"ctrl_code":4294967295,"client_type":-2147483648})"), edge);
  EXPECT_EQ(edge.ctrl_code, 4294967295u);
  EXPECT_EQ(edge.client_type, -2147483648LL);

  InstallConfig untouched;
  // A JSON value that is not an object is ignored without throwing.
  InstallConfigFromJson(json::array({1}), untouched);
  EXPECT_EQ(untouched.channel_id, 2000u);

  InstallConfig record;
  record.auto_authorize = 1;
  record.ctrl_code = 4;
  const json written = InstallConfigToJson(record);
  // auto_authorize and report_info are never written back; number members keep their signedness in
  // the output.
  EXPECT_FALSE(written.contains("auto_authorize"));
  EXPECT_FALSE(written.contains("report_info"));
  EXPECT_TRUE(written["channel_id"].is_number_unsigned());
  EXPECT_TRUE(written["ctrl_code"].is_number_unsigned());
  EXPECT_TRUE(written["client_type"].is_number_integer() && !written["client_type"].is_number_unsigned());
  EXPECT_EQ(written["carousel_image_url"], json::array());
}

TEST(InstallConfigJson, BuiltInDefaultText) {
  const json value = json::parse(kDefaultInstallSourceText);
  // The built-in text carries 20 keys; changing it changes this count.
  EXPECT_EQ(value.size(), 20u);
  EXPECT_EQ(value["channel_id"], 2102000004u);
  EXPECT_EQ(value["oem_preinstall"], 0);
}

}  // namespace
