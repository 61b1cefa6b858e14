// The installer's events and common parameters: builder keys, card exposures, the fixed and
// volatile parameters, the probe thread and the telemetry start-up as the collector receives it.
#include "report/installer_report.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "base/registry.h"
#include "base/utf8.h"
#include "base/xxtea.h"
#include "engine_test_support.h"
#include "probe/vt_driver_probe.h"
#include "product/multi_inst.h"
#include "registry_redirect.h"
#include "report/common_params.h"
#include "report/fixed_params.h"
#include "report/tavrix_client.h"
#include "report/utils/tavrixutils.h"
#include "report/volatile_params.h"
#include "report_capture.h"
#include "scratch.h"
#include "tavrix/tavrix_test_support.h"

namespace {

using corvane_report::ReportParams;

// Registry key that the probe and telemetry settings are read from and written to under HKLM; each
// test sets up a ScopedRegistryRedirect before touching it.
constexpr wchar_t kProductKey[] = L"SOFTWARE\\Pelkrow\\Corvane";

// Each test gets a redirected registry, a scoped global configuration and a capture of every
// reported event. SetUp gives MultiInst the product name before any report builder runs.
class InstallerReportTest : public ::testing::Test {
 protected:
  void SetUp() override { MultiInst::GetInstance().Init(L"Corvane"); }

  // (event, element) of every captured exposure or click, in order.
  std::vector<std::pair<std::string, std::string>> Elements() const {
    // Results are grouped by event name rather than interleaved by time: every dt_imp comes first,
    // then every dt_imp_end, then every dt_clck. at() throws if an event lacks element_id, which
    // fails the test.
    std::vector<std::pair<std::string, std::string>> out;
    for (const char* name : {"dt_imp", "dt_imp_end", "dt_clck"}) {
      for (const auto& e : capture_.events(name)) out.emplace_back(name, e.params.at("element_id"));
    }
    return out;
  }
  // Captured events of one code, in the order they were reported.
  std::vector<test::CapturedEvent> All(const char* name) const { return capture_.events(name); }

