// The real CorvaneInstaller.exe end to end, against an in-process gateway on the build's test
// gateway port serving the demo site (real 7z archives of stand-in programs). Each case starts
// from a machine without the product.
#include <windows.h>
#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/digest.h"
#include "base/named_mutex.h"
#include "base/process.h"
#include "base/registry.h"
#include "base/system_helpers.h"
#include "helper_process.h"
#include "ipc_test_support.h"
#include "loopback_server.h"
#include "product/multi_inst.h"
#include "scratch.h"
#include "test_certs.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr wchar_t kProductKey[] = L"SOFTWARE\\Pelkrow\\Corvane";
constexpr wchar_t kUninstallRoot[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
// The channel of the install configuration the build carries (resources/install_config.json).
constexpr uint64_t kResourceChannel = 2100200003;
const fs::path kInstallDir = L"C:\\e2e\\Corvane";
const fs::path kSetupRuns = L"C:\\users\\Public\\corvane-setup-runs.jsonl";
// The demo's store records each start here (its stand-in set-up put it in place).
const fs::path kStoreRuns = L"C:\\users\\Public\\corvane-store-runs.jsonl";

fs::path Here() { return fs::path(GetExePath()).parent_path(); }
fs::path Installer() { return (Here() / CORVANE_INSTALLER_REL).lexically_normal(); }
fs::path Site() { return (Here() / CORVANE_DEMO_SITE_REL).lexically_normal(); }

uint16_t GatewayPort() {
  static const std::regex loopback(R"(https://127\.0\.0\.1:(\d+))");
  std::smatch match;
  const std::string url = CORVANE_TEST_GATEWAY_URL;
  return std::regex_match(url, match, loopback) ? static_cast<uint16_t>(std::stoi(match[1])) : 0;
}

fs::path TempProductDir() {
  wchar_t temp[MAX_PATH] = {};
  ::GetTempPathW(MAX_PATH, temp);
  return fs::path(temp) / L"Pelkrow" / L"Corvane";
}

std::string ReadText(const fs::path& path) { return test::ReadFileBytes(path); }

void DeleteTree(HKEY root, const std::wstring& key) { ::RegDeleteTreeW(root, key.c_str()); }

// Uninstall entries of the product (their names carry the product word).
std::vector<std::wstring> ProductUninstallEntries() {
  std::vector<std::wstring> names;
  HKEY key = nullptr;
  if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kUninstallRoot, 0, KEY_READ, &key) != ERROR_SUCCESS) return names;
  wchar_t name[256];
  for (DWORD i = 0;; ++i) {
    DWORD length = 256;
    if (::RegEnumKeyExW(key, i, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    const std::wstring text(name, length);
    if (text.find(L"Corvane") != std::wstring::npos || text.find(L"Pavoro") != std::wstring::npos) names.push_back(text);
  }
  ::RegCloseKey(key);
  return names;
}

// What the last run wrote to a log file's text: from its "log start" on.
std::string LastRunPart(const std::string& log) {
  const size_t start = log.rfind("log start");
  return start == std::string::npos ? log : log.substr(start);
}

// The lines of the installer's log written by the last run.
std::string LastRunLog() { return LastRunPart(ReadText(TempProductDir() / L"corvane_install.log")); }

struct RunResult {
  DWORD exit_code = 0;
  bool finished = false;
};

fs::path ToolsDir() { return (Here() / CORVANE_TOOLS_REL).lexically_normal(); }

// Runs a program with its output to a file, within `bound_ms`, and prints that output.
void PrintRun(const fs::path& exe, const std::wstring& tail, DWORD bound_ms) {
  wchar_t temp[MAX_PATH] = {};
  ::GetTempPathW(MAX_PATH, temp);
  wchar_t file[MAX_PATH] = {};
  ::GetTempFileNameW(temp, L"hng", 0, file);
  SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
  HANDLE out = ::CreateFileW(file, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, CREATE_ALWAYS, 0, nullptr);
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = out;
  startup.hStdError = out;
  PROCESS_INFORMATION process{};
  std::wstring line = L"\"" + exe.wstring() + L"\" " + tail;
  const bool started = ::CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                                        &startup, &process);
  const DWORD error = ::GetLastError();
  ::CloseHandle(out);
  std::printf("---- %ls %ls\n", exe.filename().c_str(), tail.c_str());
  if (!started) {
    std::printf("not started: error %lu\n", error);
  } else {
    if (::WaitForSingleObject(process.hProcess, bound_ms) != WAIT_OBJECT_0) {
      std::printf("(did not end within %lu ms: ended)\n", bound_ms);
      ::TerminateProcess(process.hProcess, 1);
      ::WaitForSingleObject(process.hProcess, 10000);
    }
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
    const std::string text = test::ReadFileBytes(file);
    std::fwrite(text.data(), 1, text.size(), stdout);
  }
  std::fflush(stdout);
  ::DeleteFileW(file);
}

