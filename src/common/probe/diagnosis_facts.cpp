/*
 * Collects the label-and-text pairs of a diagnosis report, from operating system and hardware to
 * product version, folder and performance mode. The operating-system inputs, adapter list, WMI
 * source and memory figures come through the g_ seams, whose defaults are the readers in the
 * anonymous namespace, so the formatting rules can run on given values. Adapters are enumerated
 * through SetupAPI, and their driver date and version are read from the driver's class key.
 */
#include "probe/diagnosis_facts.h"

#include <setupapi.h>

#include <fmt/format.h>
#include <fmt/xchar.h>

#include <algorithm>
#include <string_view>


#include "base/registry.h"
#include "base/scoped_handle.h"
#include "base/system_helpers.h"
#include "probe/graphics_info.h"
#include "product/multi_inst.h"

namespace {

constexpr GUID kDisplayClass = {0x4D36E968, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};
constexpr wchar_t kCurrentVersionKey[] = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
constexpr wchar_t kPerformanceKey[] = L"SOFTWARE\\Pelkrow\\Corvane\\Settings\\Common";
constexpr ComponentKind kCorvaneKind = 1;

OsVersionInputs ReadOsVersionInputs() {
  OsVersionInputs inputs;
  if (HMODULE ntdll = ::LoadLibraryW(L"ntdll.dll")) {
    using Fn = void(WINAPI*)(ULONG*, ULONG*, ULONG*);
    if (auto fn = reinterpret_cast<Fn>(reinterpret_cast<void*>(::GetProcAddress(ntdll, "RtlGetNtVersionNumbers")))) {
      fn(&inputs.major, &inputs.minor, &inputs.build);
      // Only the low 16 bits of the build are kept; if the export is missing, the version fields
      // keep their defaults.
      inputs.build &= 0xFFFF;
    }
    ::FreeLibrary(ntdll);
  }
  SYSTEM_INFO info{};
  ::GetNativeSystemInfo(&info);
  inputs.architecture = info.wProcessorArchitecture;
  inputs.display_version = RegGetString(HKEY_LOCAL_MACHINE, kCurrentVersionKey, L"DisplayVersion", L"");
  inputs.release_id = RegGetString(HKEY_LOCAL_MACHINE, kCurrentVersionKey, L"ReleaseId", L"");
  return inputs;
}

struct DeviceInfoSetTraits {
  static HDEVINFO Invalid() noexcept { return INVALID_HANDLE_VALUE; }
  static bool IsValid(HDEVINFO set) noexcept { return set != INVALID_HANDLE_VALUE && set != nullptr; }
  static void Close(HDEVINFO set) noexcept { ::SetupDiDestroyDeviceInfoList(set); }
};

std::wstring ReadDeviceProperty(HDEVINFO set, SP_DEVINFO_DATA& device, DWORD property, std::vector<BYTE>& buffer) {
  // Zeroed on every call so that no text from an earlier property shows past this one's end; the
  // buffer must be larger than 4096 bytes for the zero tail to exist.
  std::fill(buffer.begin(), buffer.end(), 0);
  // Half the buffer is offered, so a multi-string always ends in zeros.
  if (!::SetupDiGetDeviceRegistryPropertyW(set, &device, property, nullptr, buffer.data(), 4096, nullptr)) return {};
  // Reads up to the first wide zero, so only the first entry of a multi-string such as the
  // hardware IDs is kept; a failed read gives empty text.
  return std::wstring(reinterpret_cast<const wchar_t*>(buffer.data()));
}

std::vector<DisplayAdapterInfo> ReadDisplayAdapters() {
  std::vector<DisplayAdapterInfo> adapters;
  base::ScopedResource<HDEVINFO, DeviceInfoSetTraits> set(
      ::SetupDiGetClassDevsW(&kDisplayClass, nullptr, nullptr, DIGCF_PRESENT));
  if (!set) return adapters;
  std::vector<BYTE> buffer(8192);
  for (DWORD index = 0;; ++index) {
    SP_DEVINFO_DATA device{sizeof(device)};
    // Enumeration stops at the first index the call rejects, whatever the error.
    if (!::SetupDiEnumDeviceInfo(set.get(), index, &device)) break;
    DisplayAdapterInfo adapter;
    adapter.description = ReadDeviceProperty(set.get(), device, SPDRP_DEVICEDESC, buffer);
    const std::wstring hardware_id = ReadDeviceProperty(set.get(), device, SPDRP_HARDWAREID, buffer);
    adapter.vendor = GetAdapterVendor(hardware_id);
    adapter.device_id = ExtractDeviceId(hardware_id);
    adapter.vendor_id = ExtractVendorId(hardware_id);
    const std::wstring driver = ReadDeviceProperty(set.get(), device, SPDRP_DRIVER, buffer);
    // The driver property names a subkey under the Class key; without it, the date and version are
    // not read.
    if (!driver.empty()) {
      const std::wstring key = L"SYSTEM\\CurrentControlSet\\Control\\Class\\" + driver;
      adapter.driver_date = RegGetString(HKEY_LOCAL_MACHINE, key, L"DriverDate", L"");
      adapter.driver_version = RegGetString(HKEY_LOCAL_MACHINE, key, L"DriverVersion", L"");
    }
    adapters.push_back(std::move(adapter));
  }
  return adapters;
}

MemoryFigures ReadMemoryFigures() {
  MEMORYSTATUSEX status{sizeof(status)};
  // On failure an empty-braced MemoryFigures is returned; a total of 0 makes FormatMemoryText give
  // empty text.
  if (!::GlobalMemoryStatusEx(&status)) return {};
  return {status.ullAvailPhys, status.ullTotalPhys};
}

bool IsHexDigit(wchar_t c) { return (c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'f') || (c >= L'A' && c <= L'F'); }

// The four hex digits after the first `prefix` that has four, e.g. "1AF4" of "PCI\VEN_1AF4&DEV_1050".
std::wstring FourHexAfter(const std::wstring& text, std::wstring_view prefix) {
  // The search restarts one past each match, so a prefix followed by fewer than four hex digits is
  // skipped, e.g. "VEN_X&VEN_8086" gives "8086"; letters keep their case.
  for (size_t at = text.find(prefix); at != std::wstring::npos; at = text.find(prefix, at + 1)) {
    const size_t start = at + prefix.size();
    if (start + 4 <= text.size() && std::all_of(text.begin() + start, text.begin() + start + 4, IsHexDigit)) {
      return text.substr(start, 4);
    }
  }
  return {};
}

}  // namespace

