// VT probe through the kernel driver: service handling on every path, the answer words, and
// one real run through the test driver in Wine's driver host.
#include "probe/vt_driver_probe.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/process.h"
#include "recording_folders.h"
#include "scratch.h"

namespace {

SC_HANDLE FakeHandle(uintptr_t n) { return reinterpret_cast<SC_HANDLE>(n); }

class FakeVtPlatform : public VtServicePlatform {
 public:
  bool file_exists = true;
  bool manager_ok = true;
  DWORD create_error = 0;
  bool open_existing_ok = true;
  DWORD start_error = 0;
  bool device_ok = true;
  uint32_t answer = kVtAnswerOn;
  std::vector<std::string> calls;
  std::wstring created_path;
  uint32_t request_seen = 0;
  int privilege_level = 0;
  int open_handles = 0;  // manager, service and device handles not closed yet

  std::function<void()> on_start;  // runs inside StartDriverService

  bool IsRegularFile(const std::wstring&) override { return file_exists; }
  void SetDebugPrivilege(bool enable) override {
    privilege_level += enable ? 1 : -1;
    calls.push_back(enable ? "privilege+" : "privilege-");
  }
  bool StopAndDeleteService() override {
    calls.push_back("remove");
    return true;
  }
  SC_HANDLE OpenManager() override {
    calls.push_back("manager");
    return Opened(manager_ok ? FakeHandle(1) : nullptr);
  }
  SC_HANDLE CreateDriverService(SC_HANDLE, const std::wstring& path, DWORD* error) override {
    calls.push_back("create");
    created_path = path;
    *error = create_error;
    return Opened(create_error ? nullptr : FakeHandle(2));
  }
  SC_HANDLE OpenDriverService(SC_HANDLE) override {
    calls.push_back("open-service");
    return Opened(open_existing_ok ? FakeHandle(3) : nullptr);
  }
  SC_HANDLE Opened(SC_HANDLE handle) {
    if (handle) ++open_handles;
    return handle;
  }
  bool StartDriverService(SC_HANDLE, DWORD* error) override {
    calls.push_back("start");
    if (on_start) on_start();
    *error = start_error;
    return start_error == 0;
  }
  void CloseService(SC_HANDLE handle) override {
    calls.push_back("close");
    --open_handles;
    EXPECT_NE(handle, nullptr);
  }
  HANDLE OpenDevice() override {
    calls.push_back("device");
    if (device_ok) ++open_handles;
    return device_ok ? reinterpret_cast<HANDLE>(4) : INVALID_HANDLE_VALUE;
  }
  void Control(HANDLE, uint32_t request, uint32_t* out) override {
    calls.push_back("control");
    request_seen = request;
    *out = answer;
  }
  void CloseDevice(HANDLE) override {
    calls.push_back("close-device");
    --open_handles;
  }

