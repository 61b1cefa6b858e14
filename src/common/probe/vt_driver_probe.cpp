#include "probe/vt_driver_probe.h"

#include <cwctype>
#include <vector>

#include "base/folder_trust.h"
#include "base/system_helpers.h"
#include "log/logger.h"
#include "product/multi_inst.h"

namespace {

class RealVtPlatform final : public VtServicePlatform {
 public:
  bool IsRegularFile(const std::wstring& path) override {
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
  }
  void SetDebugPrivilege(bool enable) override { SetPrivilege(enable, L"SeDebugPrivilege"); }
  bool StopAndDeleteService() override { return StopAndDeleteVtService(); }
  SC_HANDLE OpenManager() override { return ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS); }
  SC_HANDLE CreateDriverService(SC_HANDLE manager, const std::wstring& driver_path, DWORD* error) override {
    SC_HANDLE service = ::CreateServiceW(manager, kVtServiceName, kVtServiceName, SERVICE_ALL_ACCESS,
                                         SERVICE_KERNEL_DRIVER, SERVICE_DEMAND_START, SERVICE_ERROR_IGNORE,
                                         driver_path.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
    *error = service ? 0 : ::GetLastError();
    return service;
  }
  SC_HANDLE OpenDriverService(SC_HANDLE manager) override {
    return ::OpenServiceW(manager, kVtServiceName, SERVICE_ALL_ACCESS);
  }
  bool StartDriverService(SC_HANDLE service, DWORD* error) override {
    const bool started = ::StartServiceW(service, 0, nullptr) != FALSE;
    *error = started ? 0 : ::GetLastError();
    return started;
  }
  void CloseService(SC_HANDLE handle) override { ::CloseServiceHandle(handle); }
  HANDLE OpenDevice() override {
    return ::CreateFileW(kVtDevicePath, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  }
  void Control(HANDLE device, uint32_t request, uint32_t* answer) override {
    DWORD returned = 0;
    ::DeviceIoControl(device, kVtControlCode, &request, sizeof(request), answer, sizeof(*answer), &returned, nullptr);
  }
  void CloseDevice(HANDLE device) override { ::CloseHandle(device); }
};

bool IsAbsoluteDrivePath(const std::wstring& path) {
  return path.size() >= 3 && std::iswalpha(path[0]) && path[1] == L':' && (path[2] == L'\\' || path[2] == L'/');
}

// Installed by the telemetry's start on the main thread, read by whichever thread probes.
struct InstalledSaver {
  std::mutex mutex;
  std::function<void(int32_t)> save;
};

InstalledSaver& Saver() {
  static InstalledSaver saver;
  return saver;
}

std::function<void(int32_t)> CurrentSaver() {
  std::lock_guard<std::mutex> lock(Saver().mutex);
  return Saver().save;
}

// Disables the privilege again on every way out of the probe, exceptions included.
struct DebugPrivilegeScope {
  explicit DebugPrivilegeScope(VtServicePlatform& p) : platform(p) { platform.SetDebugPrivilege(true); }
  ~DebugPrivilegeScope() { platform.SetDebugPrivilege(false); }
  VtServicePlatform& platform;
};

// Removes the service on every way out once this probe created or opened it.
struct ServiceRemoval {
  explicit ServiceRemoval(VtServicePlatform& p) : platform(p) {}
  ~ServiceRemoval() {
    if (armed) platform.StopAndDeleteService();
  }
  VtServicePlatform& platform;
  bool armed = false;
};

// A handle of the platform, closed through the platform on every way out (a saver that
// throws included).
template <typename T, void (VtServicePlatform::*Close)(T)>
class PlatformHandle {
 public:
  PlatformHandle(VtServicePlatform& platform, T value) : platform_(platform), value_(value) {}
  ~PlatformHandle() { reset(); }
  PlatformHandle(const PlatformHandle&) = delete;
  PlatformHandle& operator=(const PlatformHandle&) = delete;
  bool valid() const { return value_ != nullptr && value_ != reinterpret_cast<T>(INVALID_HANDLE_VALUE); }
  T get() const { return value_; }
  void reset(T value = nullptr) {
    if (valid()) (platform_.*Close)(value_);
    value_ = value;
  }

 private:
  VtServicePlatform& platform_;
  T value_;
};
using ServiceHandle = PlatformHandle<SC_HANDLE, &VtServicePlatform::CloseService>;
using DeviceHandle = PlatformHandle<HANDLE, &VtServicePlatform::CloseDevice>;

}  // namespace

VtServicePlatform& RealVtServicePlatform() {
  static RealVtPlatform platform;
  return platform;
}

base::Seam<VtServicePlatform*>& VtServicePlatformSeam() {
  static base::Seam<VtServicePlatform*> seam(&RealVtServicePlatform());
  return seam;
}

int32_t QueryVtStateFromDriver(VtProbeState& state, VtServicePlatform& platform, const std::wstring& engine_dir,
                               const std::function<void(int32_t)>& save) {
  std::lock_guard<std::mutex> lock(state.mutex);
  if (state.state != -2) return state.state;
  state.state = -1;
  // Only a driver file that really lies in the engine folder is ever registered: a relative
  // or missing path would let the service manager pick up some other file.
  if (!IsAbsoluteDrivePath(engine_dir)) return state.state;
  std::wstring driver_path = engine_dir;
  if (driver_path.back() != L'\\' && driver_path.back() != L'/') driver_path += L'\\';
  driver_path += kVtDriverFile;
  if (!platform.IsRegularFile(driver_path)) return state.state;
  // The kernel loads the file the service names: never from a folder others could have put it
  // in. The chain stays held until the service has started, so no level can be renamed and
  // replaced in between.
  std::vector<base::ScopedHandle> held;
  if (const base::TrustVerdict verdict = base::JudgeFolderChain(engine_dir, base::FolderUse::kContents, {}, &held);
      !verdict.ok()) {
    LOG("vt driver not registered, its folder is refused: {}, {}", verdict.Describe(), base::TrustErrorCode(verdict));
    return state.state;
  }
  // Judged and held to the folder itself: a walk that found a level missing judged nothing
  // where the service then names the driver by its path.
  if (!base::WalkHeldTheFolder(held, engine_dir)) {
    LOG("vt driver not registered, its folder is not there: {}", WideToUtf8(engine_dir));
    return state.state;
  }

  DebugPrivilegeScope privilege(platform);
  ServiceRemoval removal(platform);
  platform.StopAndDeleteService();
  bool started = false;
  {
    ServiceHandle manager(platform, platform.OpenManager());
    if (!manager.valid()) return state.state;
    DWORD error = 0;
    ServiceHandle service(platform, platform.CreateDriverService(manager.get(), driver_path, &error));
    if (!service.valid() && (error == ERROR_SERVICE_EXISTS || error == ERROR_IO_PENDING)) {
      service.reset(platform.OpenDriverService(manager.get()));
    }
    if (!service.valid()) return state.state;
    removal.armed = true;
    started = platform.StartDriverService(service.get(), &error) || error == ERROR_SERVICE_ALREADY_RUNNING;
  }
  held.clear();
  if (!started) return state.state;

  DeviceHandle device(platform, platform.OpenDevice());
  if (!device.valid()) return state.state;
  uint32_t answer = 0;
  platform.Control(device.get(), kVtRequestWord, &answer);
  if (answer == kVtAnswerOn) {
    state.state = 1;
  } else if (answer == kVtAnswerOff) {
    state.state = 0;
  }
  if (save) save(state.state);
  return state.state;
}

void SetVtStateSaver(std::function<void(int32_t)> save) {
  std::lock_guard<std::mutex> lock(Saver().mutex);
  Saver().save = std::move(save);
}

int32_t QueryVtStateFromDriver(VtProbeState& state) {
  return QueryVtStateFromDriver(state, *VtServicePlatformSeam().Get(),
                                MultiInst::GetInstance().GetComponentVersionDir(1, false), CurrentSaver());
}
