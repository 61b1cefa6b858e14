#pragma once
// "diagnosis.log": the human-readable report at the top of every diagnosis pack.

#include <windows.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/seam.h"

namespace diagnosis {

inline constexpr wchar_t kReportFileName[] = L"diagnosis.log";

// The report's text, each line ended with CR LF; the collector writes it into its held staging
// folder.
std::string DiagnosisLogText();

// Whole-machine load from two readings of the system times (kernel time includes idle).
struct SystemTimes {
  uint64_t idle = 0, kernel = 0, user = 0;
};
// Percent of busy time since `previous`, which becomes `now`; a zero interval counts as 100.
int ComputeSystemCpuLoad(const SystemTimes& now, SystemTimes& previous);

// Machine access, replaceable by tests.
extern base::Seam<std::function<std::optional<SystemTimes>()>> g_system_times;
extern base::Seam<std::function<std::vector<std::wstring>()>> g_display_device_strings;
// The device strings of every display device, in enumeration order (duplicates kept).
std::vector<std::wstring> EnumDisplayDeviceStrings();

}  // namespace diagnosis
