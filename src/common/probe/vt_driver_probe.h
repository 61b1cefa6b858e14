#pragma once
// The virtualisation state as the processor-information driver reports it: the driver is
// installed as a temporary kernel service, asked once and removed again.

#include <windows.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "base/seam.h"

// -2 not asked yet, -1 no usable answer, 0 switched off, 1 switched on.
struct VtProbeState {
  std::mutex mutex;
  int32_t state = -2;
};

inline constexpr wchar_t kVtServiceName[] = L"GET_VT";
inline constexpr wchar_t kVtDriverFile[] = L"cpuinfo_signed.sys";
inline constexpr wchar_t kVtDevicePath[] = L"\\\\.\\InfoDriver";
inline constexpr DWORD kVtControlCode = 0x222000;
// The request word the driver and this probe agree on for the virtualisation query.
inline constexpr uint32_t kVtRequestWord = 0x56540001;
inline constexpr uint32_t kVtAnswerOn = 0x2000;
inline constexpr uint32_t kVtAnswerOff = 0x1000;

// The service manager, the service and the device behind a seam.
class VtServicePlatform {
 public:
  virtual ~VtServicePlatform() = default;
  virtual bool IsRegularFile(const std::wstring& path) = 0;
  virtual void SetDebugPrivilege(bool enable) = 0;
  virtual bool StopAndDeleteService() = 0;
  virtual SC_HANDLE OpenManager() = 0;
  // Null on failure with the Win32 error in *error.
  virtual SC_HANDLE CreateDriverService(SC_HANDLE manager, const std::wstring& driver_path, DWORD* error) = 0;
  virtual SC_HANDLE OpenDriverService(SC_HANDLE manager) = 0;
  virtual bool StartDriverService(SC_HANDLE service, DWORD* error) = 0;
  virtual void CloseService(SC_HANDLE handle) = 0;
  virtual HANDLE OpenDevice() = 0;  // INVALID_HANDLE_VALUE on failure
  virtual void Control(HANDLE device, uint32_t request, uint32_t* answer) = 0;
  virtual void CloseDevice(HANDLE device) = 0;
};

VtServicePlatform& RealVtServicePlatform();
// The platform the product's probe asks (the real one by default); tests put a fake one here.
base::Seam<VtServicePlatform*>& VtServicePlatformSeam();

// The probe with everything it needs given. engine_dir is the engine's version folder;
// save receives the state after the device answered.
int32_t QueryVtStateFromDriver(VtProbeState& state, VtServicePlatform& platform, const std::wstring& engine_dir,
                               const std::function<void(int32_t)>& save);

// The product's probe: the platform of VtServicePlatformSeam, the engine folder of the product
// environment and the saver installed with SetVtStateSaver.
int32_t QueryVtStateFromDriver(VtProbeState& state);
// The telemetry's start installs the saver: the value it writes belongs to a layer above this one.
void SetVtStateSaver(std::function<void(int32_t)> save);
