// Another program's view: CorvaneInstaller.exe loaded as a library, its ten exported
// TavrixClient members found by name and called. Uploads go through the HTTP uploader, which
// fails at once, so every event must end up waiting in the queue on disk.
#include <windows.h>

#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "base/system_helpers.h"
#include "report/tavrix_config.h"
#include "scratch.h"

namespace {

using Params = std::map<std::string, std::string>;
using Getters = std::map<std::string, std::function<std::string()>>;

// Loads the installer executable as a module, looks up each exported TavrixClient function by its
// symbol name into a table of function pointers, and drives the SDK in call order. It checks the
// defaults and a report made before InitSDK, then the configuration, common params, getters and
// device id after it, and how PrepareParams merges them. After UninitSDK it opens the queue file
// read-only to see both events stored in order, not marked running, and carrying the common
// params.
struct Exports {
  void (*InitSDK)(const TavrixConfig&);
  void (*UninitSDK)();
  void (*set_common_params)(const Params&);
  void (*set_common_param_getters)(const Getters&);
  void (*Report)(const std::string&, const Params&, Tavrix::RequestPriority);
  const TavrixConfig& (*config)();
  const Params& (*common_params)();
  const Getters& (*common_param_getters)();
  const std::string& (*TavrixDeviceId)();
  Params (*PrepareParams)(const std::string&, const Params&, int64_t);
};

template <typename F>
void Find(HMODULE module, const char* name, F& out) {
  // The GetProcAddress result goes through void* so it can be cast to the exact pointer type of
  // each field.
  out = reinterpret_cast<F>(reinterpret_cast<void*>(::GetProcAddress(module, name)));
  // A failed ASSERT here returns only from Find, not from the test, so the caller must check
  // HasFatalFailure before calling any pointer.
  ASSERT_NE(out, nullptr) << name;
}

std::wstring InstallerPath() {
  // The installer sits at a fixed path relative to the test executable's folder; lexically_normal
  // folds any ".." parts of that path.
  return (std::filesystem::path(GetExePath()).parent_path() / CORVANE_INSTALLER_REL).lexically_normal().wstring();
}

TEST(TavrixExports, AnotherProgramReportsThroughTheExecutable) {
  // Kept loaded for the rest of the process: the module's own exit steps run at our exit.
  const HMODULE module = ::LoadLibraryW(InstallerPath().c_str());
  ASSERT_NE(module, nullptr) << ::GetLastError();
  Exports x{};
  Find(module, "_ZN12TavrixClient7InitSDKERK12TavrixConfig", x.InitSDK);
  Find(module, "_ZN12TavrixClient9UninitSDKEv", x.UninitSDK);
  Find(module,
       "_ZN12TavrixClient17set_common_paramsERKSt3mapINSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEES6_"
       "St4lessIS6_ESaISt4pairIKS6_S6_EEE",
       x.set_common_params);
  Find(module,
       "_ZN12TavrixClient24set_common_param_gettersERKSt3mapINSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE"
       "St8functionIFS6_vEESt4lessIS6_ESaISt4pairIKS6_S9_EEE",
       x.set_common_param_getters);
  Find(module,
       "_ZN12TavrixClient6ReportERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEERKSt3mapIS5_S5_St4lessIS5_"
       "ESaISt4pairIS6_S5_EEEN6Tavrix15RequestPriorityE",
       x.Report);
  Find(module, "_ZN12TavrixClient6configEv", x.config);
  Find(module, "_ZN12TavrixClient13common_paramsB5cxx11Ev", x.common_params);
  Find(module, "_ZN12TavrixClient20common_param_gettersB5cxx11Ev", x.common_param_getters);
  Find(module, "_ZN12TavrixClient14TavrixDeviceIdB5cxx11Ev", x.TavrixDeviceId);
  Find(module,
       "_ZN12TavrixClient13PrepareParamsERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEERKSt3mapIS5_S5_"
       "St4lessIS5_ESaISt4pairIS6_S5_EEEx",
       x.PrepareParams);
  // Stops before any call if a symbol was missing, since that field would still be null from the
  // value-initialised table.
  if (HasFatalFailure()) return;

  // Before InitSDK, config() already returns a default config: an empty app key and a 1000 ms stop
  // timeout.
  EXPECT_TRUE(x.config().app_key.empty());
  EXPECT_EQ(x.config().stop_timeout_ms, 1000);
  // This report comes before InitSDK, yet the queue check below expects it as the first row, so it
  // is held until the SDK starts.
  x.Report("before_init", {{"k", "v"}}, Tavrix::kPriorityNormal);

  test::ScratchDir db(L"exports-db");
  TavrixConfig config;
  config.app_key = "EXPORTTESTKEY001";
  config.transport = 2;  // the HTTP uploader: every upload fails at once
  config.db_dir = WideToUtf8(db.wpath());
  config.stop_timeout_ms = 10000;
  x.InitSDK(config);
  x.set_common_params({{"channel", "7"}});
  x.set_common_param_getters({{"platform", [] { return std::string("from-getter"); }}});
  EXPECT_EQ(x.config().app_key, "EXPORTTESTKEY001");
  EXPECT_EQ(x.config().db_dir, config.db_dir);
  EXPECT_EQ(x.common_params().at("channel"), "7");
  EXPECT_EQ(x.common_param_getters().size(), 1u);
  const std::string device_id = x.TavrixDeviceId();
  EXPECT_EQ(device_id.size(), 32u);
  // The device id must be exactly 32 lowercase hex digits.
  EXPECT_EQ(device_id.find_first_not_of("0123456789abcdef"), std::string::npos);
  // InitSDK adds the device id to the common params under "A3".
  EXPECT_EQ(x.common_params().at("A3"), device_id);

  // The caller's own "A3" is replaced by the device id, time 123 becomes event_time "123", the
  // getter's value is filled in, and the common and caller params are merged.
  const Params map = x.PrepareParams("probe", {{"A3", "mine"}, {"k", "v"}}, 123);
  EXPECT_EQ(map.at("A3"), device_id);
  EXPECT_EQ(map.at("event_time"), "123");
  EXPECT_EQ(map.at("platform"), "from-getter");
  EXPECT_EQ(map.at("channel"), "7");
  EXPECT_EQ(map.at("k"), "v");

  x.Report("after_init", {}, Tavrix::kPriorityNormal);
  x.UninitSDK();

  SQLite::Database queue(config.db_dir + "\\lk_EXPORTTESTKEY001_0e.db", SQLite::OPEN_READONLY);
  SQLite::Statement rows(queue, "SELECT event_code, running, event_content FROM tavrix_events ORDER BY id");
  std::vector<std::string> codes;
  while (rows.executeStep()) {
    codes.push_back(rows.getColumn(0).getString());
    // After UninitSDK no row may stay marked as taken.
    EXPECT_EQ(rows.getColumn(1).getInt(), 0);
    const std::string content = rows.getColumn(2).getString();
    EXPECT_NE(content.find("\"channel\":\"7\""), std::string::npos) << content;
    EXPECT_EQ(content.find("\"A100\":\"0\""), std::string::npos) << content;
  }
  // ORDER BY id gives insertion order, so this also checks that the early report was queued first.
  EXPECT_EQ(codes, (std::vector<std::string>{"before_init", "after_init"}));
}

}  // namespace
