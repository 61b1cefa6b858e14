#pragma once
// The machine description of the diagnosis report: nine labelled facts, and the small probes
// behind them. Every probe degrades to an empty text; none logs or throws.

#include <windows.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/seam.h"
#include "probe/wmi_query.h"

enum class AdapterVendor : int32_t { kOther = 0, kIntel = 1, kAmd = 2, kNvidia = 3, kQualcomm = 4 };

struct DisplayAdapterInfo {
  AdapterVendor vendor = AdapterVendor::kOther;
  std::wstring description;
  std::wstring driver_date;
  std::wstring driver_version;
  std::wstring device_id;
  std::wstring vendor_id;
};

using SystemFacts = std::vector<std::pair<std::wstring, std::wstring>>;

SystemFacts BuildSystemInfoText();
std::wstring GetOsDisplayName();
std::optional<std::wstring> WmiQueryFirstString(const std::wstring& wql, const std::wstring& property);
std::vector<DisplayAdapterInfo> EnumDisplayAdapters();
std::wstring GetDisplayAdaptersText();
AdapterVendor GetAdapterVendor(const std::wstring& hardware_id);
std::wstring ExtractVendorId(const std::wstring& hardware_id);
std::wstring ExtractDeviceId(const std::wstring& hardware_id);
std::wstring GetPerformanceModeText();

// What the Windows name is made of.
struct OsVersionInputs {
  ULONG major = 0, minor = 0, build = 0;  // build: low 16 bits only
  WORD architecture = PROCESSOR_ARCHITECTURE_UNKNOWN;
  std::wstring display_version;
  std::wstring release_id;
};
std::wstring FormatOsDisplayName(const OsVersionInputs& inputs);
// "{}GB（可用）/ {}GB（总内存）": available rounded down, total rounded up; empty for a total of 0.
std::wstring FormatMemoryText(uint64_t available_bytes, uint64_t total_bytes);

// Machine access, replaceable by tests.
struct MemoryFigures {
  uint64_t available = 0;
  uint64_t total = 0;
};
extern base::Seam<std::function<OsVersionInputs()>> g_os_version_inputs;
extern base::Seam<std::function<std::vector<DisplayAdapterInfo>()>> g_display_adapters;
extern base::Seam<WmiSource*> g_facts_wmi;
extern base::Seam<std::function<MemoryFigures()>> g_memory_figures;
