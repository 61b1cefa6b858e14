// The 33 options (two are the folder chooser's): both syntaxes, what each sets, and what is ignored.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include <nlohmann/json.hpp>

#include "base/cmdline.h"
#include "base/system_helpers.h"
#include "global_config.h"
#include "helper_process.h"
#include "scratch.h"

namespace {

// Puts a program name in front because the parser reads the first element as the program's own
// path, as the direct parser tests do with "x.exe". It stores ctrl_code in flags before ParseCmd,
// so FlagBits can see which bits the options set, clear or carry over.
std::unique_ptr<GConfig> Parsed(std::vector<std::wstring> arguments, uint32_t ctrl_code = 0) {
  arguments.insert(arguments.begin(), L"CorvaneInstaller.exe");
  auto config = std::make_unique<GConfig>(arguments);
  config->flags = ctrl_code;
  config->ParseCmd();
  return config;
}

// Covers both syntaxes in one parse: "--name value" and "--name=value", a full uint64 value, a
// value with a space, a stray word, a single-dash option and an undeclared option. None of the
// last three changes the result.
TEST(CommandLineParser, SyntaxAndConversion) {
  cmdline::parser p;
  p.add<int32_t>("mode");
  p.add<uint64_t>("force-channel");
  p.add<std::wstring>("app-id");
  // "-7" after --mode is still taken as the value, though it starts with a dash. "-mode=3" has one
  // dash, so it leaves mode at -7.
  p.parse({L"x.exe", L"--mode", L"-7", L"--force-channel=18446744073709551615", L"--app-id", L"a b", L"plain",
           L"-mode=3", L"--undefined", L"5"});
  EXPECT_EQ(p.get<int32_t>("mode"), -7);
  EXPECT_EQ(p.get<uint64_t>("force-channel"), 18446744073709551615ull);
  EXPECT_EQ(p.get<std::wstring>("app-id"), L"a b");
  // "--undefined" was parsed but never added, so only the three add calls count.
  EXPECT_EQ(p.declared_count(), 3u);

  struct Case {
    std::vector<std::wstring> arguments;
    bool present;
    int32_t value;
  };
  // present is what exist answers, and value is what get returns. An absent option reads as 0.
  const Case cases[] = {
      {{L"--mode=2"}, true, 2},
      {{L"--mode", L"2"}, true, 2},
      {{L"--mode=1", L"--mode=2"}, true, 2},       // the last one wins
      {{L"--mode=1", L"--mode=x"}, true, 1},       // a bad later value is only ignored
      {{L"--mode=x"}, false, 0},
      {{L"--mode=2x"}, false, 0},
      {{L"--mode= 2"}, false, 0},
      {{L"--mode="}, false, 0},
      {{L"--mode=2147483648"}, false, 0},          // out of int range
      {{L"--mode=-2147483648"}, true, INT32_MIN},
      {{L"--mode"}, false, 0},                     // missing value
      {{L"--mode", L"--app-id=x"}, false, 0},      // the next option is not a value
      {{L"--Mode=2"}, false, 0},                   // names are exact
      {{L"mode=2"}, false, 0},
  };
  for (const auto& c : cases) {
    cmdline::parser q;
    q.add<int32_t>("mode");
    q.add<std::wstring>("app-id");
    std::vector<std::wstring> arguments = c.arguments;
    arguments.insert(arguments.begin(), L"x.exe");
    // Parse succeeds even on malformed values: a bad value is dropped, not turned into a parse
    // failure.
    EXPECT_TRUE(q.parse(arguments));
    std::string shown;
    for (const auto& a : c.arguments) shown += WideToUtf8(a) + " ";
    EXPECT_EQ(q.exist("mode"), c.present) << shown;
    EXPECT_EQ(q.get<int32_t>("mode"), c.value) << shown;
  }

  // An unsigned option refuses a negative value instead of wrapping it to 18446744073709551615.
  cmdline::parser unsigned_option;
  unsigned_option.add<uint64_t>("force-channel");
  unsigned_option.parse({L"x.exe", L"--force-channel=-1"});
  EXPECT_FALSE(unsigned_option.exist("force-channel"));
}

// The count ties GConfig's constructor to this number, so adding or removing an option must update
// it.
TEST(CommandLineOptions, ThirtyThreeOptionsDeclared) {
  GConfig config(std::vector<std::wstring>{L"x.exe"});
  EXPECT_EQ(config.cmd_parser.declared_count(), 33u);
}

TEST(CommandLineOptions, EachOptionSetsItsMember) {
  // Passes one argument per option, with "--download-directory D:" in the spaced form. The
  // undeclared "--foo=1" must not disturb the rest.
  auto c = Parsed({L"--force-channel=123", L"--mode", L"2", L"--pullup-type=3", L"--show-install-tips=2",
                   L"--disable-self-update=1", L"--full-install=1", L"--auto-start-market=0", L"--client-type=7",
                   L"--create-desktop-link=0", L"--create-start-menu-link=0", L"--engine-type=4",
                   L"--install-action=1", L"--install-ui=1", L"--auto-authorize=1", L"--install-by-sdk=1",
                   L"--from=5", L"--app-id=com.example.app", L"--install-directory=e:/games/",
                   L"--download-directory", L"D:", L"--pseudo-protocol=corvane://client/windowActive?rid=9",
                   L"--sdk-product=partner", L"--window-config={\"w\":1}", L"--use-outer-resource=1",
                   L"--parent-installer-window-handle=4294967297", L"--window-top=-20", L"--window-left=30",
                   L"--foo=1"});
  EXPECT_EQ(c->config.channel_id, 123u);
  EXPECT_EQ(c->config.install_mode, 2);
  // install_mode 2 is silent. ConfigPredicates shows that mode 1 is not.
  EXPECT_TRUE(IsSilentMode(*c));
  EXPECT_EQ(c->config.pullup_type, 3);
  EXPECT_TRUE(c->show_install_tips);
  EXPECT_TRUE(c->disable_self_update);
  EXPECT_TRUE(c->full_install);
  EXPECT_EQ(c->config.auto_start_market, 0u);
  EXPECT_EQ(c->config.client_type, 7);
  EXPECT_EQ(c->config.create_desktop_link, 0u);
  EXPECT_EQ(c->config.create_start_menu_link, 0u);
  EXPECT_EQ(c->engine_type, 4);
  EXPECT_EQ(c->install_action, 1);
  EXPECT_EQ(c->install_ui, 1);
  EXPECT_EQ(c->config.auto_authorize, 1);
  EXPECT_EQ(c->install_by_sdk, 1);
  EXPECT_EQ(c->from, 5);
  EXPECT_EQ(c->config.app_id, "com.example.app");
  EXPECT_EQ(c->install_directory_option, L"e:/games/");
  EXPECT_EQ(c->download_directory, L"D:");
  EXPECT_EQ(c->config.client_pseudo_protocol, "corvane://client/windowActive?rid=9");
  EXPECT_EQ(c->sdk_product, "partner");
  EXPECT_EQ(c->window_config, "{\"w\":1}");
  EXPECT_TRUE(c->use_outer_resource);
  // 4294967297 is 2^32 + 1, so a handle cut to 32 bits would read back as 1.
  EXPECT_EQ(c->parent_installer_window_handle, 4294967297ull);
  EXPECT_EQ(c->window_top, -20);
  EXPECT_EQ(c->window_left, 30);
  // The rid is not filled in by parsing: it comes from this separate call, which reads "rid=9"
  // from the pseudo-protocol's query.
  c->ParsePseudoProtocolRid();
  EXPECT_EQ(c->rid, "9");
}

// Each malformed option leaves its member as it was: the default mode, channel 2000, no window
// position, an empty app id and untouched flags.
TEST(CommandLineOptions, AbsentOrMalformedOptionsLeaveTheConfiguration) {
  auto c = Parsed({L"--mode=x", L"--use-outer-resource=2", L"--window-top=", L"--app-id"});
  const InstallConfig defaults;
  EXPECT_EQ(c->config.install_mode, defaults.install_mode);
  EXPECT_EQ(c->config.channel_id, 2000u);
  EXPECT_FALSE(c->use_outer_resource);  // only 1 turns it on
  EXPECT_FALSE(c->window_top.has_value());
  EXPECT_FALSE(c->window_left.has_value());
  EXPECT_EQ(c->config.app_id, "");
  EXPECT_EQ(c->flags, 0u);
}

// flags starts as ctrl_code. Each case shows which bit an option sets or clears, and that bits no
// option touches pass through unchanged.
TEST(CommandLineOptions, FlagBits) {
  struct Case {
    std::vector<std::wstring> arguments;
    uint32_t ctrl_code;
    uint32_t flags;
  };
  const Case cases[] = {
      {{L"--check-environment=1"}, 0, 1},
      {{L"--check-environment=0"}, 1 | 8, 8},  // cleared although ctrl_code set it
      {{L"--install-product-type=3"}, 0, 2},
      {{L"--install-product-type=0"}, 2 | 4, 4},
      {{L"--app-install-mode=1"}, 0, 4},
      {{L"--app-install-mode=0"}, 4, 4},  // never clears
      {{L"--app-install-mode=2"}, 0, 0},
      {{}, 0xF0, 0xF0},  // other bits are carried
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Parsed(c.arguments, c.ctrl_code)->flags, c.flags) << c.ctrl_code;
  }
}

