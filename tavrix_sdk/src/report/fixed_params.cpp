/*
 * Prepares everything the telemetry client needs at start-up and starts the background probe.
 * InitReport fills a TavrixConfig from the registry and an app-data folder, and collects 22 fixed
 * parameters from the hardware, the OS, the registry and deciphered env values. It adds the
 * volatile getters and hands all three to the Reporter singleton. It then registers SaveVtState
 * with the VT driver probe and, at most once per process, starts a detached thread running
 * ProbeVirtualizationState, which writes the Hyper-V and VT state under the product's registry
 * key. The probe's machine queries and its thread start both go through seams, so tests can
 * replace them.
 */
#include "report/fixed_params.h"

#include <windows.h>

#include <mutex>
#include <system_error>
#include <thread>

#include "base/detached_thread.h"
#include "base/guid.h"
#include "base/process.h"
#include "base/registry.h"
#include "base/system_helpers.h"
#include "base/xxtea.h"
#include "log/logger.h"
#include "probe/cpu_facts.h"
#include "probe/graphics_info.h"
#include "probe/opengl_checker.h"
#include "probe/power_status.h"
#include "probe/vt_driver_probe.h"
#include "product/multi_inst.h"
#include "report/common_params.h"
#include "report/utils/device_id.h"
#include "report/volatile_params.h"

namespace {

constexpr int kAppDataDb = 4;

std::wstring ProductKey() { return MultiInst::GetInstance().GetRegKey(0); }

std::string ReadMachineString(const std::wstring& key, const wchar_t* name) {
  return WideToUtf8(RegGetString(HKEY_LOCAL_MACHINE, key, name, L""));
}

// GetActiveProcessorCount returns 0 on failure, and only then is GetSystemInfo used; its
// dwNumberOfProcessors counts only the caller's processor group, so the fallback can undercount on
// machines with more than one group.
int32_t LogicalProcessorCount() {
  const DWORD active = ::GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
  if (active != 0) return static_cast<int32_t>(active);
  SYSTEM_INFO info = {};
  ::GetSystemInfo(&info);
  return static_cast<int32_t>(info.dwNumberOfProcessors);
}

// GetPhysicallyInstalledSystemMemory reports KiB of installed RAM, while GlobalMemoryStatusEx
// reports bytes the OS can use; either may fail, and PhysicalMemoryGiB picks from whichever
// answered.
int32_t MachineMemoryGiB() {
  std::optional<uint64_t> installed;
  ULONGLONG kib = 0;
  if (::GetPhysicallyInstalledSystemMemory(&kib)) installed = kib;
  std::optional<uint64_t> total;
  MEMORYSTATUSEX status = {};
  status.dwLength = sizeof(status);
  if (::GlobalMemoryStatusEx(&status)) total = status.ullTotalPhys;
  return PhysicalMemoryGiB(installed, total);
}

}  // namespace

void MakeTavrixConfig(TavrixConfig& config) {
  config.app_key = kTavrixAppKey;
  // Debug is on only when the QWORD is exactly 1; a missing value reads as the default 0 and
  // leaves it off.
  config.debug = RegGetQword(HKEY_LOCAL_MACHINE, ProductKey(), L"DEV_enable_tavrix_debug", 0) == 1;
  config.db_dir = WideToUtf8(MultiInst::GetInstance().GetAppDataSubDir(kAppDataDb, true));
}

std::string GetCpuVendorName(int32_t vendor) { return CpuVendorName(static_cast<CpuVendor>(vendor)); }

int32_t PhysicalMemoryGiB(std::optional<uint64_t> installed_kib, std::optional<uint64_t> total_bytes) {
  // Shifting KiB right by 20 divides by 1024*1024 and truncates, e.g. 16777216 KiB gives 16, and
  // 16777215 KiB gives 15; a reported 0 KiB falls through to the total.
  if (installed_kib && *installed_kib != 0) return static_cast<int32_t>(*installed_kib >> 20);
  if (!total_bytes) return 0;
  return MemoryGiB(std::nullopt, *total_bytes);
}

std::string DecryptEnvValue(const std::string& value, const std::string& device_id) {
  // Nothing is deciphered without both inputs, so a missing device id yields "" rather than a
  // decryption with an empty key.
  if (value.empty() || device_id.empty()) return "";
  return XxteaDecryptFromBase64(device_id, value);
}

std::string GetDecryptedEnvValue(int type) {
  const std::string value = GetEnvValueByType(type);
  // Checking the value first skips computing the device id for absent values; for each present
  // value the id is computed again.
  if (value.empty()) return "";
  return DecryptEnvValue(value, ComputeDeviceId());
}

