// Wi-Fi SSID, power status, security software and the OpenGL checker: each probe's rule on
// given answers, its handling of the platform objects, and a real run under Wine.
#include <gtest/gtest.h>

#include <windows.h>
#include <wbemidl.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/registry.h"
#include "base/user_rights.h"
#include "helper_process.h"
#include "probe/opengl_checker.h"
#include "probe/power_status.h"
#include "probe/security_software.h"
#include "recording_folders.h"
#include "registry_redirect.h"
#include "scratch.h"
#include "wifi_helper.h"

namespace {

// ---------------------------------------------------------------- Wi-Fi

struct FakeInterface {
  // The probe is expected to skip a disconnected interface without querying it: the "wired only"
  // case counts zero queries, and "disconnected one skipped" counts one query for two interfaces.
  bool connected = true;
  // A non-zero value is returned by the fake query before anything is allocated, so a failed query
  // leaves no buffer to free.
  DWORD query_error = ERROR_SUCCESS;
  std::string ssid;  // raw bytes
  // A non-zero value replaces the true byte count in uSSIDLength, so a test can claim more bytes
  // than were copied, for example 200 against the 32 that fit.
  ULONG stated_length = 0;  // 0: the real length
};

// WLAN service answers from memory; every buffer it hands out is counted until freed.
class FakeWlan {
 public:
  // Both errors are returned before any counting or allocation. A failed open therefore leaves
  // opens at 0, and a failed enumeration hands out no buffer.
  DWORD open_error = ERROR_SUCCESS;
  DWORD enum_error = ERROR_SUCCESS;
  std::vector<FakeInterface> interfaces;
  // Tests compare these counters: every probe call must open exactly once and close exactly once,
  // and query once per connected interface it reaches.
  int opens = 0, closes = 0, queries = 0;
  // Pointers handed out by Alloc and not yet freed. The set is empty at the end only if every list
  // and attribute buffer went back through free_memory.
  std::set<void*> live;

  // Builds the function table that the probe calls through the WLAN seam. Each lambda captures
  // this, so the FakeWlan must outlive the override that installs the table.
  wifi::WlanApi Api() {
    wifi::WlanApi api;
    // Hands back a fixed client handle; the fake close and the other fake calls ignore its value.
    api.open = [this](DWORD, DWORD* negotiated, HANDLE* client) {
      if (open_error) return open_error;
      ++opens;
      *negotiated = 2;
      *client = reinterpret_cast<HANDLE>(0x51);
      return DWORD{ERROR_SUCCESS};
    };
    api.close = [this](HANDLE) {
      ++closes;
      return DWORD{ERROR_SUCCESS};
    };
    // Interface i gets a GUID whose Data1 is i. The fake query uses that to find the matching
    // FakeInterface again.
    api.enum_interfaces = [this](HANDLE, WLAN_INTERFACE_INFO_LIST** list) {
      if (enum_error) return enum_error;
      // Header plus one entry per fake interface; calloc zeroes every field not set below.
      const size_t bytes = sizeof(WLAN_INTERFACE_INFO_LIST) + interfaces.size() * sizeof(WLAN_INTERFACE_INFO);
      auto* out = static_cast<WLAN_INTERFACE_INFO_LIST*>(Alloc(bytes));
      out->dwNumberOfItems = static_cast<DWORD>(interfaces.size());
      for (size_t i = 0; i < interfaces.size(); ++i) {
        out->InterfaceInfo[i].InterfaceGuid.Data1 = static_cast<unsigned long>(i);
        out->InterfaceInfo[i].isState =
            interfaces[i].connected ? wlan_interface_state_connected : wlan_interface_state_disconnected;
      }
      *list = out;
      return DWORD{ERROR_SUCCESS};
    };
    // Only the current-connection opcode is expected. interfaces.at throws for a GUID that the
    // enumeration never handed out.
    api.query = [this](HANDLE, const GUID* id, WLAN_INTF_OPCODE opcode, DWORD* size, void** data) {
      ++queries;
      EXPECT_EQ(opcode, wlan_intf_opcode_current_connection);
      const FakeInterface& wanted = interfaces.at(id->Data1);
      if (wanted.query_error) return wanted.query_error;
      auto* attributes = static_cast<WLAN_CONNECTION_ATTRIBUTES*>(Alloc(sizeof(WLAN_CONNECTION_ATTRIBUTES)));
      DOT11_SSID& ssid = attributes->wlanAssociationAttributes.dot11Ssid;
      // At most the 32-byte ucSSID field is filled, so a 40-byte ssid string copies only 32 bytes.
      const size_t copied = std::min(wanted.ssid.size(), sizeof(ssid.ucSSID));
      std::memcpy(ssid.ucSSID, wanted.ssid.data(), copied);
      ssid.uSSIDLength = wanted.stated_length ? wanted.stated_length : static_cast<ULONG>(wanted.ssid.size());
      *size = sizeof(WLAN_CONNECTION_ATTRIBUTES);
      *data = attributes;
      return DWORD{ERROR_SUCCESS};
    };
    // erase returns 1 only for a pointer still in live, so a double free or a pointer never handed
    // out fails the test.
    api.free_memory = [this](void* memory) {
      EXPECT_EQ(live.erase(memory), 1u) << "freed twice or never handed out";
      std::free(memory);
    };
    return api;
  }