// A refused value leaves the member empty; no part of it is kept.
TEST(CommandLineOptions, UnsafeAppIdAndPseudoProtocolAreRefused) {
  auto c = Parsed({L"--app-id=..\\..\\x", L"--pseudo-protocol=http://elsewhere/?a=\"b\""});
  EXPECT_EQ(c->config.app_id, "");
  EXPECT_EQ(c->config.client_pseudo_protocol, "");
}

// HasTargetApp needs a non-empty id other than the one shown, and a pullup type that is unset or
// 0. A value of 2 rules the app out.
TEST(ConfigPredicates, TargetAppSilentModeAndSdkSource) {
  GConfig c(std::vector<std::wstring>{L"x.exe"});
  EXPECT_FALSE(HasTargetApp(c));  // empty app id
  c.config.app_id = "com.pccvnsdk.install.anything";
  EXPECT_FALSE(HasTargetApp(c));
  c.config.app_id = "com.example.app";
  c.config.app_pullup_type = 0;
  EXPECT_TRUE(HasTargetApp(c));
  c.config.app_pullup_type = 2;
  EXPECT_FALSE(HasTargetApp(c));
  c.config.app_pullup_type.reset();
  EXPECT_TRUE(HasTargetApp(c));

  // Mode 1 is not silent. The SDK source is recognised only from source_trace.
  EXPECT_FALSE(IsSilentMode(c));
  c.config.install_mode = 1;
  EXPECT_FALSE(IsSilentMode(c));
  EXPECT_FALSE(IsSourceFromSdk(c));
  c.config.source_trace = "PccvnSdk";
  EXPECT_TRUE(IsSourceFromSdk(c));
}

