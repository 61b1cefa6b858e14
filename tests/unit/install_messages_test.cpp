// The installer's IPC handlers without the endpoint: what reaches the front end for each
// message, strict reading and the value rules, the heartbeat and the stop-download query.
#include "impl/install_interface.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine_test_support.h"
#include "ipc/ipc_context.h"
#include "ipc/ipc_packet.h"
#include "log/logger.h"
#include "scratch.h"

namespace {

using nlohmann::json;

// Wraps JSON as the data of a fresh packet, the form in which the handlers receive it.
std::shared_ptr<ipc::IpcPacket> Packet(const json& data) {
  auto packet = std::make_shared<ipc::IpcPacket>();
  packet->data = data;
  return packet;
}

// A record with every key the app state handler requires, all of them valid: percent is text in
// the 0 to 1 range and engineProgress is a boolean, so each rejected case below changes one field.
json AppState(const std::string& status) {
  return {{"pkgname", "com.a.b"},      {"actualPkgname", "com.a.b"}, {"percent", "0.250000"},
          {"status", status},          {"completedLength", "25"},    {"totalLength", "100"},
          {"downloadSpeed", "5"},      {"engineProgress", true}};
}

// Both helpers take the record by value, so each case edits its own copy and AppState stays the
// valid baseline.
json With(json value, const std::string& key, json member) {
  value[key] = std::move(member);
  return value;
}
json Without(json value, const std::string& key) {
  value.erase(key);
  return value;
}

// The status text is mapped through AppStatusEventNames: INIT becomes app_download_start and
// Installed becomes app_install_complete. Optional fields that are left out take the values in the
// first expectation, game type 0 and engine name UNKNOWN. progress_info and listening_source must
// be well formed but do not show up in the expected record.
TEST(InstallMessages, AppStateReachesOnAppStatusWithItsEventName) {
  test::RecordingFrontEnd front_end;
  ASSERT_TRUE(OnAppStateMessage(front_end, Packet(AppState("INIT"))));
  json full = AppState("Installed");
  full["engine_name"] = "cbox";
  full["gameType"] = 3;
  full["code"] = -7;
  full["progress_info"] = {{"percent", 0.5}, {"completed_length", 1}, {"total_length", 2}, {"download_speed", 3}};
  full["listening_source"] = {"x"};
  ASSERT_TRUE(OnAppStateMessage(front_end, Packet(full)));

  ASSERT_EQ(front_end.app_statuses.size(), 2u);
  AppInstallCtrl expected{"com.a.b", "app_download_start", "0.250000", "25", "100", "5", true, 0, "UNKNOWN", std::nullopt};
  EXPECT_EQ(front_end.app_statuses[0], expected);
  expected.status = "app_install_complete";
  expected.game_type = 3;
  expected.engine_name = "cbox";
  expected.code = -7;
  EXPECT_EQ(front_end.app_statuses[1], expected);
  // The table holds 19 status names, and the lookup is by exact text, so "installed" in lower case
  // is refused in the next test.
  EXPECT_EQ(AppStatusEventNames.size(), 19u);
}

// Each case breaks one rule: status text from the table, percent as decimal text from 0 to 1,
// required keys present, boolean and integer types, code within 32 bits, nonnegative
// last_modify_utc_ms, a complete progress_info, strings in listening_source, a pkgname of at most
// 256 characters that holds no relative path, and no control characters.
TEST(InstallMessages, MalformedAppStatesAreDropped) {
  const std::vector<std::pair<std::string, json>> rejected = {
      {"status not in the table", AppState("installed")},
      {"unknown status", AppState("Whatever")},
      {"percent as a number", With(AppState("active"), "percent", 0.5)},
      {"percent above 1", With(AppState("active"), "percent", "50")},
      {"percent not finite", With(AppState("active"), "percent", "nan")},
      {"percent with junk", With(AppState("active"), "percent", "0.5x")},
      {"required key missing", Without(AppState("active"), "downloadSpeed")},
      {"engineProgress as a number", With(AppState("active"), "engineProgress", 1)},
      {"gameType as a boolean", With(AppState("active"), "gameType", true)},
      {"gameType fractional", With(AppState("active"), "gameType", 1.5)},
      {"code beyond 32 bits", With(AppState("active"), "code", 4294967296LL)},
      {"last_modify_utc_ms negative", With(AppState("active"), "last_modify_utc_ms", -1)},
      {"progress percent above 1",
       With(AppState("active"), "progress_info",
            json{{"percent", 1.5}, {"completed_length", 1}, {"total_length", 2}, {"download_speed", 3}})},
      {"progress without speed", With(AppState("active"), "progress_info",
                                      json{{"percent", 0.5}, {"completed_length", 1}, {"total_length", 2}})},
      {"listening_source holding a number", With(AppState("active"), "listening_source", json::array({1}))},
      {"pkgname with a path", With(AppState("active"), "pkgname", "..\\..\\evil")},
      {"pkgname too long", With(AppState("active"), "pkgname", std::string(257, 'a'))},
      {"engine_name with control characters", With(AppState("active"), "engine_name", "a\nb")},
      {"not an object", json::array()},
      {"null", nullptr},
  };
  test::RecordingFrontEnd front_end;
  for (const auto& [name, body] : rejected) EXPECT_FALSE(OnAppStateMessage(front_end, Packet(body))) << name;
  EXPECT_TRUE(front_end.app_statuses.empty());
  // A null packet is refused as well.
  EXPECT_FALSE(OnAppStateMessage(front_end, nullptr));
  // Limits that still pass.
  EXPECT_TRUE(OnAppStateMessage(front_end, Packet(With(AppState("active"), "pkgname", std::string(256, 'a')))));
  EXPECT_TRUE(OnAppStateMessage(front_end, Packet(With(AppState("active"), "percent", "1.000000"))));
  EXPECT_TRUE(OnAppStateMessage(front_end, Packet(With(AppState("active"), "percent", ""))));
}

// Codes 1 and 2 are accepted here. 3 and -1 are refused, and so is a code given as text, as a
// boolean or as 1.0, since it must be a JSON integer. app_id must follow the app id rule and
// source must hold no control characters; nothing refused reaches OnUserInstallCtrl.
TEST(InstallMessages, InstallCtrlIsCheckedBeforeOnUserInstallCtrl) {
  test::RecordingFrontEnd front_end;
  EXPECT_TRUE(OnInstallCtrlMessage(front_end, Packet({{"code", 1}})));
  EXPECT_TRUE(OnInstallCtrlMessage(front_end, Packet({{"code", 2}, {"app_id", "com.x"}, {"source", "sdk"}})));
  for (const json& bad : {json{{"code", 3}}, json{{"code", -1}}, json{{"code", "1"}}, json{{"code", true}},
                          json{{"code", 1.0}}, json::object(), json{{"code", 0}, {"app_id", "a b"}},
                          json{{"code", 0}, {"app_id", 5}}, json{{"code", 0}, {"source", "x\x01"}}}) {
    EXPECT_FALSE(OnInstallCtrlMessage(front_end, Packet(bad))) << bad.dump();
  }
  ASSERT_EQ(front_end.user_ctrls.size(), 2u);
  EXPECT_EQ(front_end.user_ctrls[0], (InstallCtrl{1, std::nullopt, std::nullopt}));
  // An absent app_id or source stays an empty optional rather than an empty string.
  EXPECT_EQ(front_end.user_ctrls[1], (InstallCtrl{2, "com.x", "sdk"}));
}

// pseudo_protocol must start with the one accepted scheme in lower case, have something after it,
// stay under a length limit, and hold no CR or LF; an empty pseudo_protocol together with an empty
// app_id is also accepted. show must be a boolean when present, and app_id is required and must
// follow the app id rule.
TEST(InstallMessages, InstallerParamsTakeOnlyCorvaneUrls) {
  test::RecordingFrontEnd front_end;
  EXPECT_TRUE(OnInstallerParamsMessage(front_end, Packet({{"app_id", "com.x"}, {"pseudo_protocol", "corvane://app/a?b=1"}})));
  EXPECT_TRUE(OnInstallerParamsMessage(front_end, Packet({{"app_id", ""}, {"pseudo_protocol", ""}, {"show", false}})));
  for (const json& bad : {
           json{{"app_id", "com.x"}, {"pseudo_protocol", "https://evil/"}},
           json{{"app_id", "com.x"}, {"pseudo_protocol", "corvane://a\r\nb"}},
           json{{"app_id", "com.x"}, {"pseudo_protocol", "CORVANE://a"}},
           json{{"app_id", "com.x"}, {"pseudo_protocol", "corvane://"}},
           json{{"app_id", "com.x"}, {"pseudo_protocol", "corvane://" + std::string(5000, 'a')}},
           json{{"app_id", "com.x"}, {"pseudo_protocol", "corvane://a"}, {"show", 1}},
           json{{"app_id", "com/x"}, {"pseudo_protocol", "corvane://a"}},
           json{{"pseudo_protocol", "corvane://a"}},
       }) {
    EXPECT_FALSE(OnInstallerParamsMessage(front_end, Packet(bad))) << bad.dump();
  }
  ASSERT_EQ(front_end.params.size(), 2u);
  EXPECT_EQ(front_end.params[0], (InstallerParams{"com.x", "corvane://app/a?b=1", std::nullopt}));
  EXPECT_EQ(front_end.params[1], (InstallerParams{"", "", false}));
}

// Result 1 is the environment check's heartbeat: it only moves last_env_check_heartbeat forward.
// Tracing the expected list in order, result 2 gives cancelled, 3 passed, 4 failed, and 5 is
// accepted without adding a status. msg must be a string, 2000 characters is too long, and an
// accepted msg travels with its status.
TEST(InstallMessages, EnvironmentResultsBecomeStatusesOrTheHeartbeat) {
  test::RecordingFrontEnd front_end;
  const int64_t before = last_env_check_heartbeat.load();
  EXPECT_TRUE(OnCheckEnvironmentResult(front_end, Packet({{"result", 1}})));
  EXPECT_GT(last_env_check_heartbeat.load(), before);
  EXPECT_TRUE(front_end.statuses.empty());

  for (int result : {2, 3, 4, 5}) EXPECT_TRUE(OnCheckEnvironmentResult(front_end, Packet({{"result", result}})));
  EXPECT_TRUE(OnCheckEnvironmentResult(front_end, Packet({{"result", 4}, {"msg", "no vt"}})));
  for (const json& bad : {json{{"result", "4"}}, json{{"result", 4}, {"msg", 1}}, json::object(),
                          json{{"result", 4}, {"msg", std::string(2000, 'm')}}}) {
    EXPECT_FALSE(OnCheckEnvironmentResult(front_end, Packet(bad))) << bad.dump();
  }
  InstallStatus failed_with_message{InstallPhase::kEnvCheckFailed};
  failed_with_message.message = "no vt";
  EXPECT_EQ(front_end.statuses,
            (std::vector<InstallStatus>{{InstallPhase::kEnvCheckCancelled}, {InstallPhase::kEnvCheckPassed},
                                        {InstallPhase::kEnvCheckFailed}, failed_with_message}));
}

// Every request is answered with null. Only an integer channel_id equal to the configured 2345
// sends the front end control code 2 with the configured app id and sdk product; a different id,
// the id as text, a negative id, and bodies that are not objects do nothing.
TEST(InstallMessages, StopDownloadQueryStopsOnlyItsOwnChannel) {
  test::ScopedGConfig config;
  config->config.channel_id = 2345;
  config->config.app_id = "com.app";
  config->sdk_product = "sdkp";
  test::RecordingFrontEnd front_end;
  for (const json& request : {json::object(), json(nullptr), json{{"channel_id", 2000}}, json{{"channel_id", "2345"}},
                              json{{"channel_id", -1}}, json::array()}) {
    EXPECT_EQ(OnStopDownloadQuery(front_end, request), nullptr) << request.dump();
  }
  EXPECT_TRUE(front_end.user_ctrls.empty());
  EXPECT_EQ(OnStopDownloadQuery(front_end, {{"channel_id", 2345}}), nullptr);
  ASSERT_EQ(front_end.user_ctrls.size(), 1u);
  EXPECT_EQ(front_end.user_ctrls[0], (InstallCtrl{2, "com.app", "sdkp"}));
}

// InitIpc takes message ids 50002 to 50005 for every action, so registering them again fails. It
// takes query 50001 only when install_action is 1, so a later Register of that query returns false
// there and true otherwise.
TEST(InstallMessages, InitIpcRegistersTheStopQueryOnlyForTheDownloadOnlyInstance) {
  for (int32_t action : {0, 1, 2}) {
    test::ScopedGConfig config;
    config->install_action = action;
    ipc::IpcContext context;
    test::RecordingFrontEnd front_end;
    front_end.InitIpc(context);
    for (int32_t id : {50002, 50003, 50004, 50005}) {
      EXPECT_FALSE(context.msg_handler()->Register(id, [](std::shared_ptr<ipc::IpcPacket>) { return true; })) << id;
    }
    EXPECT_EQ(context.query_responser()->Register(50001, [](const json&) { return json(); }), action != 1) << action;
  }
}

// The only test of this program that starts the process's logger (it starts once per process).
TEST(InstallMessages, RejectionsAreLoggedWithTheirRecordName) {
  // The logger places its file under the temp directory named through the environment, so the test
  // can read the file back; the scoped environment only needs to last through Init.
  test::ScratchDir temp(L"msglog");
  {
    test::ScopedTempEnv env(temp.wpath());
    Logger::GetInstance().Init("corvane_install", std::ios_base::app);
  }
  // One mebibyte of padding, so a log that copied a packet's whole data would go far past the
  // 8192-byte bound checked below.
  const std::string pad(1 << 20, 'p');
  test::RecordingFrontEnd front_end;
  // Three rejections whose log lines are looked up below; their return values are checked in other
  // tests.
  OnAppStateMessage(front_end, Packet(With(AppState("active"), "percent", 1)));
  OnAppStateMessage(front_end, Packet(AppState("Bogus")));
  OnInstallCtrlMessage(front_end, Packet(json::object()));
  EXPECT_FALSE(OnInstallerParamsMessage(front_end, Packet({{"app_id", "x"}, {"pseudo_protocol", "ftp://x"}})));
  EXPECT_FALSE(OnCheckEnvironmentResult(front_end, Packet({{"pad", pad}, {"result", "1"}})));
  // Accepted packets carrying a megabyte beside their fields: the log keeps a prefix of their data.
  EXPECT_TRUE(OnInstallerParamsMessage(front_end, Packet({{"app_id", "ok"}, {"pad", pad}, {"pseudo_protocol", "corvane://x"}})));
  EXPECT_TRUE(OnCheckEnvironmentResult(front_end, Packet({{"pad", std::string(503, 'p') + "\xC3\xA9" + pad}, {"result", 1}})));
  Logger::GetInstance().Uninit();

  const std::string text = test::ReadFileBytes(temp.path() / L"Pelkrow" / L"Corvane" / L"corvane_install.log");
  for (const char* line : {
           "[OnAppStateMessage]: Json parse error, please check InstallerAppInstallState, ",
           "[OnAppStateMessage]: Ignore handle status in installer, status:Bogus\n",
           "[OnInstallCtrlMessage]: Json parse error, please check InstallCtrl, ",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
  // The lines that start with `start`, in the log's order.
  const auto lines_of = [&text](const std::string& start) {
    std::vector<std::string> lines;
    for (size_t at = text.find(start); at != std::string::npos; at = text.find(start, at + 1)) {
      lines.push_back(text.substr(at, text.find('\n', at) - at));
    }
    return lines;
  };
  // 50004 and 50005 log their data before reading it: a malformed one's data stands on the line
  // just before its parse error, cut as an accepted one's is (512 bytes, before a character that
  // would not fit whole, and the length).
  const auto just_before = [&text](const std::string& line, const std::string& next) {
    const size_t at = text.find(line + "\n");
    const size_t next_at = text.find(next);
    return at != std::string::npos && next_at != std::string::npos && at < next_at &&
           std::count(text.begin() + at, text.begin() + next_at, '\n') == 1;
  };
  // The refused params data is short, so it is logged whole just before its parse error.
  const std::string refused_params =
      "[OnInstallerParamsMessage]: InstallParamsChange: {\"app_id\":\"x\",\"pseudo_protocol\":\"ftp://x\"}";
  // The accepted params data is cut at 512 bytes: the 22-byte prefix up to pad's opening quote
  // plus 490 pads. The length follows, 22 + 1048576 + 34, that is pad size + 56, with keys in
  // sorted order.
  EXPECT_EQ(lines_of("[OnInstallerParamsMessage]: InstallParamsChange: "),
            (std::vector<std::string>{refused_params,
                                      "[OnInstallerParamsMessage]: InstallParamsChange: {\"app_id\":\"ok\",\"pad\":\"" +
                                          std::string(490, 'p') + "... (" + std::to_string(pad.size() + 56) + " bytes)"}));
  EXPECT_TRUE(just_before(refused_params, "[OnInstallerParamsMessage]: Json parse error, please check InstallerParams, "))
      << text;
  // The refused check holds 8 bytes before the pads plus 504 pads, which fill 512. Its length is
  // pad size + 23: the 8 bytes plus the closing quote and ,"result":"1"} after the pad.
  const std::string refused_check = "[OnCheckEnvironmentResult]: check envrionment: {\"pad\":\"" + std::string(504, 'p') +
                                    "... (" + std::to_string(pad.size() + 23) + " bytes)";
  // The accepted check puts a two-byte character at bytes 512 and 513, so the cut stops after 511
  // bytes (8 + 503 pads). Its length is 8 + 503 + 2 + pad + 13, that is pad size + 526.
  EXPECT_EQ(lines_of("[OnCheckEnvironmentResult]: check envrionment: "),
            (std::vector<std::string>{refused_check, "[OnCheckEnvironmentResult]: check envrionment: {\"pad\":\"" +
                                                         std::string(503, 'p') + "... (" +
                                                         std::to_string(pad.size() + 526) + " bytes)"}));
  EXPECT_TRUE(just_before(refused_check,
                          "[OnCheckEnvironmentResult]: Json parse error, please check CheckEnvironmentResultMessage, "))
      << text;
  EXPECT_LT(text.size(), 8192u) << "a packet's whole data went into the log";
  ASSERT_EQ(front_end.params.size(), 1u);
  EXPECT_EQ(front_end.params[0].app_id, "ok");
  // total counts every record the front end received: only the one accepted params record, since
  // the heartbeat adds none.
  EXPECT_EQ(front_end.total(), 1u);
}

TEST(InstallMessages, ValueRules) {
  // App ids accept ASCII letters, digits, dots, underscores and hyphens, and may be empty; spaces,
  // slashes and non-ASCII bytes are refused.
  EXPECT_TRUE(IsValidAppId("com.Example_app-2"));
  EXPECT_TRUE(IsValidAppId(""));
  EXPECT_FALSE(IsValidAppId("com example"));
  EXPECT_FALSE(IsValidAppId("a/b"));
  EXPECT_FALSE(IsValidAppId("\xE4\xBD\xA0"));
  // Percent text is either empty or a plain decimal from 0 to 1, with no sign, exponent,
  // whitespace, suffix, lone dot or second dot; inf and nan are refused.
  for (const char* ok : {"", "0", "1", "0.5", "1.000000", "0.000001"}) EXPECT_TRUE(IsValidPercentText(ok)) << ok;
  for (const char* bad : {"-0.1", "1.1", "inf", "nan", "1e-3", " 0.5", "0.5%", ".", "1.0.0"}) {
    EXPECT_FALSE(IsValidPercentText(bad)) << bad;
  }
}

}  // namespace