  int Count(const std::string& what) const {
    int n = 0;
    for (const auto& c : calls) n += c == what;
    return n;
  }
};

struct ProbeRun {
  int32_t state;
  std::vector<int32_t> saved;
};

// An engine folder that is there (the driver file in it is the fake platform's): the probe
// registers a driver only from a folder the rule judged and holds down to the folder itself.
const std::wstring& EngineDir() {
  static const test::ScratchDir engine(L"vt-engine");
  return engine.path().native();
}

ProbeRun Probe(FakeVtPlatform& platform, const std::wstring& engine_dir = EngineDir()) {
  VtProbeState state;
  ProbeRun run;
  run.state = QueryVtStateFromDriver(state, platform, engine_dir, [&](int32_t s) { run.saved.push_back(s); });
  return run;
}

TEST(VtDriverProbe, AnswerWordsAndFailuresGiveTheState) {
  struct Case {
    const char* what;
    void (*setup)(FakeVtPlatform&);
    int32_t state;
    bool saved;
  };
  const Case cases[] = {
      {"on", [](FakeVtPlatform&) {}, 1, true},
      {"off", [](FakeVtPlatform& p) { p.answer = kVtAnswerOff; }, 0, true},
      {"both bits", [](FakeVtPlatform& p) { p.answer = 0x3000; }, -1, true},
      {"no manager", [](FakeVtPlatform& p) { p.manager_ok = false; }, -1, false},
      {"create refused", [](FakeVtPlatform& p) { p.create_error = ERROR_ACCESS_DENIED; }, -1, false},
      {"exists, reopened", [](FakeVtPlatform& p) { p.create_error = ERROR_SERVICE_EXISTS; }, 1, true},
      {"pending, reopened", [](FakeVtPlatform& p) { p.create_error = ERROR_IO_PENDING; }, 1, true},
      {"exists, reopen fails",
       [](FakeVtPlatform& p) {
         p.create_error = ERROR_SERVICE_EXISTS;
         p.open_existing_ok = false;
       },
       -1, false},
      {"already running", [](FakeVtPlatform& p) { p.start_error = ERROR_SERVICE_ALREADY_RUNNING; }, 1, true},
      {"start fails", [](FakeVtPlatform& p) { p.start_error = 1114; }, -1, false},
      {"no device", [](FakeVtPlatform& p) { p.device_ok = false; }, -1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeVtPlatform platform;
    c.setup(platform);
    const ProbeRun run = Probe(platform);
    EXPECT_EQ(run.state, c.state);
    EXPECT_EQ(run.saved, c.saved ? std::vector<int32_t>{c.state} : std::vector<int32_t>{});
    EXPECT_EQ(platform.privilege_level, 0);
    EXPECT_EQ(platform.open_handles, 0);
    // A left-over service is removed first; once this probe registered one, it is removed
    // again whichever way the probe ends.
    ASSERT_FALSE(platform.calls.empty());
    EXPECT_EQ(platform.Count("remove"), platform.Count("start") ? 2 : 1);
    if (platform.Count("start")) {
      EXPECT_EQ(platform.calls[platform.calls.size() - 2], "remove");
    }
  }
}

TEST(VtDriverProbe, ASaverThatThrowsStillClosesTheDeviceAndRemovesTheService) {
  FakeVtPlatform platform;
  VtProbeState state;
  EXPECT_THROW(QueryVtStateFromDriver(state, platform, EngineDir(), [](int32_t) { throw std::runtime_error("disk full"); }),
               std::runtime_error);
  EXPECT_EQ(platform.open_handles, 0);
  EXPECT_EQ(platform.Count("close-device"), 1);
  EXPECT_EQ(platform.Count("remove"), 2);
  EXPECT_EQ(platform.privilege_level, 0);
}

TEST(VtDriverProbe, RequestGoesToTheDriverFileInTheEngineFolder) {
  FakeVtPlatform platform;
  Probe(platform, EngineDir() + L"\\");
  EXPECT_EQ(platform.created_path, EngineDir() + L"\\cpuinfo_signed.sys");
  EXPECT_EQ(platform.request_seen, kVtRequestWord);
}

TEST(VtDriverProbe, NoServiceWithoutAnAbsoluteExistingDriverFile) {
  for (const std::wstring dir : {L"", L"Application\\5.0.1", L"\\cpu"}) {
    FakeVtPlatform platform;
    EXPECT_EQ(Probe(platform, dir).state, -1);
    EXPECT_TRUE(platform.calls.empty());
  }
  FakeVtPlatform missing;
  missing.file_exists = false;
  EXPECT_EQ(Probe(missing).state, -1);
  EXPECT_TRUE(missing.calls.empty());
}

// The kernel loads the driver as the service names it: only from an engine folder the folder
// rule trusts for its contents, held until the service has started so that no level is renamed
// and replaced in between. Any other folder: no service at all, no answer.
TEST(VtDriverProbe, DriverOnlyFromAFolderOthersCannotChange) {
  test::ScratchDir engine(L"vt");
  const std::wstring moved = engine.wpath() + L".moved";
  for (const auto& c : test::ContentsFolderCases()) {
    SCOPED_TRACE(c.what);
    test::RecordingFolders folders;
    c.ReportAt(folders, engine.wpath());
    FakeVtPlatform platform;
    bool renamed_while_starting = true;
    platform.on_start = [&] {
      renamed_while_starting = ::MoveFileExW(engine.wpath().c_str(), moved.c_str(), 0) != FALSE;
      if (renamed_while_starting) ::MoveFileExW(moved.c_str(), engine.wpath().c_str(), 0);
    };
    const ProbeRun run = Probe(platform, engine.wpath());
    EXPECT_EQ(run.state, c.trusted ? 1 : -1);
    EXPECT_EQ(platform.Count("create"), c.trusted ? 1 : 0);
    EXPECT_EQ(platform.Count("start"), c.trusted ? 1 : 0);
    if (c.trusted) {
      EXPECT_FALSE(renamed_while_starting) << "the engine folder was not held while the service started";
    } else {
      EXPECT_TRUE(platform.calls.empty());
      EXPECT_TRUE(run.saved.empty());
    }
  }
  // Let go once the probe has ended.
  ASSERT_TRUE(::MoveFileExW(engine.wpath().c_str(), moved.c_str(), 0));
  ASSERT_TRUE(::MoveFileExW(moved.c_str(), engine.wpath().c_str(), 0));
}

// A driver file seen in an engine folder that is gone when the folder rule walks to it: the walk
// judged nothing where the service would name the driver (the folder may be back by then). No
// service.
TEST(VtDriverProbe, NoServiceFromAnEngineFolderGoneWhenWalked) {
  test::ScratchDir scratch(L"vt-gone");
  const std::wstring engine = (scratch / L"engine").wstring();
  std::filesystem::create_directories(engine);
  test::RecordingFolders folders;
  test::FolderGoneWhileWalked gone(engine);
  FakeVtPlatform platform;
  EXPECT_EQ(Probe(platform, engine).state, -1);
  EXPECT_TRUE(gone.moved());
  EXPECT_EQ(platform.Count("create"), 0);
  EXPECT_EQ(platform.Count("start"), 0);
}

TEST(VtDriverProbe, AskedOncePerProcess) {
  FakeVtPlatform platform;
  VtProbeState state;
  EXPECT_EQ(QueryVtStateFromDriver(state, platform, EngineDir(), nullptr), 1);
  const size_t calls = platform.calls.size();
  platform.answer = kVtAnswerOff;
  EXPECT_EQ(QueryVtStateFromDriver(state, platform, EngineDir(), nullptr), 1);
  EXPECT_EQ(platform.calls.size(), calls);
}

bool ServiceExists() {
  SC_HANDLE manager = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (!manager) return false;
  SC_HANDLE service = ::OpenServiceW(manager, kVtServiceName, SERVICE_QUERY_STATUS);
  if (service) ::CloseServiceHandle(service);
  ::CloseServiceHandle(manager);
  return service != nullptr;
}

TEST(VtDriverProbe, RealDriverAnswersThroughTheServiceManager) {
  test::ScratchDir engine(L"vt");
  const std::filesystem::path driver =
      std::filesystem::path(GetCurrentModuleDir()) / CORVANE_TOOLS_REL / L"cpuinfo_signed.sys";
  ASSERT_TRUE(std::filesystem::exists(driver)) << driver;
  std::filesystem::copy_file(driver, engine / L"cpuinfo_signed.sys");
  VtProbeState state;
  std::vector<int32_t> saved;
  const int32_t result =
      QueryVtStateFromDriver(state, RealVtServicePlatform(), engine.wpath(), [&](int32_t s) { saved.push_back(s); });
  EXPECT_EQ(result, 1);
  EXPECT_EQ(saved, std::vector<int32_t>{1});
  EXPECT_FALSE(ServiceExists());
}

}  // namespace