// Every process of the prefix but this test, Wine's own services and the desktop's process: a
// hung installer and its children.
void EndLeftovers() {
  // start.exe or the runner's exit_reporter.exe may be this test's own starter: ending it would
  // end the test's run for the runner. The desktop's process is kept: Wine's COM service keeps
  // an ended desktop's shell windows registered, and every later start through the desktop
  // shell in this prefix then fails (0x800706BA) until the prefix's server restarts.
  static const wchar_t* const kKept[] = {L"services.exe", L"winedevice.exe", L"plugplay.exe", L"svchost.exe",
                                         L"rpcss.exe", L"start.exe", L"conhost.exe", L"winedbg.exe",
                                         L"exit_reporter.exe", L"explorer.exe"};
  HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof(entry);
  for (BOOL more = ::Process32FirstW(snapshot, &entry); more; more = ::Process32NextW(snapshot, &entry)) {
    if (entry.th32ProcessID == ::GetCurrentProcessId()) continue;
    if (std::any_of(std::begin(kKept), std::end(kKept), [&](const wchar_t* name) { return _wcsicmp(name, entry.szExeFile) == 0; })) continue;
    if (HANDLE process = ::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, entry.th32ProcessID)) {
      std::printf("ending leftover %ls (%lu)\n", entry.szExeFile, entry.th32ProcessID);
      ::TerminateProcess(process, 1);
      ::WaitForSingleObject(process, 10000);
      ::CloseHandle(process);
    }
  }
  ::CloseHandle(snapshot);
  std::fflush(stdout);
}

// A run past its time-out: whether the desktop answers, every thread's stack of every process
// of the prefix (the installer's and the desktop's among them), then the leftovers end so the
// next run does not inherit the hang.
void ReportHang(HANDLE installer) {
  std::printf("installer %lu did not end within its time-out: what the prefix was doing\n", ::GetProcessId(installer));
  PrintRun(ToolsDir() / L"desktop_probe.exe", L"ping 2000", 30000);
  // winedbg is disabled for this process and its children (their loader reads the host's
  // environment): the runner (tools/wine/run-test.sh) runs it on request from the host.
  const fs::path request = L"C:\\corvane-hang-request";
  const fs::path stacks = L"C:\\corvane-hang-stacks";
  std::error_code ec;
  fs::remove(stacks, ec);
  test::WriteFileBytes(request, "bt all\n");
  std::printf("---- winedbg --command \"bt all\" (through the runner)\n");
  bool answered = false;
  for (int i = 0; i < 1800 && !(answered = fs::exists(stacks, ec)); ++i) ::Sleep(100);
  if (answered) {
    const std::string text = test::ReadFileBytes(stacks);
    std::fwrite(text.data(), 1, text.size(), stdout);
  } else {
    std::printf("no stacks: the runner did not answer within 180 s\n");
  }
  fs::remove(request, ec);
  std::fflush(stdout);
  ::TerminateProcess(installer, 1);
  ::WaitForSingleObject(installer, 30000);
  EndLeftovers();
}

class InstallerEndToEnd : public ::testing::Test {
 public:
  void SetUp() override {
    if (GatewayPort() == 0) GTEST_SKIP() << "the build's test gateway is not a loopback port: " << CORVANE_TEST_GATEWAY_URL;
    ResetMachine();
    manifest_ = json::parse(ReadText(Site() / L"components.json"));
    server_ = std::make_unique<test::LoopbackServer>(test::LoopbackServer::Transport::kHttps, GatewayPort());
    for (auto& component : manifest_["components"]) {
      const std::string name = component["name"];
      component["url"] = server_->url("/files/" + name + ".7z");
      server_->ServeFile("/files/" + name + ".7z", Site() / L"files" / (name + ".7z"));
    }
    server_->Handle("POST", "/v3/pccvn_get_install_source", [](const test::HttpRequest&) {
      return test::HttpReply{200, json{{"source", ""}}.dump(), "application/json", {}};
    });
    server_->Handle("POST", "/v3/pccvn_client_update", [this](const test::HttpRequest&) {
      return test::HttpReply{200, json{{"code", 0}, {"msg", "SUCCESS"}, {"data", manifest_}}.dump(), "application/json", {}};
    });
    server_->Handle("POST", "/pc_cvn/pccvn_get_downloader_policy", [this](const test::HttpRequest&) {
      return test::HttpReply{200, json{{"msg", "SUCCESS"}, {"data", policy_}}.dump(), "application/json", {}};
    });
  }

  void TearDown() override {
    if (server_) server_->Stop();
  }

