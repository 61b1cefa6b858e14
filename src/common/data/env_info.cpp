/*
 * Gathers the device and product environment record sent with gateway requests and writes it as
 * JSON. Hardware facts are collected once by HardwarePart and cached for the rest of the process.
 * GetEnvInfo copies that cache on each call and fills in product versions, switches, process facts
 * and times afresh. EnvInfoToJson then writes every member as one flat object, with no optional
 * keys.
 */
#include "data/env_info.h"

#include <memory>

#include "base/process.h"
#include "base/report_port.h"
#include "base/system_helpers.h"
#include "data/store_switches.h"
#include "probe/cpu_facts.h"
#include "probe/drives.h"
#include "probe/graphics_info.h"
#include "probe/identity/vesko_zupp.h"
#include "probe/vt_driver_probe.h"
#include "product/multi_inst.h"
#include "product/product_names.h"

namespace {

// 100 ns ticks between 1601-01-01 and 1970-01-01.
constexpr uint64_t kUnixEpochTicks = 116444736000000000ull;
// Ten million 100 ns ticks make one second.
constexpr uint64_t kTicksPerSecond = 10000000ull;

const EnvInfo& HardwarePart() {
  // As a function-local static, the lambda runs once, on the first call; later calls from any
  // thread wait for it and then share the result. That first call blocks until the OpenGL details
  // are ready.
  static const EnvInfo part = [] {
    EnvInfo info;
    const HardwareSummary& summary = GetHardwareSummary();
    info.cpu_core_number = summary.logical_processors;
    info.physical_memory = summary.memory_gib;
    info.architecture = summary.architecture;
    info.architecture_machine = summary.native_architecture;
    info.cpu_vendor = summary.vendor_name;
    info.cpu_model = summary.brand;
    info.system_version = summary.os_version;
    info.locale = WideToUtf8(GetUserLocaleName());
    info.max_disk_size = FindLargestFreeFixedDrive().first;
    GraphicInfoDetector& graphics = GraphicInfoDetector::Instance();
    graphics.WaitOpenglInfo();
    info.graphics_vendor = graphics.vendor_name;
    info.graphics_model = graphics.opengl_renderer;
    info.guid = VeskoZupp::Instance().GetZuppId();
    return info;
  }();
  return part;
}

int32_t VtState() {
  // Outside Windows 7 the system's own answer is used. On Windows 7 the driver is queried only
  // when VT is reported as supported (1), and otherwise the result is 0. The probe state is
  // static, so every query reuses it.
  if (!IsWindows7()) return IsVtEnabled();
  if (IsVtSupported() != 1) return 0;
  static VtProbeState driver_query;
  return QueryVtStateFromDriver(driver_query);
}

// Only ASCII letters change; UTF-8 bytes above 0x7F never fall in a to z, so they stay as they
// are.
std::string UpperBytes(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

}  // namespace

uint64_t FileTimeToUnixSeconds(const FILETIME& time) {
  const uint64_t ticks = (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
  // Times before 1970 give 0 instead of wrapping. Example: ticks equal to kUnixEpochTicks plus
  // 25,000,000 give 2 seconds, with the remainder dropped.
  return ticks < kUnixEpochTicks ? 0 : (ticks - kUnixEpochTicks) / kTicksPerSecond;
}

// Straight from the file time, which is UTC: no calendar round trip through local time, so
// daylight saving cannot shift the result.
uint64_t FolderCreationTime(const std::wstring& path) {
  // An empty path and a failed attribute query both give 0, the same result as a pre-1970 time.
  if (path.empty()) return 0;
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return 0;
  return FileTimeToUnixSeconds(data.ftCreationTime);
}

EnvInfo GetEnvInfo() {
  // This is a copy, so the fields set below never touch the cached part.
  EnvInfo info = HardwarePart();
  const MultiInst& product = MultiInst::GetInstance();
  info.cbox_version = WideToUtf8(product.GetComponentVersion(2));
  info.corvane_version = WideToUtf8(product.GetComponentVersion(1));
  info.client_type = GetClientType();
  // In this record oem_type is always 0 and the login fields are always empty.
  info.oem_type = 0;
  info.hyperv_state = IsHyperVRunning();
  info.image_version = WideToUtf8(product.GetComponentVersion(3));
  info.main_version = WideToUtf8(product.GetMainVersion());
  info.media_channel = std::to_string(static_cast<uint32_t>(product.GetChannelId()));
  info.vt_state = VtState();
  info.login_openid.clear();
  info.login_type.clear();
  info.vesko = VeskoZupp::Instance().GetVeskoId();
  info.region = UpperBytes(WideToUtf8(GetUserCountryCode()));
  info.is_auto_pre_download = GetPreDownloadSwitch();
  // 1 when a process with the store's executable name is found, otherwise 0.
  info.is_open_market = FindProcessIdByName(product_names::kStoreExe) != 0 ? 1 : 0;
  info.cvn_install_time = FolderCreationTime(product.GetInstallPath(false));
  info.cvn_open_time = GetAppStoreLaunchTime();
  return info;
}

void EnvInfoToJson(nlohmann::json& value, const EnvInfo& info) {
  value = nlohmann::json::object();
  value["client_type"] = info.client_type;
  value["oem_type"] = info.oem_type;
  value["cpu_core_number"] = info.cpu_core_number;
  value["physical_memory"] = info.physical_memory;
  value["is_auto_pre_download"] = info.is_auto_pre_download;
  value["is_open_market"] = info.is_open_market;
  value["vt_state"] = info.vt_state;
  value["hyperv_state"] = info.hyperv_state;
  value["cbox_version"] = info.cbox_version;
  value["corvane_version"] = info.corvane_version;
  value["architecture"] = info.architecture;
  value["architecture_machine"] = info.architecture_machine;
  value["cpu_vendor"] = info.cpu_vendor;
  value["cpu_model"] = info.cpu_model;
  value["graphics_model"] = info.graphics_model;
  value["graphics_vendor"] = info.graphics_vendor;
  value["guid"] = info.guid;
  value["image_version"] = info.image_version;
  value["locale"] = info.locale;
  value["login_openid"] = info.login_openid;
  value["login_type"] = info.login_type;
  value["main_version"] = info.main_version;
  value["media_channel"] = info.media_channel;
  value["vesko"] = info.vesko;
  value["region"] = info.region;
  value["system_version"] = info.system_version;
  value["max_disk_size"] = info.max_disk_size;
  value["cvn_install_time"] = info.cvn_install_time;
  value["cvn_open_time"] = info.cvn_open_time;
  value["is_support_hyperv"] = info.is_support_hyperv;
}

// Returns the same device id that MakeRecallRequest sends as userInfo.guid.
std::string DeviceIdParamGetter() { return report_port::DeviceId(); }