// The readers above are reached only through these seams; g_facts_wmi may hold null, which
// WmiQueryFirstString treats as no answer.
base::Seam<std::function<OsVersionInputs()>> g_os_version_inputs{std::function<OsVersionInputs()>(ReadOsVersionInputs)};
base::Seam<std::function<std::vector<DisplayAdapterInfo>()>> g_display_adapters{
    std::function<std::vector<DisplayAdapterInfo>()>(ReadDisplayAdapters)};
base::Seam<WmiSource*> g_facts_wmi{&RealWmi()};
base::Seam<std::function<MemoryFigures()>> g_memory_figures{std::function<MemoryFigures()>(ReadMemoryFigures)};

std::wstring FormatOsDisplayName(const OsVersionInputs& in) {
  std::wstring edition;
  if (in.major == 10) {
    // Major version 10 covers both editions, and the build tells them apart: 19045 gives "10",
    // while 22000 and above give "11".
    edition = in.build < 22000 ? L"10" : L"11";
  } else if (in.major == 6) {
    // Any other version, such as 6.0 or 5.1, leaves the edition empty, so two blanks follow
    // "Windows".
    edition = in.minor == 3 ? L"8.1" : in.minor == 2 ? L"8" : in.minor == 1 ? L"7" : L"";
  }
  std::wstring text = L"Microsoft Windows " + edition;
  if (in.architecture == PROCESSOR_ARCHITECTURE_AMD64) text += L" 64位";
  if (in.architecture == PROCESSOR_ARCHITECTURE_INTEL) text += L" 32位";
  text += L" ";
  // DisplayVersion is preferred and ReleaseId is the fallback, e.g. major 10, build 19045, AMD64
  // and DisplayVersion "22H2" give "Microsoft Windows 10 64位 22H2".
  text += in.display_version.empty() ? in.release_id : in.display_version;
  return text;
}

std::wstring GetOsDisplayName() { return FormatOsDisplayName(g_os_version_inputs.Get()()); }

