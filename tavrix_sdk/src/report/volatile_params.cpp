/*
 * Supplies the getters for per-event report parameters. Each one reads current machine state when
 * it runs: registry values under the instance's keys, screen metrics, memory, graphics and CPU
 * probes, and identity values. InitVolatileParams fills a ParamGetters map with one lambda or
 * function per key, and InitVeskoZuppGuid adds the identity keys at its end. A few probes are
 * costly, so they run once per process and keep their answer in a function-local static. The
 * screen getters reach the device context only through ScreenDcSeam.
 */
#include "report/volatile_params.h"

#include <fmt/format.h>

#include <cmath>
#include <mutex>

#include "base/registry.h"
#include "base/system_helpers.h"
#include "probe/cpu_facts.h"
#include "probe/drives.h"
#include "probe/graphics_info.h"
#include "probe/identity/vesko_zupp.h"
#include "probe/security_software.h"
#include "product/multi_inst.h"
#include "report/utils/device_id.h"
#include "wifi_helper.h"

namespace param {

namespace {

using corvane_report::ParamGetters;

// The bit pattern of -2 as unsigned. It is passed as the registry default, so OptionalStateText
// can tell it apart and print "" for it.
constexpr uint64_t kAbsentState = static_cast<uint64_t>(int64_t{-2});

MultiInst& Inst() { return MultiInst::GetInstance(); }

// Reinterprets the stored 64-bit pattern as signed, so a stored or default -1 prints "-1" rather
// than 18446744073709551615.
std::string Signed(uint64_t stored) { return std::to_string(static_cast<int64_t>(stored)); }
// Keeps only the low 32 bits as a signed value. For example, 0x100000005 prints "5" and -1 stays
// "-1".
std::string Low32(int64_t value) { return std::to_string(static_cast<int32_t>(value)); }

std::string ComponentVersion(ComponentKind kind) { return WideToUtf8(Inst().GetComponentVersion(kind)); }

// One screen device context, given back whatever happens: this runs for every event.
class ScreenDc {
 public:
  // api_ is declared before dc_, so it is already moved in when dc_ calls api_.get(); swapping the
  // two fields would call get on an empty function.
  explicit ScreenDc(ScreenDcApi api) : api_(std::move(api)), dc_(api_.get()) {}
  ~ScreenDc() {
    if (dc_) api_.release(dc_);
  }
  // Copying is deleted so that no two objects release the same context.
  ScreenDc(const ScreenDc&) = delete;
  ScreenDc& operator=(const ScreenDc&) = delete;
  explicit operator bool() const { return dc_ != nullptr; }
  int caps(int index) const { return api_.caps(dc_, index); }