  // Declared first, so the redirect is in place before the configuration and capture are built,
  // and it is removed last.
  test::ScopedRegistryRedirect registry_;
  test::ScopedGConfig config_;
  test::ReportCapture capture_;
};

// The 17 common keys replace a caller's keys of the same name.
TEST_F(InstallerReportTest, CommonKeysOverwriteCallerKeys) {
  // These settings decide the values checked below; "appid" must come from app_id, not from the
  // caller's map.
  config_->config.app_id = "com.real.app";
  config_->flags = kFlagTargetIsEngine | kFlagShowAppInstall;
  config_->use_outer_resource = true;
  // One key collides with a common key and one does not.
  ReportParams params{{"appid", "caller"}, {"mine", "kept"}};
  FillInstallerCommonParams(params);
  // 17 common keys plus the caller's "mine"; "appid" counts once because it is replaced, not
  // duplicated.
  EXPECT_EQ(params.size(), 18u);
  EXPECT_EQ(params["appid"], "com.real.app");
  EXPECT_EQ(params["mine"], "kept");
  EXPECT_EQ(params["brand_code"], "0");
  EXPECT_EQ(params["channel_id"], "2000");
  EXPECT_EQ(params["is_relate_engine"], "1");
  EXPECT_EQ(params["is_request_envtest"], "0");
  EXPECT_EQ(params["is_show_progress"], "1");
  EXPECT_EQ(params["is_update"], "1");
  EXPECT_EQ(params["new_install"], "1");
}

// The page id follows the SDK-mode window option.
TEST_F(InstallerReportTest, PageIdFollowsInstallUi) {
  // Only install_ui 1 selects the SDK page; both 0 and 2 give the plain install page.
  for (const auto& [install_ui, page] : std::vector<std::pair<int, std::string>>{
           {1, "popup_sdk_install"}, {0, "popup_install"}, {2, "popup_install"}}) {
    config_->install_ui = install_ui;
    ReportClick("install_start_card", "install_btn");
    // The fixture capture keeps every earlier click, so back() is this iteration's click.
    EXPECT_EQ(All("dt_clck").back().params.at("page_id"), page);
  }
}

// End exposures when the window closes on each card, in both window modes.
TEST_F(InstallerReportTest, CardExposureOnClose) {
  // One window-close case: window mode, card id, the end-exposure element ids in emission order,
  // and whether they are timed.
  struct Case {
    int install_ui;
    std::string card;
    std::vector<std::string> elements;
    bool timed;  // error_code and duration_time present
  };
  // A card with no elements, or an unknown id such as the trailing-underscore one, must emit
  // nothing.
  const std::vector<Case> cases = {
      {0, "installing_card", {"close_btn", "mini_btn", "feedback_icon", "feedback_label"}, true},
      {0, "custom_install_card", {"browse_btn", "start_menu_option", "desktop_link_option", "auto_start_option"},
       false},
      {0, "install_start_card",
       {"close_btn", "mini_btn", "install_btn", "authorize_option", "terms_label", "expand_btn"}, false},
      {0, "install_complete_card", {"close_btn", "mini_btn", "complete_btn"}, false},
      {1, "install_complete_card", {}, false},
      {1, "install_start_card", {"install_btn", "cancel_btn", "authorize_option", "terms_label", "close_btn"}, false},
      {1, "installing_card", {"none_element", "close_btn"}, true},
      {0, "installing_card_", {}, false},
  };
  // Timed end exposures report this exit code as their error_code.
  config_->exit_code = 102;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.card + " sdk " + std::to_string(c.install_ui));
    // A capture per case, so each case sees only its own events.
    test::ReportCapture capture;
    config_->install_ui = c.install_ui;
    // On close only end exposures are expected; the check after the loop confirms that no begin
    // exposure is emitted.
    ReportCardExposure({c.card, true});
    const auto events = capture.events("dt_imp_end");
    ASSERT_EQ(events.size(), c.elements.size());
    for (size_t i = 0; i < events.size(); ++i) {
      const ReportParams& p = events[i].params;
      EXPECT_EQ(p.at("element_id"), c.elements[i]);
      EXPECT_EQ(p.at("card_id"), c.card);
      // count() is 0 or 1, so a timed case needs exactly one duration_time key.
      EXPECT_EQ(p.count("duration_time"), c.timed ? 1u : 0u);
      if (c.timed) {
        EXPECT_EQ(p.at("error_code"), "102");
      }
    }
    EXPECT_TRUE(capture.events("dt_imp").empty());
  }
}

// Extra keys of single exposures: legacy on the installing card, setup from the configuration.
TEST_F(InstallerReportTest, ExposureExtraKeys) {
  // The desktop link is off and the authorize option is on, so their "setup" values differ.
  config_->config.create_desktop_link = 0;
  config_->authorize_option_on = true;
  ReportInstallingCardExposure(true);
  ReportCustomInstallCardExposure(true);
  ReportStartCardExposure(true, true);
  const auto shown = All("dt_imp");
  // 4 installing-card elements (0 to 3), 4 custom-install elements (4 to 7) and 6 start-card
  // elements (8 to 13) give 14; index 11 is the start card's authorize_option.
  ASSERT_EQ(shown.size(), 14u);
  EXPECT_EQ(shown[0].params.at("legacy"), "0");
  // legacy is added only to some elements: close_btn at index 0 carries it, feedback_icon does
  // not.
  EXPECT_EQ(shown[2].params.count("legacy"), 0u) << "feedback_icon";
  EXPECT_EQ(shown[2].params.count("duration_time"), 0u) << "begin exposures carry no duration";
  EXPECT_EQ(shown[5].params.at("setup"), "enable");   // start_menu_option
  EXPECT_EQ(shown[6].params.at("setup"), "disable");  // desktop_link_option
  EXPECT_EQ(shown[11].params.at("setup"), "enable");  // authorize_option
  EXPECT_EQ(shown[11].params.at("legacy"), "1");
}