TEST(ConfigPredicates, ExperimentIdAndInstallVersion) {
  GConfig c(std::vector<std::wstring>{L"x.exe"});
  {
    // exp_id is written under exp_id_mutex, the lock that GetExpId's readers share.
    std::lock_guard lock(c.exp_id_mutex);
    c.exp_id = "exp-7";
  }
  EXPECT_EQ(c.GetExpId(), "exp-7");
  EXPECT_EQ(GetInstallVersion(), "1.0.0.0");  // a test program carries no version resource
}

}  // namespace

namespace {

// A real process: the command line as Windows hands it over, split and parsed before main.
TEST(CommandLineOptions, RealProcessParsesItsCommandLineBeforeMain) {
  // The probe program sits at a fixed path beside the test program. It parses the command line
  // Windows gives it and writes the result as JSON to the last argument.
  test::ScratchDir dir(L"probe");
  const std::filesystem::path out = dir / L"parsed.json";
  const std::filesystem::path probe =
      std::filesystem::path(GetExePath()).parent_path() / CORVANE_CONFIG_PROBE_REL;
  // The arguments mix quoted values, a path with spaces inside "--name=", JSON with escaped
  // quotes, an empty "" value and an unknown option with a value.
  HANDLE process = test::StartHelper(
      probe, LR"(--mode 2 --app-id "com.example.app" --install-directory="C:\Program Files\X Y" )"
             LR"(--from-source "{\"app_id\":\"a b\"}" --window-top=-5 --check-environment=1 --sdk-product "" )"
             LR"(--unknown 3 ")" + out.wstring() + L"\"");
  ASSERT_NE(process, nullptr);
  // A non-zero exit means the probe did not write its result.
  ASSERT_EQ(test::WaitAndClose(process), 0u);
  const auto parsed = nlohmann::json::parse(test::ReadFileBytes(out));
  EXPECT_EQ(parsed["install_mode"], 2);
  EXPECT_EQ(parsed["app_id"], "com.example.app");
  EXPECT_EQ(parsed["install_directory_option"], "C:\\Program Files\\X Y");
  EXPECT_EQ(parsed["from_source"], "{\"app_id\":\"a b\"}");
  EXPECT_EQ(parsed["window_top"], -5);
  // Only check-environment=1 sets a bit here, since no ctrl_code is given: 1.
  EXPECT_EQ(parsed["flags"], 1);
  // The quoted empty argument counts as an empty value, not a missing one.
  EXPECT_EQ(parsed["sdk_product"], "");
}

}  // namespace