 private:
  // calloc zeroes the memory, so unset attribute fields read as 0 and bytes past the copied SSID
  // are zero.
  void* Alloc(size_t bytes) {
    void* memory = std::calloc(1, bytes);
    live.insert(memory);
    return memory;
  }
};

// Which interface's SSID wins, and that every handle and buffer goes back to the service.
TEST(WifiSsidTest, TakesLastConnectedInterfaceAndReleasesEverything) {
  struct Case {
    const char* name;
    std::vector<FakeInterface> interfaces;
    std::string expected;
    // One query per connected interface: "two connected" queries twice, while "disconnected one
    // skipped" queries once.
    int expected_queries;
  };
  // The last connected interface whose query succeeds supplies the SSID. A failed later query
  // keeps the SSID already found ("First").
  const std::vector<Case> cases = {
      {"wired only", {{false, 0, "Lan"}}, "", 0},
      {"one", {{true, 0, "Home"}}, "Home", 1},
      {"two connected: the second", {{true, 0, "First"}, {true, 0, "Second"}}, "Second", 2},
      {"failed query keeps the earlier one", {{true, 0, "First"}, {true, ERROR_NOT_FOUND, "x"}}, "First", 2},
      {"disconnected one skipped", {{true, 0, "On"}, {false, 0, "Off"}}, "On", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWlan wlan;
    wlan.interfaces = c.interfaces;
    // restore reinstates the previous API when it leaves scope at the end of each iteration,
    // before the next fake is installed.
    auto restore = wifi::WlanApiSeam().Override(wlan.Api());
    EXPECT_EQ(GetWifiSsid(), c.expected);
    EXPECT_EQ(wlan.queries, c.expected_queries);
    EXPECT_EQ(wlan.opens, 1);
    EXPECT_EQ(wlan.closes, 1);
    // Counts the buffers never freed, so a leak reports how many went missing.
    EXPECT_TRUE(wlan.live.empty()) << wlan.live.size() << " WLAN buffers not freed";
  }
}

// Failing service calls give "" and leave nothing open.
TEST(WifiSsidTest, ServiceFailuresGiveEmptySsid) {
  // Open fails, so there is nothing to close. The second call checks that a failed open still
  // answers "" when asked again.
  FakeWlan closed;
  closed.open_error = ERROR_SERVICE_NOT_ACTIVE;
  {
    auto restore = wifi::WlanApiSeam().Override(closed.Api());
    EXPECT_EQ(GetWifiSsid(), "");
    EXPECT_EQ(GetWifiSsid(), "");
  }
  // closes stays 0 because close is expected only after a successful open.
  EXPECT_EQ(closed.closes, 0);

  // Open succeeds but the enumeration fails: the client handle must still be closed once, and no
  // list was allocated.
  FakeWlan no_list;
  no_list.enum_error = ERROR_INVALID_HANDLE;
  {
    auto restore = wifi::WlanApiSeam().Override(no_list.Api());
    EXPECT_EQ(GetWifiSsid(), "");
  }
  EXPECT_EQ(no_list.closes, 1);
  EXPECT_TRUE(no_list.live.empty());
}

// A stated length past 32 bytes is cut to 32, and bytes that are not UTF-8 are replaced.
TEST(WifiSsidTest, SsidIsCutAndMadeValidUtf8) {
  FakeWlan wlan;
  // Fields in order: connected, no error, 32 bytes of 'a', and a stated length of 200. The probe
  // must cut the length to 32 rather than read past the field.
  wlan.interfaces = {{true, 0, std::string(32, 'a'), 200}};
  {
    auto restore = wifi::WlanApiSeam().Override(wlan.Api());
    EXPECT_EQ(GetWifiSsid(), std::string(32, 'a'));
  }
  // 0xE9 followed by '!' is not a valid UTF-8 sequence. It becomes U+FFFD, encoded as EF BF BD,
  // while the ASCII around it passes through unchanged.
  EXPECT_EQ(wifi::SsidText(reinterpret_cast<const unsigned char*>("Caf\xE9!"), 5), "Caf\xEF\xBF\xBD!");
  // Six bytes forming two valid three-byte UTF-8 sequences come back byte for byte.
  EXPECT_EQ(wifi::SsidText(reinterpret_cast<const unsigned char*>("\xE5\x92\x96\xE5\x95\xA1"), 6),
            "\xE5\x92\x96\xE5\x95\xA1");
}

// Wine lists no WLAN interfaces: the real probe answers "".
TEST(WifiSsidTest, RealServiceUnderWineHasNoSsid) { EXPECT_EQ(GetWifiSsid(), ""); }

// ---------------------------------------------------------------- power

// The platform's power answer mapped to what the reports read.
TEST(PowerStatusTest, MapsPlatformAnswer) {
  // Builds a SYSTEM_POWER_STATUS from the six fields the mapping reads; every other field stays
  // zero.
  const auto raw = [](BYTE line, BYTE flag, BYTE percent, BYTE saver, DWORD life, DWORD full) {
    SYSTEM_POWER_STATUS s = {};
    s.ACLineStatus = line;
    s.BatteryFlag = flag;
    s.BatteryLifePercent = percent;
    s.Reserved1 = saver;  // the battery-saver flag
    s.BatteryLifeTime = life;
    s.BatteryFullLifeTime = full;
    return s;
  };
  struct Case {
    const char* name;
    SYSTEM_POWER_STATUS raw;
    PowerStatus expected;
  };
  // Expected fields in the order the checks below read them. BatteryFlag 128 means no battery, so
  // "desktop" gets a level of 1.0 and 0 seconds despite 0xFFFFFFFF times. While charging, seconds
  // come from the full-life time (7200, not 1200). An unknown time of 0xFFFFFFFF becomes -1.
  const std::vector<Case> cases = {
      {"desktop", raw(1, 128, 255, 0, 0xFFFFFFFF, 0xFFFFFFFF), {true, false, 1.0, 0, 1, false}},
      {"battery, time unknown", raw(0, 1, 40, 1, 0xFFFFFFFF, 9000), {false, true, 0.4, -1.0, 0, true}},
      {"battery, time known", raw(0, 1, 40, 0, 3600, 9000), {false, false, 0.4, 3600, 0, true}},
      {"charging at 50 %", raw(1, 8, 50, 0, 1200, 7200), {true, false, 0.5, 7200, 1, true}},
      {"charging, full time unknown", raw(1, 8, 50, 0, 1200, 0xFFFFFFFF), {true, false, 0.5, -1.0, 1, true}},
      {"line unknown counts as mains", raw(255, 128, 100, 0, 0, 0), {true, false, 1.0, 0, 255, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PowerStatus status;
    MapPowerStatus(c.raw, status);
    EXPECT_EQ(status.ac_online, c.expected.ac_online);
    EXPECT_EQ(status.power_saver, c.expected.power_saver);
    EXPECT_DOUBLE_EQ(status.battery_level, c.expected.battery_level);
    EXPECT_DOUBLE_EQ(status.seconds_left, c.expected.seconds_left);
    EXPECT_EQ(status.ac_line_status, c.expected.ac_line_status);
    EXPECT_EQ(status.has_battery, c.expected.has_battery);
  }
  // An unreadable status (nullopt) resets the fields to mains power with no saver and a full
  // level, but leaves ac_line_status as the caller set it.
  PowerStatus unread;
  unread.power_saver = true;
  unread.ac_line_status = 7;
  MapPowerStatus(std::nullopt, unread);
  EXPECT_TRUE(unread.ac_online);
  EXPECT_FALSE(unread.power_saver);
  EXPECT_DOUBLE_EQ(unread.battery_level, 1.0);
  EXPECT_EQ(unread.ac_line_status, 7) << "left as the caller set it";
}

// ---------------------------------------------------------------- security software

constexpr wchar_t kProductKey[] = L"SOFTWARE\\Pelkrow\\Corvane";

// -1 separates an absent value from a stored 0, which a successful empty listing writes.
int64_t StoredSum() {
  if (!RegHasQword(kProductKey, L"SecuritySoftwareType")) return -1;
  return static_cast<int64_t>(RegGetQword(HKEY_LOCAL_MACHINE, kProductKey, L"SecuritySoftwareType", 0));
}

// The probe stores the process-wide table's sum: each weight counts once, matching is
// case-sensitive, and a name ends at its first fragment.
TEST(SecuritySoftwareTest, StoresTheWeightsOncePerProduct) {
  // Keeps every value written in this test inside a redirected registry view.
  test::ScopedRegistryRedirect registry;
  // A probe for the store program's file name, which does the listing itself.
  SecuritySoftwareProbe probe(kProductKey, L"CorvaneStore.exe");
  struct Case {
    std::vector<std::wstring> names;
    int32_t sum;
  };
  // Sums per list. Lowercase "gardwell PC manager" scores 0 because matching is case-sensitive,
  // and "Other AV" adds nothing. The single name that scores 1 in OnlyTheStoreProgramProbes makes
  // the other name in the 10001 row weigh 10000.
  const std::vector<Case> cases = {
      {{}, 0},
      {{L"360\u5b89\u5168\u536b\u58eb", L"360\u6740\u6bd2"}, 10},
      {{L"\u706b\u7ed2\u5b89\u5168\u8f6f\u4ef6", L"Gardwell"}, 10001},
      {{L"gardwell PC manager"}, 0},
      {{L"\u91d1\u5c71\u6bd2\u9738", L"\u745e\u661f\u6740\u6bd2", L"Other AV"}, 1100},
  };
  for (const Case& c : cases) {
    // The override lives only for this iteration, so each call on the same probe lists again and
    // rewrites the stored sum.
    auto listed = AntivirusListerSeam().Override([&] { return std::optional(c.names); });
    ASSERT_TRUE(probe.ProbeSecuritySoftware());
    EXPECT_EQ(StoredSum(), c.sum);
  }
}

// A failed Security Center question never replaces a stored answer with 0; an empty list does.
TEST(SecuritySoftwareTest, FailedListingKeepsStoredValue) {
  test::ScopedRegistryRedirect registry;
  SecuritySoftwareProbe probe(kProductKey, L"CorvaneStore.exe");
  RegSetQword(HKEY_LOCAL_MACHINE, kProductKey, L"SecuritySoftwareType", 10);
  {
    // An empty optional stands for a failed question: the probe reports false and the stored 10
    // stays.
    auto restore = AntivirusListerSeam().Override([] { return std::optional<std::vector<std::wstring>>(); });
    EXPECT_FALSE(probe.ProbeSecuritySoftware());
    EXPECT_EQ(StoredSum(), 10);
  }
  {
    // An empty vector is a successful answer with no products, so 0 replaces the 10.
    auto restore = AntivirusListerSeam().Override([] { return std::optional(std::vector<std::wstring>{}); });
    EXPECT_TRUE(probe.ProbeSecuritySoftware());
    EXPECT_EQ(StoredSum(), 0);
  }
}

// The installer only reads the value; the store program also probes, once.
TEST(SecuritySoftwareTest, OnlyTheStoreProgramProbes) {
  test::ScopedRegistryRedirect registry;
  // Atomic because the store probe's work is awaited through a callback, not finished when
  // GetSecuritySoftwareType returns.
  std::atomic<int> listings{0};
  auto restore = AntivirusListerSeam().Override([&] {
    ++listings;
    return std::optional(std::vector<std::wstring>{L"Gardwell"});
  });

  SecuritySoftwareProbe installer(kProductKey, L"CorvaneInstaller.exe");
  // An absent value reads as 0 and never triggers a listing for the installer.
  EXPECT_EQ(installer.GetSecuritySoftwareType(), 0);
  EXPECT_EQ(installer.GetSecuritySoftwareType(), 0);
  EXPECT_EQ(listings.load(), 0);
  RegSetQword(HKEY_LOCAL_MACHINE, kProductKey, L"SecuritySoftwareType", 100);
  EXPECT_EQ(installer.GetSecuritySoftwareType(), 100) << "absent is not cached";
  RegSetQword(HKEY_LOCAL_MACHINE, kProductKey, L"SecuritySoftwareType", 1000);
  EXPECT_EQ(installer.GetSecuritySoftwareType(), 100) << "a read value is kept for the process";

  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  // A full path whose file name differs only in case from the store program still counts as the
  // store program.
  SecuritySoftwareProbe store(kProductKey, L"C:\\Program Files\\corvanestore.EXE");
  store.set_after_probe([&] {
    std::lock_guard lock(mutex);
    done = true;
    done_cv.notify_all();
  });
  // The first call starts the probe; its answer is not checked because the probe may finish later.
  store.GetSecuritySoftwareType();
  {
    std::unique_lock lock(mutex);
    // Waits up to a minute for the after-probe callback. The predicate on done guards against
    // spurious wake-ups and a callback that ran before the wait.
    ASSERT_TRUE(done_cv.wait_for(lock, std::chrono::minutes(1), [&] { return done; }));
  }
  // A second call within the process does not list again. Sum 1 is the single "Gardwell" product.
  store.GetSecuritySoftwareType();
  EXPECT_EQ(listings.load(), 1);
  EXPECT_EQ(StoredSum(), 1);
}

// The walk over the query's rows is bounded: by its time budget, by the time-out of each step
// and by a row count no machine reaches; each of those is a failure, not a short list.
TEST(SecuritySoftwareTest, RowWalkIsBounded) {
  using std::chrono::milliseconds;
  // A fake clock that only the slow row advances, so the time budget is checked without real
  // waiting.
  auto clock = std::chrono::steady_clock::time_point{};
  const auto now = [&] { return clock; };
  // Each call yields the next name as a present row. After the last one it yields WBEM_S_FALSE
  // with no object, which ends the walk.
  const auto rows = [](std::vector<std::optional<std::wstring>> names) {
    return [names, i = size_t{0}](milliseconds) mutable {
      if (i == names.size()) return AntivirusRow{WBEM_S_FALSE, false, std::nullopt};
      return AntivirusRow{WBEM_S_NO_ERROR, true, names[i++]};
    };
  };
  // Rows with no name or an empty name are dropped, so four rows give just A and B.
  EXPECT_EQ(WalkAntivirusRows(rows({L"A", std::nullopt, L"", L"B"}), milliseconds(1000), now),
            (std::vector<std::wstring>{L"A", L"B"}));
  EXPECT_EQ(WalkAntivirusRows(rows({}), milliseconds(1000), now), std::vector<std::wstring>{});
  // Exactly kMaxAntivirusProducts rows is still a valid list.
  EXPECT_EQ(WalkAntivirusRows(rows(std::vector<std::optional<std::wstring>>(kMaxAntivirusProducts, L"P")),
                              milliseconds(1000), now)->size(),
            kMaxAntivirusProducts);

  int steps = 0;
  const auto endless = [&](milliseconds) {
    ++steps;
    return AntivirusRow{WBEM_S_NO_ERROR, true, L"again"};
  };
  // A walk that never ends reads one row past the limit and then fails, which is why steps is
  // kMaxAntivirusProducts + 1.
  EXPECT_FALSE(WalkAntivirusRows(endless, milliseconds(1000), now).has_value());
  EXPECT_EQ(steps, static_cast<int>(kMaxAntivirusProducts) + 1);

  std::vector<milliseconds> offered;
  // Each row costs 400 ms. The walk offers what is left of the 1000 ms budget: 1000, then 600,
  // then 200. After the third row the clock stands at 1200, past the budget, so it fails rather
  // than ask again.
  const auto slow = [&](milliseconds left) {
    offered.push_back(left);
    clock += milliseconds(400);
    return AntivirusRow{WBEM_S_NO_ERROR, true, L"slow"};
  };
  EXPECT_FALSE(WalkAntivirusRows(slow, milliseconds(1000), now).has_value());
  EXPECT_EQ(offered, (std::vector<milliseconds>{milliseconds(1000), milliseconds(600), milliseconds(200)}));

  // A step that times out and a step that returns a WBEM error both fail the whole walk instead of
  // ending the list early.
  const auto timed_out = [](milliseconds) { return AntivirusRow{WBEM_S_TIMEDOUT, false, std::nullopt}; };
  EXPECT_FALSE(WalkAntivirusRows(timed_out, milliseconds(1000), now).has_value());
  const auto failing = [](milliseconds) { return AntivirusRow{static_cast<long>(WBEM_E_FAILED), false, std::nullopt}; };
  EXPECT_FALSE(WalkAntivirusRows(failing, milliseconds(1000), now).has_value());
}

// Wine has no SecurityCenter2 namespace: the real listing fails (and so stores nothing).
TEST(SecuritySoftwareTest, RealSecurityCenterUnderWineFails) {
  // Gives the real query a 30-second budget.
  EXPECT_FALSE(ListAntivirusProducts(std::chrono::seconds(30)).has_value());
}

// ---------------------------------------------------------------- OpenGL checker

constexpr wchar_t kEnvKey[] = L"SOFTWARE\\Pelkrow\\Corvane\\Env";

// 0x7777 serves as the default so an absent value can be told from any code the tests store (0, 3,
// 4, 5 or 7).
std::optional<int64_t> StoredOpenglResult() {
  constexpr uint64_t kAbsent = 0x7777;
  const uint64_t value = RegGetQword(HKEY_LOCAL_MACHINE, kEnvKey, L"OpenglDemoResult", kAbsent);
  if (value == kAbsent) return std::nullopt;
  return static_cast<int64_t>(value);
}

// Each test gets its own registry redirect and its own scratch folder, which serves as the engine
// folder where the checker is looked for.
class OpenglCheckerTest : public ::testing::Test {
 protected:
  // The test helper in the engine folder under the checker's name, told what to do.
  void PlaceChecker(const std::string& options) {
    // Copies the test helper under the checker's file name. The .helper file beside it makes every
    // run append a record to runs.jsonl and carries the options.
    std::filesystem::copy_file(test::HelperExe(), folder_ / L"opengl_checker.exe");
    test::WriteFileBytes(folder_ / L"opengl_checker.exe.helper",
                         "--helper-record=" + (folder_ / L"runs.jsonl").string() + "\n" + options);
  }
  // Counts recorded runs, 0 when the helper never ran and so never created the file.
  size_t Runs() {
    const auto file = folder_ / L"runs.jsonl";
    return std::filesystem::exists(file) ? test::ReadRecords(file).size() : 0;
  }
  // The folder is supplied through a lambda, so the checker resolves it when it needs it.
  OpenglChecker Checker() {
    return OpenglChecker(kEnvKey, [this] { return folder_.wstring(); });
  }

  test::ScopedRegistryRedirect registry_;
  test::ScratchDir scratch_{L"gl"};
  // Initialised from scratch_, so scratch_ must stay declared above it.
  std::filesystem::path folder_ = scratch_.path();
};

// First run: -10240 while the checker thread runs it; its exit code is stored and read back.
TEST_F(OpenglCheckerTest, FirstReadRunsCheckerAndStoresItsCode) {
  PlaceChecker("--helper-exit=3");
  OpenglChecker checker = Checker();
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  // Fires after the background run so the test can wait for the stored code.
  checker.set_after_run([&] {
    std::lock_guard lock(mutex);
    done = true;
    cv.notify_all();
  });
  // The first read answers kOpenglResultUnknown at once while the run goes on.
  EXPECT_EQ(checker.ReadOpenglDemoResult(), kOpenglResultUnknown);
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::minutes(1), [&] { return done; }));
  }
  EXPECT_EQ(StoredOpenglResult(), 3);
  EXPECT_EQ(checker.ReadOpenglDemoResult(), 3);
  // A fresh checker reads the stored 3, and Runs() still being 1 shows it did not run again.
  EXPECT_EQ(Checker().ReadOpenglDemoResult(), 3) << "a later process reads the stored code";
  ASSERT_EQ(Runs(), 1u);
  const auto record = test::ReadRecords(folder_ / L"runs.jsonl").front();
  EXPECT_EQ(std::filesystem::path(record["cwd"].get<std::string>()).lexically_normal(),
            folder_.lexically_normal()) << "runs in the engine folder";
}

// A stored 0 and a missing program run nothing; a program that cannot start stores its error.
TEST_F(OpenglCheckerTest, RunsOnlyWhenThereIsSomethingToLearn) {
  // No program has been placed yet, so nothing runs and nothing is stored.
  EXPECT_EQ(Checker().RunOpenglChecker(), 0);
  EXPECT_EQ(StoredOpenglResult(), std::nullopt) << "missing program: nothing stored";

  PlaceChecker("--helper-exit=5");
  // A stored 0 means there is nothing left to learn, so the placed program is not run.
  RegSetQword(HKEY_LOCAL_MACHINE, kEnvKey, L"OpenglDemoResult", 0);
  EXPECT_EQ(Checker().RunOpenglChecker(), 0);
  EXPECT_EQ(Runs(), 0u);

  // A stored non-zero value (7) allows a new run. The faked launcher fails to start, and its error
  // (ERROR_ACCESS_DENIED) is returned and stored in place of the 7.
  RegSetQword(HKEY_LOCAL_MACHINE, kEnvKey, L"OpenglDemoResult", 7);
  auto restore = CheckerLauncherSeam().Override(
      [](const std::wstring&, const std::wstring&, std::chrono::milliseconds) { return CheckerRun{ERROR_ACCESS_DENIED}; });
  EXPECT_EQ(Checker().RunOpenglChecker(), static_cast<int32_t>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(StoredOpenglResult(), ERROR_ACCESS_DENIED);
}

// A checker that does not exit within the wait is ended and leaves nothing stored.
TEST_F(OpenglCheckerTest, HangingCheckerIsEndedAndNothingStored) {
  // An event that is never signalled, so the helper waits forever.
  test::NamedEvent never;
  PlaceChecker("--helper-wait=" + std::string(never.name().begin(), never.name().end()));
  std::chrono::milliseconds given{};
  // A wait of 0 ms makes the run time out at once; given checks that the checker passes that wait
  // on to the launcher.
  auto restore_wait = CheckerWaitSeam().Override(std::chrono::milliseconds(0));
  auto restore_launch = CheckerLauncherSeam().Override(
      [&](const std::wstring& path, const std::wstring& folder, std::chrono::milliseconds wait) {
        given = wait;
        // Hands over to the real launcher so an actual process is started and then ended.
        return LaunchUnelevatedHidden(path, folder, wait);
      });
  EXPECT_EQ(Checker().RunOpenglChecker(), 0);
  EXPECT_EQ(given, std::chrono::milliseconds(0));
  EXPECT_EQ(StoredOpenglResult(), std::nullopt);
}

// The checker runs only from a folder the folder rule trusts; from any other it is not started
// and nothing is stored, as when there is no program to run.
TEST_F(OpenglCheckerTest, NotRunFromAFolderOthersCouldChange) {
  PlaceChecker("--helper-exit=4");
  // Each case makes the recording folders report the engine folder as trusted or not.
  for (const auto& c : test::ContentsFolderCases()) {
    test::RecordingFolders folders;
    c.ReportAt(folders, folder_.wstring());
    int launches = 0;
    auto launch = CheckerLauncherSeam().Override([&](const std::wstring&, const std::wstring&, std::chrono::milliseconds) {
      ++launches;
      // Fakes a run whose code the checker should return and store as 4.
      return CheckerRun{0, true, 4};
    });
    // Only a trusted folder gives a launch and the stored 4; any other gives 0, no launch and no
    // stored value.
    EXPECT_EQ(Checker().RunOpenglChecker(), c.trusted ? 4 : 0) << c.what;
    EXPECT_EQ(launches, c.trusted ? 1 : 0) << c.what;
    EXPECT_EQ(StoredOpenglResult(), c.trusted ? std::optional<int64_t>(4) : std::nullopt) << c.what;
  }
}

// A checker seen in the engine folder that is gone when the folder rule walks to it: the walk
// judged nothing where the program would be started by its path (it may be back by then). Not
// started, nothing stored.
TEST_F(OpenglCheckerTest, NotRunFromAFolderGoneWhenWalked) {
  PlaceChecker("--helper-exit=4");
  test::RecordingFolders folders;
  int launches = 0;
  auto launch = CheckerLauncherSeam().Override([&](const std::wstring&, const std::wstring&, std::chrono::milliseconds) {
    ++launches;
    return CheckerRun{0, true, 4};
  });
  {
    // Moves the folder away while the folder rule walks to it; moved() confirms the walk met the
    // move.
    test::FolderGoneWhileWalked gone(folder_.wstring());
    EXPECT_EQ(Checker().RunOpenglChecker(), 0);
    EXPECT_TRUE(gone.moved());
  }
  EXPECT_EQ(launches, 0);
  EXPECT_EQ(StoredOpenglResult(), std::nullopt);
}

// The checker's token has the Administrators group for deny only and no privileges to speak of.
TEST(OpenglCheckerTokenTest, CheckerTokenIsNotAdministrative) {
  DWORD error = 0;
  // The token the checker is started with; error receives the failure code when no token is made.
  base::ScopedHandle token = base::MakeUserRightsToken(&error);
  ASSERT_TRUE(token) << error;
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenGroups, nullptr, 0, &size);
  std::vector<BYTE> buffer(size);
  ASSERT_TRUE(::GetTokenInformation(token.get(), TokenGroups, buffer.data(), size, &size));
  const auto* groups = reinterpret_cast<const TOKEN_GROUPS*>(buffer.data());
  // Builds the well-known SID of the built-in Administrators group (S-1-5-32-544) to look for
  // among the token's groups.
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  PSID admins = nullptr;
  ASSERT_TRUE(::AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0,
                                         0, &admins));
  bool found = false;
  for (DWORD i = 0; i < groups->GroupCount; ++i) {
    if (!::EqualSid(groups->Groups[i].Sid, admins)) continue;
    found = true;
    // The group may appear only as deny-only and never enabled.
    EXPECT_TRUE(groups->Groups[i].Attributes & SE_GROUP_USE_FOR_DENY_ONLY);
    EXPECT_FALSE(groups->Groups[i].Attributes & SE_GROUP_ENABLED);
  }
  ::FreeSid(admins);
  EXPECT_TRUE(found) << "Wine's tokens carry the Administrators group";
}

}  // namespace