// Popup exposures list their card's elements; only the quit box's confirm click is timed.
TEST_F(InstallerReportTest, PopupEvents) {
  // Here true gives begin exposures (three elements) and false gives end exposures (five elements)
  // of the named popup card.
  ReportPopupExposure(true, "install_feedback_tip_card", "installing_card");
  ReportPopupExposure(false, "quit_install_card", "installing_card");
  EXPECT_EQ(Elements(), (std::vector<std::pair<std::string, std::string>>{{"dt_imp", "close_btn"},
                                                                          {"dt_imp", "joinwubbo_btn"},
                                                                          {"dt_imp", "forum_btn"},
                                                                          {"dt_imp_end", "close_btn"},
                                                                          {"dt_imp_end", "confirm_btn"},
                                                                          {"dt_imp_end", "cancel_btn"},
                                                                          {"dt_imp_end", "feedback_label"},
                                                                          {"dt_imp_end", "feedback_icon"}}));
  // The third argument is passed through as source_card_id.
  EXPECT_EQ(All("dt_imp").front().params.at("source_card_id"), "installing_card");
  // Timing depends on both card and element: the same confirm_btn on another card carries no
  // duration.
  ReportPopupClick("quit_install_card", "installing_card", "confirm_btn");
  ReportPopupClick("quit_install_card", "installing_card", "cancel_btn");
  ReportPopupClick("other_card", "installing_card", "confirm_btn");
  const auto clicks = All("dt_clck");
  ASSERT_EQ(clicks.size(), 3u);
  EXPECT_EQ(clicks[0].params.count("duration_time"), 1u);
  EXPECT_EQ(clicks[1].params.count("duration_time"), 0u);
  EXPECT_EQ(clicks[2].params.count("duration_time"), 0u);
}

// The plain builders: event codes and their own keys.
TEST_F(InstallerReportTest, PlainBuilders) {
  // The three booleans show up as "1"/"0" in is_ssd, is_current_disk_content_sufficient and
  // is_recommended_drive_letter, in that order.
  ReportInstallToDisk("D", true, false, false, "com.a", "100GB");
  ReportError(DtError{.error_code = 104, .detail_code_2 = -3, .error_message_1 = "m1"});
  ReportInstallerStage(3, 0, 2, 1500, -1);
  ReportLaunchStore(false, "corvane://x");
  ReportDownloadComplete(0, 12);
  // at(0) throws and fails the test if no event was captured; the params are copied.
  const ReportParams disk = All("install_to_disk_event").at(0).params;
  EXPECT_EQ(disk.at("is_ssd"), "1");
  EXPECT_EQ(disk.at("is_current_disk_content_sufficient"), "0");
  EXPECT_EQ(disk.at("is_recommended_drive_letter"), "0");
  EXPECT_EQ(disk.at("drive_current_storage"), "100GB");
  const ReportParams error = All("dt_error").at(0).params;
  EXPECT_EQ(error.at("error_code"), "104");
  EXPECT_EQ(error.at("detail_code_2"), "-3");
  // A field not set in the DtError still appears, as an empty string.
  EXPECT_EQ(error.at("error_message"), "");
  EXPECT_EQ(error.at("error_message_1"), "m1");
  // 8 error keys plus the 17 common keys: the builder adds the common keys, and none of them share
  // a name.
  EXPECT_EQ(error.size(), 8u + 17u);
  // The arguments map to state 3, begin 0, duration 1500 and error_code -1; the third argument is
  // not checked here.
  const ReportParams stage = All("installer_stage").at(0).params;
  EXPECT_EQ(stage.at("state"), "3");
  EXPECT_EQ(stage.at("begin"), "0");
  EXPECT_EQ(stage.at("duration"), "1500");
  EXPECT_EQ(stage.at("error_code"), "-1");
  EXPECT_EQ(All("installer_launch_store").at(0).params.at("result"), "0");
  EXPECT_EQ(All("installer_download_complete").at(0).params.at("duration_time"), "12");
  // The mark name is the installer's executable name with a suffix.
  EXPECT_EQ(GetInstallingMarkName(), "CorvaneInstaller.exe_is_installing");
}

// ---------------------------------------------------------------- common parameters

