/*
 * Builds the plain-text diagnosis report: CPU brand and OS version, the distinct display device
 * strings, product and component versions, the system info text, CPU and private memory for the
 * product's processes and the matching chat processes, and last the whole-machine CPU load.
 * Machine readings go through seams whose defaults call GetSystemTimes and EnumDisplayDevicesW.
 * The load is measured against a reading kept between calls in a function-local static, guarded by
 * a mutex.
 */
#include "portable/feedback/diagnosis_report.h"

#include <mutex>
#include <set>

#include "base/process.h"
#include "base/report_port.h"
#include "base/scoped_handle.h"
#include "base/system_helpers.h"
#include "probe/cpu_facts.h"
#include "probe/diagnosis_facts.h"
#include "probe/graphics_info.h"
#include "probe/process_sampler.h"
#include "product/multi_inst.h"

namespace diagnosis {

namespace {

// A FILETIME splits one 64-bit count into two halves; the high half goes into the top 32 bits.
uint64_t ToU64(const FILETIME& t) { return (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime; }

std::optional<SystemTimes> ReadSystemTimes() {
  FILETIME idle, kernel, user;
  if (!::GetSystemTimes(&idle, &kernel, &user)) return std::nullopt;
  return SystemTimes{ToU64(idle), ToU64(kernel), ToU64(user)};
}

std::vector<std::wstring> ReadDisplayDeviceStrings() {
  std::vector<std::wstring> strings;
  for (DWORD index = 0;; ++index) {
    DISPLAY_DEVICEW device{};
    device.cb = sizeof(device);
    // Indices are tried from 0 until the call fails, which is taken as the end of the list; cb
    // must be set in each fresh struct before the call.
    if (!::EnumDisplayDevicesW(nullptr, index, &device, EDD_GET_DEVICE_INTERFACE_NAME)) break;
    strings.emplace_back(device.DeviceString);
  }
  return strings;
}

// One line, ended with CR LF.
void Line(std::string* report, const std::string& text) {
  *report += text;
  *report += "\r\n";
}

std::string ProcessLine(const std::wstring& name, int cpu, uint64_t memory_kb) {
  return WideToAnsi(name) + " cpu:" + std::to_string(cpu) + " private memory:" + std::to_string(memory_kb);
}

constexpr ComponentKind kCorvaneKind = 1, kBoxKind = 2, kImageKind = 3;
const wchar_t* const kProductProcesses[] = {L"CBoxHeadless.exe", L"Corvane.exe", L"CorvaneStore.exe"};
const wchar_t* const kChatProcesses[] = {L"MokapiAppEx.exe", L"MokapiAppHost.exe"};

}  // namespace

base::Seam<std::function<std::optional<SystemTimes>()>> g_system_times{
    std::function<std::optional<SystemTimes>()>(ReadSystemTimes)};
base::Seam<std::function<std::vector<std::wstring>()>> g_display_device_strings{
    std::function<std::vector<std::wstring>()>(ReadDisplayDeviceStrings)};

std::vector<std::wstring> EnumDisplayDeviceStrings() { return g_display_device_strings.Get()(); }

int ComputeSystemCpuLoad(const SystemTimes& now, SystemTimes& previous) {
  const uint64_t total = now.kernel + now.user;
  const uint64_t d_total = total - (previous.kernel + previous.user);
  const uint64_t d_idle = now.idle - previous.idle;
  // With d_total 400 and d_idle 100 the idle share is 0.25 and the result 75.
  const float idle_share = d_total == 0 ? 0.0f : static_cast<float>(d_idle) / static_cast<float>(d_total);
  previous = now;
  // The cast truncates, so a load of 74.9 is reported as 74.
  return static_cast<int>((1.0f - idle_share) * 100.0f);
}

std::string DiagnosisLogText() {
  std::string report;

  CpuVendor vendor = kCpuVendorUnknown;
  std::string brand;
  GetCpuVendorAndBrand(vendor, brand);
  Line(&report, "CPU: " + brand);
  Line(&report, "windows version: " + GetOsVersionString());

  Line(&report, "GPU: ");
  std::set<std::string> devices;
  // The set drops repeated strings and sorts the rest, so each device string is written once, in
  // byte order.
  for (const std::wstring& text : EnumDisplayDeviceStrings()) devices.insert(WideToAnsi(text));
  for (const std::string& text : devices) Line(&report, text);

  MultiInst& inst = MultiInst::GetInstance();
  Line(&report, "MainVersion: " + WideToUtf8(inst.GetMainVersion()));
  Line(&report, "CorvaneVersion: " + WideToUtf8(inst.GetComponentVersion(kCorvaneKind)));
  Line(&report, "ImageVersion: " + WideToUtf8(inst.GetComponentVersion(kImageKind)));
  Line(&report, "CboxVersion: " + WideToUtf8(inst.GetComponentVersion(kBoxKind)));
  Line(&report, "GUID: " + report_port::DeviceId());
  Line(&report, "ChannelId: " + std::to_string(static_cast<uint32_t>(inst.GetChannelId())));

  Line(&report, "env detect desc: ");
  GraphicInfoDetector::Instance().WaitOpenglInfo();
  for (const auto& [key, value] : BuildSystemInfoText()) Line(&report, WideToAnsi(key) + ": " + WideToAnsi(value));

  std::set<uint32_t> seen;
  for (const wchar_t* name : kProductProcesses) {
    // The CPU figure is for the one pid found by name, while the memory below is summed over every
    // process of that name, so two instances report one's CPU and both instances' memory.
    const DWORD pid = FindProcessIdByName(name);
    const int cpu = GetProcessCpuUsage(pid);
    seen.insert(pid);
    uint64_t memory = 0;
    for (const base::ScopedHandle& process : OpenProcessesByName(name)) {
      memory += GetProcessPrivateMemoryKb(process.get());
    }
    Line(&report, ProcessLine(name, cpu, memory));
  }
  for (const wchar_t* name : kChatProcesses) {
    for (const base::ScopedHandle& process : OpenProcessesByName(name)) {
      wchar_t module[MAX_PATH] = {};
      // length goes in as the buffer's size in characters and comes back as the path's length,
      // which bounds the wstring built below.
      DWORD length = MAX_PATH;
      if (!::QueryFullProcessImageNameW(process.get(), 0, module, &length)) continue;
      // Only the instances that belong to this product are reported.
      if (std::wstring(module, length).find(L"Corvane") == std::wstring::npos) continue;
      const DWORD pid = ::GetProcessId(process.get());
      const int cpu = GetProcessCpuUsage(pid);
      seen.insert(pid);
      Line(&report, ProcessLine(name, cpu, GetProcessPrivateMemoryKb(process.get())));
    }
  }
  // Every pid whose CPU was sampled in this report is in seen when it is handed over.
  PruneProcessCpuSamplers(seen);

  static SystemTimes previous;  // the first report of a run gives the average since boot
  static std::mutex previous_lock;
  // -1 stays in the report when the system times cannot be read, and the kept reading is then left
  // unchanged.
  int load = -1;
  if (const auto now = g_system_times.Get()()) {
    // The lock keeps concurrent reports from reading and replacing the static reading at the same
    // time.
    std::lock_guard<std::mutex> hold(previous_lock);
    load = ComputeSystemCpuLoad(*now, previous);
  }
  Line(&report, "system cpu usage:" + std::to_string(load));
  return report;
}

}  // namespace diagnosis