std::wstring FormatMemoryText(uint64_t available_bytes, uint64_t total_bytes) {
  if (total_bytes == 0) return {};
  constexpr uint64_t kGiB = 1ull << 30;
  // Available memory rounds down and total rounds up, e.g. 5.5 GiB free of 15.8 GiB gives
  // "5GB（可用）/ 16GB（总内存）".
  return fmt::format(L"{}GB（可用）/ {}GB（总内存）", available_bytes / kGiB, (total_bytes + kGiB - 1) / kGiB);
}

std::optional<std::wstring> WmiQueryFirstString(const std::wstring& wql, const std::wstring& property) {
  WmiSource* wmi = g_facts_wmi.Get();
  if (!wmi) return std::nullopt;
  auto rows = wmi->Query(wql, property, true);
  // Only the first row counts; no source, a failed query, no rows or an empty first row all give
  // nullopt.
  if (!rows || rows->empty() || !rows->front()) return std::nullopt;
  return *rows->front();
}

std::vector<DisplayAdapterInfo> EnumDisplayAdapters() { return g_display_adapters.Get()(); }

std::wstring GetDisplayAdaptersText() {
  std::wstring text;
  for (const DisplayAdapterInfo& adapter : EnumDisplayAdapters()) {
    // One line per adapter, written as description(driver date), separated by line breaks with
    // none at the end.
    if (!text.empty()) text += L"\n";
    text += adapter.description + L"(" + adapter.driver_date + L")";
  }
  return text;
}

AdapterVendor GetAdapterVendor(const std::wstring& hardware_id) {
  static const std::pair<const wchar_t*, AdapterVendor> kTable[] = {
      {L"VEN_10DE", AdapterVendor::kNvidia},   {L"VEN_1002", AdapterVendor::kAmd},
      {L"VEN_8086", AdapterVendor::kIntel},    {L"VEN_5143", AdapterVendor::kQualcomm},
      {L"VEN_QCOM", AdapterVendor::kQualcomm},
  };
  // A case-sensitive substring search in table order; the first needle found anywhere in the ID
  // decides the vendor.
  for (const auto& [needle, vendor] : kTable) {
    if (hardware_id.find(needle) != std::wstring::npos) return vendor;
  }
  return AdapterVendor::kOther;
}

std::wstring ExtractVendorId(const std::wstring& hardware_id) { return FourHexAfter(hardware_id, L"VEN_"); }
std::wstring ExtractDeviceId(const std::wstring& hardware_id) { return FourHexAfter(hardware_id, L"DEV_"); }

std::wstring GetPerformanceModeText() {
  HKEY raw = nullptr;
  if (::RegOpenKeyExW(HKEY_CURRENT_USER, kPerformanceKey, 0, KEY_READ | KEY_WOW64_64KEY, &raw) != ERROR_SUCCESS) {
    return {};
  }
  base::ScopedRegKey key(raw);
  uint64_t value = 0;
  DWORD type = 0, size = sizeof(value);
  if (::RegQueryValueExW(key.get(), L"PerformanceMode", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) !=
          ERROR_SUCCESS ||
      type != REG_QWORD) {
    return {};
  }
  static const wchar_t* const kModes[] = {L"高", L"中", L"低", L"自定义"};
  // Values 0 to 3 pick the four labels in order; anything larger gives empty text.
  return value < std::size(kModes) ? kModes[value] : L"";
}

SystemFacts BuildSystemInfoText() {
  SystemFacts facts;
  // Every label is added even when its text is empty, and the order of the pairs is fixed.
  facts.emplace_back(L"操作系统", GetOsDisplayName());
  facts.emplace_back(L"CPU型号", WmiQueryFirstString(L"SELECT * FROM Win32_Processor", L"Name").value_or(L""));
  facts.emplace_back(L"主板", WmiQueryFirstString(L"SELECT * FROM Win32_BaseBoard", L"Product").value_or(L""));
  const MemoryFigures memory = g_memory_figures.Get()();
  facts.emplace_back(L"内存", FormatMemoryText(memory.available, memory.total));
  facts.emplace_back(L"显卡型号", GetDisplayAdaptersText());
  facts.emplace_back(L"OpenGL版本", Utf8ToWide(GraphicInfoDetector::Instance().opengl_version));
  MultiInst& inst = MultiInst::GetInstance();
  facts.emplace_back(L"Pavoro版本", inst.GetMainVersion());
  facts.emplace_back(L"Pavoro路径", inst.GetComponentVersionDir(kCorvaneKind, false));
  facts.emplace_back(L"性能配置", GetPerformanceModeText());
  return facts;
}
