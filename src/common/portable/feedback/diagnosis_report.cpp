#include "portable/feedback/diagnosis_report.h"

#include <cstdio>
#include <memory>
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
    if (!::EnumDisplayDevicesW(nullptr, index, &device, EDD_GET_DEVICE_INTERFACE_NAME)) break;
    strings.emplace_back(device.DeviceString);
  }
  return strings;
}

struct FileCloser {
  void operator()(FILE* file) const { std::fclose(file); }
};

// Writes one line; the text-mode stream turns "\n" into CR LF.
void Line(FILE* file, const std::string& text) {
  if (!file) return;
  std::fputs(text.c_str(), file);
  std::fputc('\n', file);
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
  const float idle_share = d_total == 0 ? 0.0f : static_cast<float>(d_idle) / static_cast<float>(d_total);
  previous = now;
  return static_cast<int>((1.0f - idle_share) * 100.0f);
}

void WriteDiagnosisLog(const std::wstring& folder) {
  const std::wstring path = folder + L"\\" + kReportFileName;
  std::unique_ptr<FILE, FileCloser> owner(::_wfopen(path.c_str(), L"wt"));
  FILE* file = owner.get();  // null: every line below is skipped

  CpuVendor vendor = kCpuVendorUnknown;
  std::string brand;
  GetCpuVendorAndBrand(vendor, brand);
  Line(file, "CPU: " + brand);
  Line(file, "windows version: " + GetOsVersionString());

  Line(file, "GPU: ");
  std::set<std::string> devices;
  for (const std::wstring& text : EnumDisplayDeviceStrings()) devices.insert(WideToAnsi(text));
  for (const std::string& text : devices) Line(file, text);

  MultiInst& inst = MultiInst::GetInstance();
  Line(file, "MainVersion: " + WideToUtf8(inst.GetMainVersion()));
  Line(file, "CorvaneVersion: " + WideToUtf8(inst.GetComponentVersion(kCorvaneKind)));
  Line(file, "ImageVersion: " + WideToUtf8(inst.GetComponentVersion(kImageKind)));
  Line(file, "CboxVersion: " + WideToUtf8(inst.GetComponentVersion(kBoxKind)));
  Line(file, "GUID: " + report_port::DeviceId());
  Line(file, "ChannelId: " + std::to_string(static_cast<uint32_t>(inst.GetChannelId())));

  Line(file, "env detect desc: ");
  GraphicInfoDetector::Instance().WaitOpenglInfo();
  for (const auto& [key, value] : BuildSystemInfoText()) Line(file, WideToAnsi(key) + ": " + WideToAnsi(value));

  std::set<uint32_t> seen;
  for (const wchar_t* name : kProductProcesses) {
    const DWORD pid = FindProcessIdByName(name);
    const int cpu = GetProcessCpuUsage(pid);
    seen.insert(pid);
    uint64_t memory = 0;
    for (const base::ScopedHandle& process : OpenProcessesByName(name)) {
      memory += GetProcessPrivateMemoryKb(process.get());
    }
    Line(file, ProcessLine(name, cpu, memory));
  }
  for (const wchar_t* name : kChatProcesses) {
    for (const base::ScopedHandle& process : OpenProcessesByName(name)) {
      wchar_t module[MAX_PATH] = {};
      DWORD length = MAX_PATH;
      if (!::QueryFullProcessImageNameW(process.get(), 0, module, &length)) continue;
      // Only the instances that belong to this product are reported.
      if (std::wstring(module, length).find(L"Corvane") == std::wstring::npos) continue;
      const DWORD pid = ::GetProcessId(process.get());
      const int cpu = GetProcessCpuUsage(pid);
      seen.insert(pid);
      Line(file, ProcessLine(name, cpu, GetProcessPrivateMemoryKb(process.get())));
    }
  }
  PruneProcessCpuSamplers(seen);

  static SystemTimes previous;  // the first report of a run gives the average since boot
  static std::mutex previous_lock;
  int load = -1;
  if (const auto now = g_system_times.Get()()) {
    std::lock_guard<std::mutex> hold(previous_lock);
    load = ComputeSystemCpuLoad(*now, previous);
  }
  Line(file, "system cpu usage:" + std::to_string(load));
}

}  // namespace diagnosis