 private:
  ScreenDcApi api_;
  HDC dc_;
};

// Keeps the first non-empty id for the rest of the process; an empty answer is not kept, so the
// next call asks again. The mutex keeps two first calls from writing the string at once.
std::string GetCachedVeskoId() {
  static std::mutex mutex;
  static std::string cached;
  std::lock_guard lock(mutex);
  if (cached.empty()) cached = VeskoZupp::Instance().GetVeskoIdCached();
  return cached;
}

std::string AvailableMemoryText() {
  MEMORYSTATUSEX status = {};
  status.dwLength = sizeof(status);
  if (!::GlobalMemoryStatusEx(&status)) return "DEFAULT_VALUE";
  // Shifting by 20 turns bytes into MiB. For example, 8589934592 available bytes gives "8192MB".
  return std::to_string(status.ullAvailPhys >> 20) + "MB";
}

std::string ResolutionText() {
  return fmt::format("{}x{}", ::GetSystemMetrics(SM_CXSCREEN), ::GetSystemMetrics(SM_CYSCREEN));
}

std::string DataDriveBusTypeText() {
  static std::once_flag once;
  // GetDataDriveBusType runs once per process, even with concurrent callers; every call then reads
  // DataDriveBusType() only.
  std::call_once(once, [] { GetDataDriveBusType(); });
  return std::to_string(static_cast<int32_t>(DataDriveBusType()));
}

std::string SpecialInstructionText() {
  // The static is initialized once, on the first call, from the real CPUID, and every later event
  // reuses that code.
  static const uint32_t code = SpecialInstructionCode(RealCpuid());
  return std::to_string(code);
}

}  // namespace

ScreenDcApi ScreenDcApi::Platform() {
  ScreenDcApi api;
  // A null window asks for the device context of the whole screen, and ReleaseDC is given the same
  // null window.
  api.get = [] { return ::GetDC(nullptr); };
  api.release = [](HDC dc) { return ::ReleaseDC(nullptr, dc); };
  api.caps = [](HDC dc, int index) { return ::GetDeviceCaps(dc, index); };
  return api;
}

base::Seam<ScreenDcApi>& ScreenDcSeam() {
  static base::Seam<ScreenDcApi> seam(ScreenDcApi::Platform());
  return seam;
}

std::string DpiText(const std::wstring& stored_dpi) {
  // A stored registry value is used as it is. Otherwise LOGPIXELSX is divided by 96, so 144 gives
  // "1.50", and "0.00" is returned when no context can be had.
  if (!stored_dpi.empty()) return WideToUtf8(stored_dpi);
  ScreenDc dc(ScreenDcSeam().Get());
  if (!dc) return "0.00";
  return fmt::format("{:.2f}", dc.caps(LOGPIXELSX) / 96.0);
}

std::string ScreenInchText() {
  ScreenDc dc(ScreenDcSeam().Get());
  if (!dc) return "-1";
  // HORZSIZE and VERTSIZE are millimetres, and the diagonal is divided by 25.4 mm per inch. For
  // example, 344 by 194 mm gives a diagonal of about 394.9 mm, printed as "15.5".
  const double width = dc.caps(HORZSIZE);
  const double height = dc.caps(VERTSIZE);
  return fmt::format("{:.1f}", std::sqrt(width * width + height * height) / 25.4);
}

uint32_t SpecialInstructionCode(const CpuidSource& cpuid) {
  const CpuidRegs leaf1 = cpuid.Query(1);
  const CpuidRegs leaf7 = cpuid.Query(7);
  // Each feature adds its own decimal digit, so AVX with AES gives 101 and all four give 1111.
  uint32_t code = 0;
  if (leaf1.ecx & (1u << 28)) code += 1;
  if (leaf7.ebx & (1u << 5)) code += 10;
  if (leaf1.ecx & (1u << 25)) code += 100;
  if (leaf1.ecx & (1u << 22)) code += 1000;
  return code;
}

std::string OptionalStateText(uint64_t stored) { return stored == kAbsentState ? "" : Signed(stored); }

void InitVeskoZuppGuid(ParamGetters& getters) {
  getters["k36"] = &GetCachedVeskoId;
  // Unlike the cached id above, the device id is computed again on every event.
  getters["guid"] = [] { return ComputeDeviceId(); };
  getters["zupp40"] = [] { return std::string(); };
  getters["zupp32"] = [] { return std::string(); };
}

void InitVolatileParams(ParamGetters& getters) {
  getters["ainirro_version"] = [] { return ComponentVersion(201); };
  getters["main_version"] = [] { return WideToUtf8(Inst().GetMainVersion()); };
  getters["cbox_version"] = [] { return ComponentVersion(2); };
  getters["applet_version"] = [] { return ComponentVersion(4); };
  getters["corvane_version"] = [] { return ComponentVersion(1); };
  getters["image_version"] = [] { return ComponentVersion(3); };
  getters["client_type"] = [] {
    const int32_t type = GetClientType();
    // The client type -1 is sent as an empty value.
    return type == -1 ? std::string() : std::to_string(type);
  };
  getters["hyperv_enable"] = [] {
    return OptionalStateText(RegGetQword(HKEY_LOCAL_MACHINE, Inst().GetRegKey(0), L"HyperVState", kAbsentState));
  };
  getters["vt_enable"] = [] {
    return OptionalStateText(RegGetQword(HKEY_LOCAL_MACHINE, Inst().GetRegKey(0), L"VtState", kAbsentState));
  };
  getters["media_channel"] = [] { return std::to_string(static_cast<uint32_t>(Inst().GetChannelId())); };
  getters["dpi"] = [] { return DpiText(RegGetString(HKEY_CURRENT_USER, Inst().GetRegKey(1), L"CurrentDpi", L"")); };
  getters["screen_inch"] = &ScreenInchText;
  getters["resolution"] = &ResolutionText;
  getters["imei"] = [] { return std::string(); };
  getters["login_openid"] = [] { return std::string(); };
  getters["login_type"] = [] { return std::string(); };
  getters["region"] = [] { return std::string("CN"); };
  getters["memory_avail_phys"] = &AvailableMemoryText;
  // Builds a getter that copies the named string member of the detector singleton each time it
  // runs, so the value can change between events.
  const auto graphics = [](std::string GraphicInfoDetector::*field) {
    return [field] { return GraphicInfoDetector::Instance().*field; };
  };
  getters["graphics_type"] = graphics(&GraphicInfoDetector::opengl_renderer);
  getters["graphics_vendor"] = graphics(&GraphicInfoDetector::vendor_name);
  getters["opengl_version"] = graphics(&GraphicInfoDetector::opengl_version);
  getters["graphics_driver_version"] = graphics(&GraphicInfoDetector::opengl_driver_version);
  getters["graphics_driver_publish_date"] = graphics(&GraphicInfoDetector::opengl_driver_publish_date);
  getters["graphics_card_count"] = [] {
    return Low32(static_cast<int64_t>(GraphicInfoDetector::Instance().graphic_card_count));
  };
  getters["second_graphics_type"] = graphics(&GraphicInfoDetector::second_renderer);
  getters["second_graphics_vendor"] = graphics(&GraphicInfoDetector::second_vendor);
  getters["second_graphics_driver_version"] = graphics(&GraphicInfoDetector::second_driver_version);
  getters["second_graphics_driver_publish_date"] = graphics(&GraphicInfoDetector::second_driver_publish_date);
  getters["vdi_disc_type"] = [] { return Low32(GetVdiImageDiscType()); };
  getters["vdi_disk_bus_type"] = &DataDriveBusTypeText;
  getters["cpu_special_instruction"] = &SpecialInstructionText;
  getters["security_software_type"] = [] { return Low32(GetSecuritySoftwareType()); };
  // Adds the identity keys last; map assignment replaces any getter already stored under the same
  // key.
  InitVeskoZuppGuid(getters);
  getters["is_system_tray_mode"] = [] {
    // A missing value is reported as "-1", not as "".
    return Signed(RegGetQword(HKEY_CURRENT_USER, Inst().GetRegKey(1), L"is_system_tray_mode",
                              static_cast<uint64_t>(int64_t{-1})));
  };
  getters["image_boot_count"] = [] {
    return Signed(RegGetQword(HKEY_CURRENT_USER, Inst().GetEnvRegKey(), L"ImageBootCount", 0));
  };
  getters["virtual_engine_type"] = [] {
    return Signed(RegGetQword(HKEY_CURRENT_USER, Inst().GetRegKey(1), L"VirtualEngineType", 0));
  };
  getters["wifi"] = [] { return GetWifiSsid(); };
}

}  // namespace param
