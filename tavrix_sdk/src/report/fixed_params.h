#pragma once
// The telemetry start-up: the client's configuration, the 22 fixed common parameters and the
// probe thread that records the Hyper-V and VT state.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/seam.h"
#include "report/reporter.h"
#include "report/tavrix_config.h"

inline constexpr char kTavrixAppKey[] = "K7RQ2XTB9ZPH4LMC";

void MakeTavrixConfig(TavrixConfig& config);
void InitFixedParams(corvane_report::ReportParams& params);

// Env value types 1 to 4, deciphered with the device id.
std::string GetDecryptedEnvValue(int type);
// The rule on given inputs: "" when either is empty or the text does not decipher.
std::string DecryptEnvValue(const std::string& value, const std::string& device_id);

std::string GetCpuVendorName(int32_t vendor);
// Whole GiB: installed KiB >> 20, else the total physical bytes to the next GiB, else 0.
int32_t PhysicalMemoryGiB(std::optional<uint64_t> installed_kib, std::optional<uint64_t> total_bytes);

bool SaveVtState(int32_t state);
bool SaveHyperVState(int32_t state);

// What the probe thread asks the machine; tests put answers of their own in its place.
struct VirtualizationFacts {
  std::function<bool()> is_windows7;
  std::function<int32_t()> hyperv_running;
  std::function<int32_t()> vt_enabled;
  std::function<void(std::chrono::milliseconds)> sleep;
  std::function<void()> graphics_ready;
  static VirtualizationFacts Platform();
};
base::Seam<VirtualizationFacts>& VirtualizationFactsSeam();

// Body of the probe thread.
void ProbeVirtualizationState();

// How the probe thread is started; tests make it fail.
using ThreadStarter = std::function<void(std::function<void()> body)>;
base::Seam<ThreadStarter>& ProbeThreadStarterSeam();

// Starts reporting: the telemetry client with its configuration and common parameters, the
// reporter's worker, the VT driver probe's saver (SaveVtState) and, once per process, the
// probe thread.
void InitReport();
