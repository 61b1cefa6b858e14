#pragma once
// Processor, operating-system and memory facts: vendor and brand, OS version, native
// architecture, virtualisation support, Hyper-V, the image disc type and the summary
// that reports and the environment record carry.

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>

#include "probe/cpuid_source.h"

enum CpuVendor : int32_t {
  kCpuVendorUnknown = 0,
  kCpuVendorIntel = 1,
  kCpuVendorAmd = 2,
  kCpuVendorOther = 3,
};

struct HardwareSummary {
  int32_t logical_processors = 0;
  int32_t memory_gib = 0;
  std::string architecture;
  std::string native_architecture;
  std::string vendor_name;
  std::string brand;
  std::string os_version;
};

void GetCpuVendorAndBrand(CpuVendor& vendor, std::string& brand);
std::string GetOsVersionString();
USHORT GetNativeProcessorArchitecture(bool detect_arm64);
std::string GetCpuArchitectureName(bool detect_arm64);
int32_t IsVtSupported();
int32_t IsVtEnabled();
int32_t IsHyperVRunning();
int64_t GetVdiImageDiscType();
const HardwareSummary& GetHardwareSummary();

// The rules above on given inputs; the functions above feed them the machine's answers.
CpuVendor CpuVendorFromCpuid(const CpuidSource& cpuid);
const char* CpuVendorName(CpuVendor vendor);
int32_t ComputeVtSupported(const CpuidSource& cpuid);
int32_t ComputeHyperVRunning(const CpuidSource& cpuid);
int32_t ComputeVtEnabled(int32_t hyperv_running, int32_t vt_supported, bool firmware_vt_enabled);
std::string FormatOsVersion(ULONG major, ULONG minor, ULONG build);
// wow64_native_machine: what IsWow64Process2 reported, when asked and available.
USHORT ChooseNativeArchitecture(bool detect_arm64, std::optional<USHORT> wow64_native_machine,
                                USHORT system_info_architecture);
std::string ArchitectureName(USHORT code);
// installed_kib: GetPhysicallyInstalledSystemMemory's answer when it succeeded.
int32_t MemoryGiB(std::optional<uint64_t> installed_kib, uint64_t total_physical_bytes);
// The image disc type read from the product key in `root`; cached only once present.
int64_t ReadVdiImageDiscType(int64_t& cache, const std::wstring& product_key);