// Fills 22 keys, each read once here, so they stay fixed for every event of the run; session_id is
// a fresh GUID per call, so each run reports its own.
void InitFixedParams(corvane_report::ReportParams& params) {
  params["architecture"] = GetCpuArchitectureName(false);
  params["architecture_machine"] = GetCpuArchitectureName(true);
  params["biz_id"] = "Corvane";
  params["cpu_core_number"] = std::to_string(std::thread::hardware_concurrency());
  params["logic_cpu_core_number"] = std::to_string(LogicalProcessorCount());
  params["windows_manufacturer"] = ReadMachineString(L"HARDWARE\\DESCRIPTION\\System\\BIOS", L"SystemManufacturer");
  params["locale"] = WideToUtf8(GetUserLocaleName());
  params["system_type"] = "windows";
  params["system_version"] = GetOsVersionString();
  params["physical_memory"] = std::to_string(MachineMemoryGiB());
  params["session_id"] = NewGuidString();
  params["install_source"] = ReadMachineString(ProductKey(), L"InstallSource");
  // Vendor and brand start as unknown and empty so the event has defined values even if
  // GetCpuVendorAndBrand leaves them untouched.
  CpuVendor vendor = kCpuVendorUnknown;
  std::string brand;
  GetCpuVendorAndBrand(vendor, brand);
  params["cpu_vendor"] = GetCpuVendorName(vendor);
  params["cpu_model"] = brand;
  // has_battery and ac_line_status are set before the call so the event carries these defaults if
  // GetPowerStatus leaves the struct unchanged.
  PowerStatus power;
  power.has_battery = false;
  power.ac_line_status = 255;
  GetPowerStatus(power);
  params["laptop"] = power.has_battery ? "1" : "0";
  params["ac_status"] = std::to_string(power.ac_line_status);
  params["opengl_demo_enable"] = std::to_string(ReadOpenglDemoResult());
  params["image_type"] = std::to_string(MultiInst::GetInstance().GetImageFileState());
  // The env types do not follow the key order here: win 1, mobile 3, pc 2, pc_old 4.
  params["win_oaid"] = GetDecryptedEnvValue(1);
  params["mobile_oaid"] = GetDecryptedEnvValue(3);
  params["pc_oaid"] = GetDecryptedEnvValue(2);
  params["pc_old_oaid"] = GetDecryptedEnvValue(4);
}

bool SaveVtState(int32_t state) {
  // Casting through int64_t sign-extends, so a state of -1 is stored as all 64 bits set rather
  // than as 0xFFFFFFFF in the low half.
  return RegSetQword(HKEY_LOCAL_MACHINE, ProductKey(), L"VtState", static_cast<uint64_t>(static_cast<int64_t>(state)));
}

bool SaveHyperVState(int32_t state) {
  return RegSetQword(HKEY_LOCAL_MACHINE, ProductKey(), L"HyperVState",
                     static_cast<uint64_t>(static_cast<int64_t>(state)));
}

// Binds each fact to the real machine query; graphics_ready fetches the OpenGL info through the
// GraphicInfoDetector singleton.
VirtualizationFacts VirtualizationFacts::Platform() {
  VirtualizationFacts facts;
  facts.is_windows7 = &IsWindows7;
  facts.hyperv_running = &IsHyperVRunning;
  facts.vt_enabled = &IsVtEnabled;
  facts.sleep = [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); };
  facts.graphics_ready = [] { GraphicInfoDetector::Instance().FetchOpenglInfo(); };
  return facts;
}

base::Seam<VirtualizationFacts>& VirtualizationFactsSeam() {
  // A function-local static, so the seam is built once, on first use, with initialization that C++
  // makes safe across threads.
  static base::Seam<VirtualizationFacts> seam(VirtualizationFacts::Platform());
  return seam;
}

void ProbeVirtualizationState() {
  const auto started = std::chrono::steady_clock::now();
  // The deadline is measured from before the facts are fetched, so the thread pauses about 500 ms
  // in all before it queries anything; if fetching already took that long, it does not sleep.
  const VirtualizationFacts facts = VirtualizationFactsSeam().Get();
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      started + std::chrono::milliseconds(500) - std::chrono::steady_clock::now());
  if (left.count() > 0) facts.sleep(left);
  // On Windows 7 both registry writes are skipped; there the VT state comes from the saver
  // InitReport registers with the driver probe.
  if (!facts.is_windows7()) {
    // Failed writes are not fatal here: the getters then send what an earlier run stored.
    SaveHyperVState(facts.hyperv_running());
    const int32_t vt = facts.vt_enabled();
    // A VT answer of -1 is not stored, so the registry keeps whatever an earlier run wrote.
    if (vt != -1) SaveVtState(vt);
  }
  // Runs on every path, last, whether or not the writes happened.
  facts.graphics_ready();
}

base::Seam<ThreadStarter>& ProbeThreadStarterSeam() {
  static base::Seam<ThreadStarter> seam([](std::function<void()> body) {
    // A nonzero error from StartDetached is turned into std::system_error so InitReport's catch
    // handles every failed start.
    if (const int error = base::StartDetached(std::move(body)); error != 0) {
      throw std::system_error(error, std::generic_category(), "thread not started");
    }
  });
  return seam;
}

void InitReport() {
  TavrixConfig config;
  // Config, fixed parameters and getters are all complete before Reporter::Init, because Init
  // takes them as the client's whole configuration.
  MakeTavrixConfig(config);
  corvane_report::ReportParams fixed;
  InitFixedParams(fixed);
  corvane_report::ParamGetters getters;
  param::InitVolatileParams(getters);
  // The telemetry client with its configuration and both kinds of common parameters, then
  // the reporter's worker: from here on every event goes to the collector.
  corvane_report::Reporter::Instance().Init(config, fixed, getters);
  // On Windows 7 the driver's answer is what the events' "vt_enable" reads back; as with the
  // probe thread's writes, a failed one leaves what an earlier run stored.
  SetVtStateSaver([](int32_t state) { SaveVtState(state); });

  // call_once keeps the probe thread to one per process even when InitReport runs more than once;
  // Reporter::Init and the saver above still run on each call.
  static std::once_flag probe_once;
  std::call_once(probe_once, [] {
    try {
      // The starter may throw; only std::system_error is caught here, and any other exception
      // leaves call_once unfinished and propagates.
      ProbeThreadStarterSeam().Get()(&ProbeVirtualizationState);
    } catch (const std::system_error& e) {
      // Reporting goes on without the probe; whoever waits for the graphics facts must not
      // wait for a thread that never ran.
      LOG("probe thread not started: {}", e.what());
      // Runs the graphics fetch on the calling thread in place of the probe thread.
      VirtualizationFactsSeam().Get().graphics_ready();
    }
  });
}