  // A tree an earlier run left must go: an archive left in it would be taken as downloaded and
  // the next test would run another install than it means to. A program that test started late
  // (a store its hand-over launched) can still hold a file there: the leftovers then end.
  static void RemoveTree(const fs::path& tree) {
    std::error_code ec;
    for (int attempt = 0; attempt < 60; ++attempt) {
      fs::remove_all(tree, ec);
      std::error_code probe;
      if (!fs::exists(tree, probe) && !probe) return;
      if (attempt == 0) {
        std::printf("%ls not removed (%s): ending leftovers\n", tree.c_str(), ec.message().c_str());
        EndLeftovers();
      }
      ::Sleep(500);
    }
    ADD_FAILURE() << "the machine is not reset: " << tree << " stays after 30 s: " << ec.message();
  }

  static void ResetMachine() {
    // A store that an earlier test's hand-over started may still be writing its start record;
    // it ends before the machine is reset, so that its record never counts for the next test.
    for (const base::ScopedHandle& store : OpenProcessesByName(L"CorvaneStore.exe")) {
      if (::WaitForSingleObject(store.get(), 10000) != WAIT_OBJECT_0) {
        ::TerminateProcess(store.get(), 1);
        ::WaitForSingleObject(store.get(), 10000);
      }
    }
    DeleteTree(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Pelkrow");
    DeleteTree(HKEY_CURRENT_USER, L"Software\\Pelkrow");
    for (const auto& name : ProductUninstallEntries()) DeleteTree(HKEY_LOCAL_MACHINE, std::wstring(kUninstallRoot) + L"\\" + name);
    std::error_code ec;
    for (const fs::path& tree : {fs::path(L"C:\\e2e"), fs::path(L"C:\\Program Files\\Pelkrow"), TempProductDir()}) {
      RemoveTree(tree);
    }
    fs::remove(kSetupRuns, ec);
    fs::remove(kStoreRuns, ec);
    wchar_t appdata[MAX_PATH] = {};
    if (::GetEnvironmentVariableW(L"APPDATA", appdata, MAX_PATH)) fs::remove_all(fs::path(appdata) / L"Pelkrow", ec);
    RegSetQword(HKEY_LOCAL_MACHINE, kProductKey, L"api_debug_mode", 1);
    RegSetString(HKEY_LOCAL_MACHINE, kProductKey, L"HttpsCaBundle", test::TestCaBundlePath().wstring());
  }

  HANDLE Start(const std::wstring& options) {
    const std::wstring tail = L"--install-directory \"" + kInstallDir.wstring() + L"\" --disable-self-update " +
                              (self_update_ ? L"0 " : L"1 ") + options;
    return test::StartHelper(Installer(), tail);
  }

  RunResult Run(const std::wstring& options, DWORD timeout_ms = 180000) {
    HANDLE process = Start(options);
    EXPECT_NE(process, nullptr);
    RunResult result;
    if (!process) return result;
    result.finished = ::WaitForSingleObject(process, timeout_ms) == WAIT_OBJECT_0;
    if (!result.finished) ReportHang(process);
    ::GetExitCodeProcess(process, &result.exit_code);
    ::CloseHandle(process);
    return result;
  }

  size_t SetupRuns() const { return test::ReadRecords(kSetupRuns).size(); }

  json& MainComponent() {
    for (auto& component : manifest_["components"]) {
      if (component["type"] == 1) return component;
    }
    throw std::runtime_error("no main component in the demo site");
  }

  json manifest_;
  json policy_ = {{"need_update", 0}, {"policy_id", 0}, {"supply_id", 0}, {"download_url", ""}, {"md5", ""}};
  bool self_update_ = false;
  std::unique_ptr<test::LoopbackServer> server_;
};

// A clean silent install: both archives fetched and unpacked (the image is kept with
// engine-type 1), each set-up program run once,
// the registry values, the uninstall entry and the log's completion written, exit code 0.
TEST_F(InstallerEndToEnd, CleanSilentInstall) {
  const RunResult run = Run(L"--mode 2 --engine-type 1");
  ASSERT_TRUE(run.finished) << LastRunLog();
  EXPECT_EQ(run.exit_code, 0u) << LastRunLog();
  EXPECT_EQ(SetupRuns(), 2u);
  EXPECT_FALSE(ProductUninstallEntries().empty());
  EXPECT_NE(RegGetString(HKEY_LOCAL_MACHINE, kProductKey, L"ChannelId", L"x"), L"");
  const std::string log = LastRunLog();
  EXPECT_NE(log.find("Installed with silent mode"), std::string::npos);
  EXPECT_NE(log.find("not install cvn"), std::string::npos);
  EXPECT_NE(log.find("NotifyComplete"), std::string::npos);
  EXPECT_NE(log.find("install_task exit, success"), std::string::npos);
  EXPECT_NE(log.find("start-up firewall rule: "), std::string::npos) << log;
  EXPECT_EQ(log.find("firewall rule not added by this run"), std::string::npos);
  // The process's first open of the Root store came before any other thread, with its time.
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(start-up root store: \d+ ms, before any other thread\n)"))) << log;
  // The run is framed: a rule and "log start" first, "log end" and the rule last.
  const std::string whole = ReadText(TempProductDir() / L"corvane_install.log");
  const std::string stamp = R"(\[\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[\d+\.\d+\] )";
  EXPECT_TRUE(std::regex_search(whole.substr(0, 120), std::regex("^\n\n={65}\n" + stamp + "log start\n"))) << whole.substr(0, 120);
  EXPECT_TRUE(std::regex_search(whole.substr(whole.size() - 120), std::regex(stamp + "log end\n={65}\n$")))
      << whole.substr(whole.size() - 120);
  EXPECT_NE(log.find("[Initialize]: [cmd]: "), std::string::npos);
}

// Every failure has its own exit code: no list, no archive after the fallback, a failing main
// set-up program, a main archive that is not what the list says.
TEST_F(InstallerEndToEnd, FailuresEndWithTheirCodes) {
  struct Case {
    const char* name;
    std::function<void(InstallerEndToEnd&)> arrange;
    DWORD exit_code;
  };
  const Case cases[] = {
      {"empty component list", [](InstallerEndToEnd& t) { t.manifest_["components"] = json::array(); }, 1},
      {"archive missing on both transports",
       [](InstallerEndToEnd& t) { t.server_->SetFaults("/files/CorvaneStore.7z", test::HttpFaults{.statuses = std::vector<int>(100000, 404)}); },
       2},
      {"main set-up program fails",
       [](InstallerEndToEnd& t) {
         const fs::path failing = Site() / L"variants" / L"CorvaneStore-setup-fails.7z";
         t.server_->ServeFile("/files/CorvaneStore.7z", failing);
         t.MainComponent()["md5"] = GetFileMd5(failing.wstring());
         t.MainComponent()["size"] = fs::file_size(failing);
       },
       3},
      {"main archive md5 mismatch", [](InstallerEndToEnd& t) { t.MainComponent()["md5"] = std::string(32, '0'); }, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetMachine();
    manifest_ = json::parse(ReadText(Site() / L"components.json"));
    for (auto& component : manifest_["components"]) component["url"] = server_->url("/files/" + component["name"].get<std::string>() + ".7z");
    server_->ClearFaults("/files/CorvaneStore.7z");
    server_->ServeFile("/files/CorvaneStore.7z", Site() / L"files" / L"CorvaneStore.7z");
    c.arrange(*this);
    const RunResult run = Run(L"--mode 2");
    // The whole file's end: another process's lines after the run's own would show here.
    const std::string whole = ReadText(TempProductDir() / L"corvane_install.log");
    const std::string tail = whole.substr(whole.size() > 6000 ? whole.size() - 6000 : 0);
    const std::string run_log = LastRunPart(whole);
    ASSERT_TRUE(run.finished) << tail;
    EXPECT_EQ(run.exit_code, c.exit_code) << run_log;
    EXPECT_NE(run_log.find("log end"), std::string::npos) << tail;
  }
}

// A second installer while the first holds the instance mutex: refused with 0, asks the
// gateway nothing.
TEST_F(InstallerEndToEnd, SecondInstanceIsRefused) {
  test::NamedEvent ready, release;
  const InstallerMutexName name = GetInstallerMutexName(kResourceChannel, 0, true);
  test::ScratchDir scratch;
  const fs::path record = scratch / L"holder.jsonl";
  HANDLE holder = test::StartHelper(test::HelperExe(), L"--helper-acquire=" + Utf8ToWide(name.name) +
                                                           (name.global ? L" --helper-global" : L"") +
                                                           L" --helper-record=\"" + record.wstring() + L"\"" +
                                                           L" --helper-ready=" + ready.name() +
                                                           L" --helper-wait=" + release.name());
  ASSERT_NE(holder, nullptr);
  // The holder tells once it has taken the mutex (the bound only keeps a lost helper from hanging the run).
  const bool holding = ready.Wait(60000);
  const auto records = test::ReadRecords(record);
  const RunResult run = holding ? Run(L"--mode 2") : RunResult{};
  release.Set();
  test::WaitAndClose(holder);
  ASSERT_TRUE(holding);
  ASSERT_EQ(records.size(), 1u);
  ASSERT_FALSE(records[0].value("held_elsewhere", true)) << "the holder found the mutex taken";
  ASSERT_TRUE(run.finished) << LastRunLog();
  EXPECT_EQ(run.exit_code, 0u);
  EXPECT_TRUE(server_->requests("/v3/pccvn_client_update").empty());
  EXPECT_EQ(SetupRuns(), 0u);
  EXPECT_NE(LastRunLog().find("another installer is running"), std::string::npos) << LastRunLog();
  // The rule belongs to the installer that runs: the refused one neither points it at itself
  // nor removes it.
  EXPECT_EQ(LastRunLog().find("start-up firewall rule: "), std::string::npos) << LastRunLog();
  EXPECT_NE(LastRunLog().find("firewall rule not added by this run: left as found"), std::string::npos);
}

// With the store complete no engine runs: nothing is requested or set up, exit code 0.
TEST_F(InstallerEndToEnd, StoreAlreadyInstalledRunsNoEngine) {
  ASSERT_EQ(Run(L"--mode 2").exit_code, 0u) << LastRunLog();
  // What the store's own set-up would leave: the store, the engine and the UI library in the
  // versioned folder, and the store's version.
  MultiInst product;
  product.Init(L"Corvane");
  const std::wstring version = product.GetMainVersion();
  ASSERT_NE(version, L"1.0.0.0");
  RegSetString(HKEY_LOCAL_MACHINE, product.GetRegKey(1), L"Version", version);
  const fs::path dir = product.GetComponentVersionDir(1, true);
  for (const wchar_t* file : {L"CorvaneStore.exe", L"Corvane.exe", L"store_ui_dll.dll"}) test::WriteFileBytes(dir / file, "MZ");
  server_->ClearRequests();
  const size_t runs = SetupRuns();
  const RunResult run = Run(L"--mode 2");
  ASSERT_TRUE(run.finished) << LastRunLog();
  EXPECT_EQ(run.exit_code, 0u);
  EXPECT_EQ(SetupRuns(), runs);
  EXPECT_TRUE(server_->requests("/v3/pccvn_client_update").empty());
  EXPECT_NE(LastRunLog().find("already install fully cvn. no actual install"), std::string::npos) << LastRunLog();
}

// Something outside the installer holds what its start-up waits for: a stuck process with one
// of the channel's locks, or a desktop whose window thread does not run. Start-up goes on (the
// receive joins later on its own thread) or ends with its code, within its bounds, and the log
// names what it waited for. The holders let go only after the run (at the latest after their
// own bound), so a start-up that waits for them runs into the run's time-out instead.
TEST_F(InstallerEndToEnd, StartUpDoesNotWaitForeverOnWhatOthersHold) {
  struct Case {
    const char* name;
    std::function<HANDLE(const std::string& held, const std::string& release)> hold;
    DWORD exit_code;
    const char* log_line;
  };
  const auto lock_holder = [](const char* mutex) {
    return [mutex](const std::string& held, const std::string& release) {
      return test::StartHelper(ipc_test::PeerExe(), L"unused local \"lock-and-hold:" + Utf8ToWide(mutex) + L":" +
                                                        Utf8ToWide(release) + L":" + Utf8ToWide(held) + L":170000\"");
    };
  };
  const Case cases[] = {
      {"the channel's waiter lock", lock_holder("_waiter_lock___CC_CONN__Installer"), 0,
       "ipc: lock _waiter_lock___CC_CONN__Installer not taken"},
      {"the channel's condition lock", lock_holder("Global\\_cond_lock__waiter_cond___CC_CONN__Installer"), 0,
       "ipc: lock Global\\_cond_lock__waiter_cond___CC_CONN__Installer not taken"},
      {"the desktop's window thread",
       [](const std::string& held, const std::string& release) {
         return test::StartHelper(ToolsDir() / L"desktop_probe.exe",
                                  L"hold " + Utf8ToWide(release) + L" " + Utf8ToWide(held) + L" 170000");
       },
       108, "desktop: GetDesktopWindow did not return within"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetMachine();
    const std::string tag = ipc_test::UniqueName("hold");
    ipc_test::NamedEvent held(tag + "_held"), release(tag + "_release");
    HANDLE holder = c.hold(held.name(), release.name());
    ASSERT_NE(holder, nullptr);
    struct Release {
      ipc_test::NamedEvent& event;
      HANDLE holder;
      ~Release() {
        event.Set();
        test::WaitAndClose(holder);
      }
    } let_go{release, holder};
    ASSERT_TRUE(held.WaitFor());
    const RunResult run = Run(L"--mode 2", 120000);
    ASSERT_TRUE(run.finished) << LastRunLog();
    EXPECT_EQ(run.exit_code, c.exit_code) << LastRunLog();
    const std::string log = LastRunLog();
    EXPECT_NE(log.find(c.log_line), std::string::npos) << log;
    EXPECT_NE(log.find("log end"), std::string::npos) << log;
    if (c.exit_code == 0) {
      EXPECT_NE(log.find("install_task exit, success"), std::string::npos) << log;
    } else {
      // No installer runs on: a run without a desktop leaves no firewall rule behind.
      EXPECT_EQ(log.find("start-up firewall rule: "), std::string::npos) << log;
      EXPECT_NE(log.find("firewall rule not added by this run: left as found"), std::string::npos) << log;
    }
  }
}

// A windowed install with the store to be pulled up: the stand-in set-up puts the store where the
// real one does, and the window starts it with the app's URL before the run ends with 0.
TEST_F(InstallerEndToEnd, WindowedInstallPullsUpTheStore) {
  const RunResult run = Run(L"--mode 1 --window-left 0 --window-top 0 --pullup-type 1");
  ASSERT_TRUE(run.finished) << LastRunLog();
  EXPECT_EQ(run.exit_code, 0u) << LastRunLog();
  MultiInst product;
  product.Init(L"Corvane");
  EXPECT_TRUE(fs::exists(fs::path(product.GetComponentVersionDir(1, false)) / L"CorvaneStore.exe"));
  const auto starts = test::ReadRecords(kStoreRuns);
  ASSERT_EQ(starts.size(), 1u) << LastRunLog();
  const std::string line = starts[0]["command_line"];
  EXPECT_NE(line.find("--pseudo-protocol \"corvane://app/callAppAutoAdaptiveEnv?"), std::string::npos) << line;
  EXPECT_EQ(LastRunLog().find("Fail to launch market!!"), std::string::npos) << LastRunLog();
}

// Libraries planted beside the downloaded installer are never mapped: one under the name of a
// library loaded by name after start-up ("uxtheme.dll", which Wine's window code loads), since
// start-up limits the library search to System32 before anything else; and ones under the
// names of system libraries the installer uses that are not KnownDLLs, which Wine's loader,
// like that of Windows 7, would take from the program's folder for a static import. Wine would
// take its own copies whatever the folders, so this program's copy is told to prefer one found
// on the search path, as Windows does (Wine's per-program overrides, removed at the end; the
// system libraries fall back to Wine's own, which the installer calls). Not "version.dll":
// Wine's own libraries import it, and Wine then looks for it in the program's folder too.
TEST_F(InstallerEndToEnd, LibraryBesideTheInstallerIsNotLoaded) {
  test::ScratchDir downloads(L"dl");
  const fs::path installer = downloads / L"CorvaneInstallerPlanted.exe";
  fs::copy_file(Installer(), installer);
  const fs::path probe = (Here() / CORVANE_TOOLS_REL / L"planted_probe.dll").lexically_normal();
  fs::copy_file(probe, downloads / L"uxtheme.dll");
  const wchar_t* const delay_loaded[] = {L"wevtapi", L"wlanapi", L"netapi32", L"bcrypt",
                                         L"crypt32", L"winhttp", L"msimg32"};
  for (const wchar_t* name : delay_loaded) fs::copy_file(probe, downloads / (std::wstring(name) + L".dll"));
  const fs::path record = downloads / L"loaded.txt";
  ASSERT_TRUE(::SetEnvironmentVariableW(L"CORVANE_PLANTED_RECORD", record.c_str()));
  {
    // The probe tells when it is mapped (so an empty record below means "not loaded").
    HMODULE mapped = ::LoadLibraryExW(probe.c_str(), nullptr, 0);
    ASSERT_NE(mapped, nullptr) << ::GetLastError();
    ::FreeLibrary(mapped);
    ASSERT_NE(ReadText(record).find("planted_probe.dll"), std::string::npos);
    fs::remove(record);
  }
  const std::wstring overrides = L"Software\\Wine\\AppDefaults\\CorvaneInstallerPlanted.exe";
  ASSERT_TRUE(RegSetString(HKEY_CURRENT_USER, overrides + L"\\DllOverrides", L"uxtheme", L"native"));
  for (const wchar_t* name : delay_loaded) {
    ASSERT_TRUE(RegSetString(HKEY_CURRENT_USER, overrides + L"\\DllOverrides", name, L"native,builtin"));
  }
  const std::wstring tail = L"--install-directory \"" + kInstallDir.wstring() + L"\" --disable-self-update 1 --mode 2";
  HANDLE process = test::StartHelper(installer, tail);
  bool finished = false;
  DWORD exit_code = 1;
  if (process) {
    finished = ::WaitForSingleObject(process, 180000) == WAIT_OBJECT_0;
    if (!finished) ReportHang(process);
    ::GetExitCodeProcess(process, &exit_code);
    ::CloseHandle(process);
  }
  DeleteTree(HKEY_CURRENT_USER, overrides);
  ::SetEnvironmentVariableW(L"CORVANE_PLANTED_RECORD", nullptr);
  ASSERT_NE(process, nullptr);
  ASSERT_TRUE(finished) << LastRunLog();
  EXPECT_EQ(exit_code, 0u) << LastRunLog();
  EXPECT_FALSE(fs::exists(record)) << ReadText(record);
}

// A newer installer on offer: fetched, checked against the policy's md5, started with the
// parent's window and options; its message 1044 ends the parent with 106 and nothing installed.
TEST_F(InstallerEndToEnd, SelfUpdateHandsOverToTheChild) {
  const fs::path child = Site() / L"variants" / L"CorvaneInstaller.exe";
  const std::string md5 = GetFileMd5(child.wstring());
  server_->ServeFile("/files/CorvaneInstaller.exe", child);
  policy_ = {{"need_update", true}, {"policy_id", 1}, {"supply_id", 2}, {"download_url", server_->url("/files/CorvaneInstaller.exe")}, {"md5", md5}};
  self_update_ = true;
  // The stand-in reads its options from a file the environment names (the installer empties
  // the child's folder of everything but the child): post 1044 to the parent, record. An elevated
  // installer gives its child only the machine's names (and the user's own), so the name is the
  // machine's here.
  test::ScratchDir scratch;
  const fs::path record = scratch / L"child.jsonl";
  const fs::path options = scratch / L"child.helper";
  std::ofstream(options) << "--helper-post-parent=1044\n--helper-record=" << record.string() << "\n";
  const std::wstring machine_environment = L"SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment";
  ASSERT_TRUE(RegSetString(HKEY_LOCAL_MACHINE, machine_environment, L"CORVANE_HELPER_SIDECAR", options.wstring()));
  struct Unset {
    const std::wstring& key;
    ~Unset() { ::RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, key.c_str(), L"CORVANE_HELPER_SIDECAR"); }
  } unset{machine_environment};

  const RunResult run = Run(L"--mode 1 --window-left 0 --window-top 0");
  ASSERT_TRUE(run.finished) << LastRunLog();
  EXPECT_EQ(run.exit_code, 106u) << LastRunLog();
  EXPECT_EQ(SetupRuns(), 0u);
  const auto records = test::ReadRecords(record);
  ASSERT_EQ(records.size(), 1u) << LastRunLog();
  const std::string line = records[0]["command_line"];
  EXPECT_NE(line.find("--disable-self-update \"1\""), std::string::npos) << line;
  EXPECT_NE(line.find("--parent-installer-window-handle"), std::string::npos) << line;
  EXPECT_NE(line.find("--window-left \"0\""), std::string::npos) << line;
  EXPECT_NE(line.find("--mode \"1\""), std::string::npos) << line;
  EXPECT_NE(LastRunLog().find("recieve child installer msg"), std::string::npos) << LastRunLog();
}

// A run killed in the middle of the main archive's download, then run again: the second run
// finishes, and what it installs passed the md5 check (a partial file is never taken whole).
TEST_F(InstallerEndToEnd, KilledMidDownloadThenRunAgain) {
  server_->SetFaults("/files/CorvaneStore.7z", test::HttpFaults{.stall = test::Stall{.after_bytes = 1u << 20}});
  HANDLE first = Start(L"--mode 2");
  ASSERT_NE(first, nullptr);
  // Killed once each of its connections is held (the download's slices each hold at 1 MB), so
  // the reset below reaches all of them.
  ASSERT_TRUE(server_->WaitForEveryConnectionHeld(std::chrono::seconds(120))) << LastRunLog();
  ::TerminateProcess(first, 9);
  ::WaitForSingleObject(first, 30000);
  ::CloseHandle(first);
  server_->ClearFaults("/files/CorvaneStore.7z");
  // Reset, not released, as a gateway drops a client that has gone: Wine's server can keep the
  // killed run's sockets open with no process to own them, and polls one without end once data
  // waits in it, a core taken from every test after this one. Windows closes a killed process's
  // sockets itself.
  server_->ResetStalls();
  ASSERT_TRUE(server_->WaitForOpenClientEnds(0)) << "the killed run's connection is still open";
  // A killed run leaves its guards behind only as long as its process lived.
  const RunResult run = Run(L"--mode 2");
  ASSERT_TRUE(run.finished) << LastRunLog();
  EXPECT_EQ(run.exit_code, 0u) << LastRunLog();
  EXPECT_EQ(SetupRuns(), 1u);  // the main component only: the image needs engine-type 1
}

// A windowed install that names an app completes and hands the app over IPC to the store that
// runs (the peer program under the store's name); the run ends once the store has gone.
TEST_F(InstallerEndToEnd, WindowedInstallHandsTheAppToTheStore) {
  test::ScratchDir scratch;
  const fs::path store = scratch / L"CorvaneStore.exe";
  fs::copy_file(ipc_test::PeerExe(), store);
  const fs::path record = scratch / L"store.jsonl";
  ipc_test::NamedEvent ready(ipc_test::UniqueName("e2estore") + "_ready");
  ipc_test::Peer peer(store, {"endpoint", "as:AppStore", "ns:both", "record:" + WideToUtf8(record.wstring()),
                              "handle:10003", "start", "signal:" + ready.name(), "wait-handled:1:170000"});
  ASSERT_TRUE(ready.WaitFor());

  const RunResult run = Run(L"--mode 1 --window-left 0 --window-top 0 --app-id com.demo.app --app-install-mode 1");
  ASSERT_TRUE(run.finished) << LastRunLog();
  EXPECT_EQ(run.exit_code, 0u) << LastRunLog();
  EXPECT_EQ(peer.Wait(), 0) << peer.output() << LastRunLog();
  EXPECT_EQ(SetupRuns(), 1u);

  std::string url;
  for (const auto& line : test::ReadRecords(record)) {
    if (line.contains("packet") && line["packet"]["msg_id"] == 10003) url = line["packet"]["data"]["content"];
  }
  EXPECT_EQ(url.rfind("corvane://app/installAndNoticeDownloader?cvn_downloader_channel_id=", 0), 0u) << url;
  EXPECT_NE(url.find("&pkgname=com.demo.app&"), std::string::npos) << url;
  EXPECT_NE(LastRunLog().find("install complete"), std::string::npos) << LastRunLog();
}

}  // namespace

namespace {

// The visible top-level windows of a process.
std::vector<HWND> VisibleWindowsOf(DWORD pid) {
  struct Found {
    DWORD pid;
    std::vector<HWND> windows;
  } found{pid, {}};
  ::EnumWindows(
      [](HWND hwnd, LPARAM param) -> BOOL {
        auto* f = reinterpret_cast<Found*>(param);
        DWORD owner = 0;
        ::GetWindowThreadProcessId(hwnd, &owner);
        if (owner == f->pid && ::IsWindowVisible(hwnd)) f->windows.push_back(hwnd);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&found));
  return found.windows;
}

}  // namespace

// Quitting during a download as a user does (close, then 退出 in the box): the engine stops and
// its thread is joined, every shutdown step runs and the process ends by itself.
TEST_F(InstallerEndToEnd, QuitDuringADownloadEndsTheRun) {
  server_->SetFaults("/files/CorvaneStore.7z", test::HttpFaults{.stall = test::Stall{.after_bytes = 1u << 20}});
  HANDLE process = Start(L"--mode 1 --window-left 0 --window-top 0");
  ASSERT_NE(process, nullptr);
  const DWORD pid = ::GetProcessId(process);
  ASSERT_TRUE(server_->WaitForStalled(1, std::chrono::seconds(120))) << LastRunLog();
  std::vector<HWND> windows = VisibleWindowsOf(pid);
  ASSERT_EQ(windows.size(), 1u);
  const HWND main = windows[0];
  ::PostMessageW(main, WM_CLOSE, 0, 0);
  // The box's confirm button, as its skin lays it out (client coordinates); the click is
  // repeated until the run ends, in case the box was not laid out yet when it came.
  const LPARAM confirm = MAKELPARAM(262, 166);
  bool ended = false;
  for (int round = 0; round < 600 && !ended; ++round) {
    for (HWND box : VisibleWindowsOf(pid)) {
      if (box == main) continue;
      ::PostMessageW(box, WM_MOUSEMOVE, 0, confirm);
      ::PostMessageW(box, WM_LBUTTONDOWN, MK_LBUTTON, confirm);
      ::PostMessageW(box, WM_LBUTTONUP, 0, confirm);
    }
    ended = ::WaitForSingleObject(process, 100) == WAIT_OBJECT_0;
  }
  if (!ended) ::TerminateProcess(process, 1);
  ::CloseHandle(process);
  server_->ReleaseStalls();
  ASSERT_TRUE(ended) << LastRunLog();
  const std::string log = LastRunLog();
  EXPECT_NE(log.find("install_task exit, success"), std::string::npos) << log;
  EXPECT_EQ(log.find("install_task exit stuck"), std::string::npos) << log;
  for (const char* step : {"shutdown ipc", "shutdown install source", "shutdown com and firewall", "shutdown telemetry"}) {
    EXPECT_NE(log.find(step), std::string::npos) << step;
  }
  EXPECT_NE(log.find("log end"), std::string::npos);
}