// Text from the machine is made valid UTF-8 before it goes into an event.
TEST(CommonParamsTest, ValidUtf8) {
  // Each rejected input byte becomes one replacement sequence: the 2-byte overlong gives two, the
  // 3-byte surrogate three, and the 4-byte value past the Unicode range four. Valid 1- to 4-byte
  // sequences pass through unchanged.
  for (const auto& [in, out] : std::vector<std::pair<std::string, std::string>>{
           {"plain", "plain"},
           {"\xE4\xB8\xAD", "\xE4\xB8\xAD"},
           {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},               // overlong
           {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
           {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
           {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}}) {
    EXPECT_EQ(ToValidUtf8(in), out);
  }
}

// The pure rules behind fixed parameters.
TEST(FixedParamsTest, Rules) {
  // The first source is in KiB (16777216 / 1048576 = 16) and wins when present and nonzero.
  EXPECT_EQ(PhysicalMemoryGiB(16777216, 1), 16);
  // The byte count 17045651456 is 15.875 GiB and yields 16, so it is rounded, not truncated.
  EXPECT_EQ(PhysicalMemoryGiB(std::nullopt, 17045651456ull), 16);
  // A zero first value is treated like an absent one.
  EXPECT_EQ(PhysicalMemoryGiB(0, 17045651456ull), 16);
  // Both sources absent gives 0 rather than an error.
  EXPECT_EQ(PhysicalMemoryGiB(std::nullopt, std::nullopt), 0);
  EXPECT_EQ(GetCpuVendorName(1), "Intel");
  EXPECT_EQ(GetCpuVendorName(2), "AMD");
  EXPECT_EQ(GetCpuVendorName(3), "Other");
  // Any code outside 1 to 3 maps to "Unknown".
  EXPECT_EQ(GetCpuVendorName(9), "Unknown");
  const std::string id = "0123456789abcdef0123456789abcdef";
  // The stored value is encrypted with the device id as key, so decryption needs that same id.
  const std::string stored = XxteaEncryptToBase64(id, "oaid-1");
  EXPECT_EQ(DecryptEnvValue(stored, id), "oaid-1");
  // Every failed decryption yields an empty string rather than an error.
  EXPECT_EQ(DecryptEnvValue(stored, ""), "") << "no device id";
  EXPECT_EQ(DecryptEnvValue("", id), "");
  EXPECT_EQ(DecryptEnvValue("not base64!", id), "");
}

// Only a stored 1 turns the telemetry debug mode on.
TEST(FixedParamsTest, TelemetryConfiguration) {
  MultiInst::GetInstance().Init(L"Corvane");
  test::ScopedRegistryRedirect registry;
  // The redirect is shared by all cases and nothing is deleted, so the absent case must run first.
  // Later cases overwrite the stored value.
  for (const auto& [stored, debug] : std::vector<std::pair<std::optional<uint64_t>, bool>>{
           {std::nullopt, false}, {1, true}, {2, false}, {0, false}}) {
    // No value is written for the absent case.
    if (stored) RegSetQword(HKEY_LOCAL_MACHINE, kProductKey, L"DEV_enable_tavrix_debug", *stored);
    TavrixConfig config;
    MakeTavrixConfig(config);
    EXPECT_EQ(config.debug, debug);
    EXPECT_EQ(config.app_key, "K7ZZ6OSS8KOJ8JEM");
    EXPECT_EQ(config.transport, 1);
    EXPECT_TRUE(config.enable_storage);
    EXPECT_EQ(config.stop_timeout_ms, 1000);
    EXPECT_FALSE(config.db_dir.empty());
  }
}

// What the probe thread writes on each kind of machine; the graphics facts are always marked.
TEST(ProbeThreadTest, WritesStatesByMachine) {
  // Each case fakes the OS, Hyper-V and VT answers through the facts seam; -1 from vt_enabled
  // marks a vendor without a VT test.
  MultiInst::GetInstance().Init(L"Corvane");
  struct Case {
    const char* name;
    bool windows7;
    int32_t hyperv;
    int32_t vt;
    std::optional<uint64_t> hyperv_stored;
    std::optional<uint64_t> vt_stored;
  };
  // On Windows 7 nothing is stored, even with both answers 1. Without a VT test only HyperVState
  // is written.
  const std::vector<Case> cases = {
      {"Windows 7", true, 1, 1, std::nullopt, std::nullopt},
      {"vendor without VT test", false, 0, -1, 0, std::nullopt},
      {"Hyper-V running", false, 1, 1, 1, 1},
      {"VT off", false, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh redirect per case, so values from an earlier case cannot satisfy a later one.
    test::ScopedRegistryRedirect registry;
    int ready = 0;
    std::chrono::milliseconds slept{};
    VirtualizationFacts facts;
    facts.is_windows7 = [&] { return c.windows7; };
    facts.hyperv_running = [&] { return c.hyperv; };
    facts.vt_enabled = [&] { return c.vt; };
    facts.sleep = [&](std::chrono::milliseconds pause) { slept = pause; };
    facts.graphics_ready = [&] { ++ready; };
    auto restore = VirtualizationFactsSeam().Override(facts);
    ProbeVirtualizationState();
    // The graphics facts are marked ready exactly once on every kind of machine, including Windows
    // 7.
    EXPECT_EQ(ready, 1);
    // Any pause the probe takes must stay within 500 ms.
    EXPECT_LE(slept, std::chrono::milliseconds(500));
    const auto read = [](const wchar_t* name) -> std::optional<uint64_t> {
      // 0x5555 is only a default, used to tell an absent value from a stored 0.
      const uint64_t value = RegGetQword(HKEY_LOCAL_MACHINE, kProductKey, name, 0x5555);
      return value == 0x5555 ? std::nullopt : std::optional(value);
    };
    EXPECT_EQ(read(L"HyperVState"), c.hyperv_stored);
    EXPECT_EQ(read(L"VtState"), c.vt_stored);
  }
}

// ---------------------------------------------------------------- volatile parameters

// Screen device context calls counted, to show each one is given back.
struct FakeScreen {
  // When available is false, get returns null and counts nothing, so releases stays 0.
  bool available = true;
  int logpixels = 96;
  int gets = 0, releases = 0;
  param::ScreenDcApi Api() {
    param::ScreenDcApi api;
    api.get = [this]() -> HDC {
      if (!available) return nullptr;
      ++gets;
      // A fixed non-null fake handle; it is only counted, never used.
      return reinterpret_cast<HDC>(0x44);
    };
    api.release = [this](HDC) { return ++releases; };
    api.caps = [this](HDC, int index) {
      if (index == LOGPIXELSX) return logpixels;
      // 300 by 400 mm gives a 500 mm diagonal, and 500 / 25.4 = 19.69 inches, shown as "19.7".
      return index == HORZSIZE ? 300 : 400;  // a 500 mm diagonal
    };
    return api;
  }
};

// dpi and screen_inch from the stored value or the screen, and every GetDC released.
TEST(VolatileParamsTest, ScreenFacts) {
  // 120 / 96 = 1.25, the DPI expected when nothing is stored.
  FakeScreen screen;
  screen.logpixels = 120;
  {
    // The override ends with this block, before the unavailable screen is installed.
    auto restore = param::ScreenDcSeam().Override(screen.Api());
    // A stored value is returned as-is and takes no GetDC: the count of 42 below relies on this.
    EXPECT_EQ(param::DpiText(L"1.5"), "1.5");
    EXPECT_EQ(param::DpiText(L""), "1.25");
    EXPECT_EQ(param::ScreenInchText(), "19.7");
    for (int i = 0; i < 20; ++i) {
      param::DpiText(L"");
      param::ScreenInchText();
    }
  }
  // 1 DpiText plus 1 ScreenInchText, plus 20 of each in the loop, gives 42 GetDC calls.
  EXPECT_EQ(screen.gets, 42);
  EXPECT_EQ(screen.releases, screen.gets);
  FakeScreen none;
  none.available = false;
  auto restore = param::ScreenDcSeam().Override(none.Api());
  // With no screen DC, DPI falls back to "0.00" and size to "-1", and nothing is released.
  EXPECT_EQ(param::DpiText(L""), "0.00");
  EXPECT_EQ(param::ScreenInchText(), "-1");
  EXPECT_EQ(none.releases, 0);
}

class FakeCpuid : public CpuidSource {
 public:
  CpuidRegs leaf1, leaf7;
  // Leaves 1 and 7 return the preset registers; any other leaf returns all zeros.
  CpuidRegs Query(uint32_t leaf) const override { return leaf == 1 ? leaf1 : leaf == 7 ? leaf7 : CpuidRegs{}; }
};

// The instruction-set code and the absent-state rule of hyperv_enable and vt_enable.
TEST(VolatileParamsTest, InstructionCodeAndStates) {
  FakeCpuid cpu;
  EXPECT_EQ(param::SpecialInstructionCode(cpu), 0u);
  // Each of the four feature bits adds one decimal digit, giving 1111.
  cpu.leaf1.ecx = (1u << 28) | (1u << 25) | (1u << 22);
  cpu.leaf7.ebx = 1u << 5;
  EXPECT_EQ(param::SpecialInstructionCode(cpu), 1111u);
  // With only ecx bit 25 set the code is 100, so that bit owns the hundreds digit.
  cpu.leaf1.ecx = 1u << 25;
  cpu.leaf7.ebx = 0;
  EXPECT_EQ(param::SpecialInstructionCode(cpu), 100u);

  MultiInst::GetInstance().Init(L"Corvane");
  test::ScopedRegistryRedirect registry;
  corvane_report::ParamGetters getters;
  param::InitVolatileParams(getters);
  // Getters read the registry when called, not when built, so the same getter changes result after
  // the writes below.
  EXPECT_EQ(getters.size(), 40u);
  // Nothing stored gives an empty string.
  EXPECT_EQ(getters.at("hyperv_enable")(), "");
  RegSetQword(HKEY_LOCAL_MACHINE, kProductKey, L"HyperVState", 0);
  // -1 is stored as its 64-bit two's-complement pattern and read back as signed "-1".
  RegSetQword(HKEY_LOCAL_MACHINE, kProductKey, L"VtState", static_cast<uint64_t>(int64_t{-1}));
  EXPECT_EQ(getters.at("hyperv_enable")(), "0");
  EXPECT_EQ(getters.at("vt_enable")(), "-1");
  EXPECT_EQ(getters.at("is_system_tray_mode")(), "-1");
  EXPECT_EQ(getters.at("region")(), "CN");
  EXPECT_EQ(getters.at("wifi")(), "");
}

// ---------------------------------------------------------------- start-up

// Start-up with a probe thread that cannot start: logged, the graphics facts still marked
// ready, and the first stage event reaches the loopback collector through the real telemetry
// client carrying every fixed, volatile and common key.
TEST(InitReportTest, StartsWithoutProbeThreadAndEventsCarryEveryKey) {
  // Every request goes to the collector on 127.0.0.1, never to the build's host.
  tavrix_test::CollectorEnv env;
  // The session key is wrapped with the crypto library, whose generator seeds itself from the
  // system's crypto provider; that provider is registered under the real HKLM, which the
  // redirect below hides. So the key is made first, as the first event of a real run would.
  ASSERT_TRUE(env.keys.Get().has_value());
  // MultiInst and the redirect are set up only after the session key exists, as the comment above
  // requires.
  MultiInst::GetInstance().Init(L"Corvane");
  test::ScopedRegistryRedirect registry;
  test::ScopedGConfig config;
  int ready = 0;
  // The real platform facts, with only graphics_ready replaced so that it can be counted.
  VirtualizationFacts facts = VirtualizationFacts::Platform();
  facts.graphics_ready = [&] { ++ready; };
  auto restore_facts = VirtualizationFactsSeam().Override(facts);
  // The thread starter throws; InitReport must log it, not throw, and still mark the graphics
  // facts ready.
  auto restore_thread = ProbeThreadStarterSeam().Override([](std::function<void()>) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  });
  auto restore_context = tavrix::RequestContextSeam().Override([&env](tavrix::RequestContext& c) { env.Fill(c); });
  // A 2 ms transport cycle makes the client upload almost at once.
  auto restore_cycle = tavrix::TransportCycleSeam().Override(std::chrono::milliseconds(2));
  test::ScratchDir app_data(L"init-report-appdata");
  // Telemetry storage goes under a scratch folder, so stored events do not reach the real app data
  // folder.
  auto restore_app_data = tavrix::AppDataDirSeam().Override([&] { return app_data.wpath(); });

  ASSERT_NO_THROW(InitReport());
  EXPECT_EQ(ready, 1);
  EXPECT_EQ(TavrixClient::config().app_key, kTavrixAppKey);
  // This run's session id tells its upload apart from events stored by earlier runs.
  const std::string session = TavrixClient::common_params().at("session_id");
  ReportInstallerStage(0, 1, 0, 0, 0);
  const auto is_ours = [&](const test::ReceivedUpload& upload) {
    if (upload.event.event_code != "installer_stage") return false;
    for (const auto& [key, value] : upload.params) {
      if (key == "session_id") return value == session;
    }
    return false;
  };
  // Events stored by earlier runs may come first: wait until this run's is among them.
  bool arrived = false;
  // checked holds how many uploads were already scanned, so each pass scans only new ones. The
  // loop waits up to a minute for one more upload and stops with arrived false on a timeout.
  for (size_t checked = 0; !arrived;) {
    const auto uploads = env.collector.uploads();
    arrived = std::any_of(uploads.begin() + checked, uploads.end(), is_ours);
    checked = uploads.size();
    if (!arrived && !env.collector.WaitForUploads(checked + 1, std::chrono::minutes(1))) break;
  }
  // Reporting stops before the assertion, so a failure still shuts the client down.
  corvane_report::StopReporting();
  ASSERT_TRUE(arrived) << "the event never reached the collector";

  ReportParams params;
  for (const auto& upload : env.collector.uploads()) {
    if (!is_ours(upload)) continue;
    ASSERT_TRUE(upload.decoded) << upload.error;
    EXPECT_EQ(upload.package.app_key, kTavrixAppKey);
    // insert keeps the first value when several of this run's uploads repeat a key.
    params.insert(upload.params.begin(), upload.params.end());
  }
  ReportParams fixed;
  // Built again here only for its key names; its session id is new (checked at the end).
  InitFixedParams(fixed);
  EXPECT_EQ(fixed.size(), 22u);
  corvane_report::ParamGetters getters;
  param::InitVolatileParams(getters);
  EXPECT_EQ(getters.size(), 40u);
  std::set<std::string> expected = {"state", "begin", "type", "duration", "error_code"};
  ReportParams common;
  FillInstallerCommonParams(common);
  EXPECT_EQ(common.size(), 17u);
  for (const auto& kv : common) expected.insert(kv.first);
  for (const auto& kv : fixed) expected.insert(kv.first);
  for (const auto& kv : getters) expected.insert(kv.first);
  // What the telemetry client itself adds to every event it uploads.
  const std::set<std::string> client_keys = {"event_time", "event_code", "seq",      "log_version", "log_id",
                                             "report_count", "platform", "A3",      "A34",         "A99",
                                             "A100",         "A50",      "A67",     "A88"};
  EXPECT_EQ(client_keys.size(), 14u);
  expected.insert(client_keys.begin(), client_keys.end());
  // 98 keys only if the five groups share no name; any overlap would shrink the set.
  EXPECT_EQ(expected.size(), 5u + 17u + 22u + 40u + 14u);
  // Every expected key appears once, and the loop after it rejects any extra key, so the match is
  // exact both ways.
  for (const auto& key : expected) EXPECT_EQ(params.count(key), 1u) << key;
  // And nothing besides them.
  for (const auto& kv : params) EXPECT_EQ(expected.count(kv.first), 1u) << "unexpected key " << kv.first;
  EXPECT_EQ(params.at("state"), "0");
  EXPECT_EQ(params.at("begin"), "1");
  EXPECT_EQ(params.at("biz_id"), "Corvane");
  EXPECT_EQ(params.at("system_type"), "windows");
  EXPECT_EQ(params.at("opengl_demo_enable"), "-10240");
  EXPECT_EQ(params.at("A3"), TavrixClient::TavrixDeviceId());
  // Each InitFixedParams call creates a new session id.
  EXPECT_NE(fixed.at("session_id"), session) << "a new session per start-up";
}

// A driver whose every service step succeeds and that answers `answer`.
class AnsweringVtDriver final : public VtServicePlatform {
 public:
  // A fake where every service step succeeds, so the probe's result depends only on the answer
  // given.
  explicit AnsweringVtDriver(uint32_t answer) : answer_(answer) {}
  bool IsRegularFile(const std::wstring&) override { return true; }
  void SetDebugPrivilege(bool) override {}
  bool StopAndDeleteService() override { return true; }
  SC_HANDLE OpenManager() override { return reinterpret_cast<SC_HANDLE>(1); }
  SC_HANDLE CreateDriverService(SC_HANDLE, const std::wstring&, DWORD* error) override {
    *error = 0;
    return reinterpret_cast<SC_HANDLE>(2);
  }
  // Returns null; every other step reports success.
  SC_HANDLE OpenDriverService(SC_HANDLE) override { return nullptr; }
  bool StartDriverService(SC_HANDLE, DWORD* error) override {
    *error = 0;
    return true;
  }
  void CloseService(SC_HANDLE) override {}
  HANDLE OpenDevice() override { return reinterpret_cast<HANDLE>(3); }
  // Every control request gets the fixed answer given at construction.
  void Control(HANDLE, uint32_t, uint32_t* answer) override { *answer = answer_; }
  void CloseDevice(HANDLE) override {}

 private:
  uint32_t answer_;
};

// Once the telemetry has started, the driver probe of Windows 7 stores its state, -1 included,
// where the events' "vt_enable" reads it.
TEST(InitReportTest, DriverProbeStateIsStoredOnceReportingStarted) {
  tavrix_test::CollectorEnv env;
  ASSERT_TRUE(env.keys.Get().has_value());
  MultiInst::GetInstance().Init(L"Corvane");
  test::ScopedRegistryRedirect registry;
  test::ScopedGConfig config;
  VirtualizationFacts facts = VirtualizationFacts::Platform();
  facts.graphics_ready = [] {};
  auto restore_facts = VirtualizationFactsSeam().Override(facts);
  auto restore_thread = ProbeThreadStarterSeam().Override([](std::function<void()>) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  });
  auto restore_context = tavrix::RequestContextSeam().Override([&env](tavrix::RequestContext& c) { env.Fill(c); });
  test::ScratchDir app_data(L"init-report-appdata");
  auto restore_app_data = tavrix::AppDataDirSeam().Override([&] { return app_data.wpath(); });
  ASSERT_NO_THROW(InitReport());

  // The engine folder the driver is named in is there (the probe registers a driver only from a
  // folder the rule judged and holds down to the folder itself).
  test::ScratchDir install(L"init-report-install");
  // Points the install path at a scratch folder and creates the component folder the driver is
  // named in.
  MultiInst::GetInstance().SetInstallPath(install.wpath());
  std::filesystem::create_directories(MultiInst::GetInstance().GetComponentVersionDir(1, false));
  // The on answer gives 1, the off answer gives 0, and any other answer, here 0x3000, gives -1.
  const std::pair<uint32_t, int32_t> cases[] = {{kVtAnswerOn, 1}, {kVtAnswerOff, 0}, {0x3000, -1}};
  for (const auto& [answer, state] : cases) {
    SCOPED_TRACE(state);
    ::RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, kProductKey, L"VtState");
    AnsweringVtDriver driver(answer);
    auto restore_driver = VtServicePlatformSeam().Override(&driver);
    VtProbeState probe;
    EXPECT_EQ(QueryVtStateFromDriver(probe), state);
    // -1 is stored as its two's-complement pattern, the same form the volatile getter reads back.
    EXPECT_EQ(RegGetQword(HKEY_LOCAL_MACHINE, kProductKey, L"VtState", 0x5555), static_cast<uint64_t>(int64_t{state}));
    // The running client's vt_enable getter reads the freshly stored value.
    EXPECT_EQ(TavrixClient::common_param_getters().at("vt_enable")(), std::to_string(state));
  }
  // Clears the scratch install path before the scratch folder is deleted.
  MultiInst::GetInstance().SetInstallPath(L"");
  corvane_report::StopReporting();
}

}  // namespace
