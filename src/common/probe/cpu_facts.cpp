/*
 * Derives processor, operating-system, architecture, memory and virtualisation facts. The decision
 * rules take their inputs as arguments or through a CpuidSource, and thin wrappers feed them the
 * live processor, Windows calls or the registry, so the rules can run on recorded values. CPUID
 * answers and the hardware summary are computed once into function-local statics, while the
 * firmware flag is asked again on each call.
 */
#include "probe/cpu_facts.h"

#include <cstring>
#include <mutex>
#include <thread>

#include "base/registry.h"
#include "base/scoped_handle.h"
#include "product/multi_inst.h"

namespace {

// Compares a register with the first four characters of `text` as they lie in memory, the order in
// which CPUID returns vendor text.
bool RegsSpell(uint32_t reg, const char (&text)[5]) {
  uint32_t expected = 0;
  std::memcpy(&expected, text, 4);
  return reg == expected;
}

// Leaf 0's vendor text, spelt across EBX, EDX, ECX.
bool IsIntelLeaf(const CpuidRegs& leaf0) {
  return RegsSpell(leaf0.ebx, "Genu") && RegsSpell(leaf0.edx, "ineI") && RegsSpell(leaf0.ecx, "ntel");
}

bool IsAmdLeaf(const CpuidRegs& leaf0) {
  return RegsSpell(leaf0.ebx, "Auth") && RegsSpell(leaf0.edx, "enti") && RegsSpell(leaf0.ecx, "cAMD");
}

}  // namespace

CpuVendor CpuVendorFromCpuid(const CpuidSource& cpuid) {
  const CpuidRegs leaf0 = cpuid.Query(0);
  // EAX of leaf 0 is the highest standard leaf; below 1, or negative when read as signed, the
  // vendor is not judged.
  if (static_cast<int32_t>(leaf0.eax) < 1) return kCpuVendorUnknown;
  if (IsIntelLeaf(leaf0)) return kCpuVendorIntel;
  if (IsAmdLeaf(leaf0)) return kCpuVendorAmd;
  return kCpuVendorOther;
}

const char* CpuVendorName(CpuVendor vendor) {
  switch (vendor) {
    case kCpuVendorIntel:
      return "Intel";
    case kCpuVendorAmd:
      return "AMD";
    case kCpuVendorOther:
      return "Other";
    default:
      return "Unknown";
  }
}

void GetCpuVendorAndBrand(CpuVendor& vendor, std::string& brand) {
  brand = CpuBrandFromCpuid(RealCpuid());
  vendor = CpuVendorFromCpuid(RealCpuid());
}

int32_t ComputeVtSupported(const CpuidSource& cpuid) {
  const CpuidRegs leaf0 = cpuid.Query(0);
  // Uses bit 5 of leaf 1's ECX for Intel and bit 2 of leaf 0x80000001's ECX for AMD; -1 means the
  // vendor is neither, so support cannot be judged.
  if (IsIntelLeaf(leaf0)) return (cpuid.Query(1).ecx >> 5) & 1;
  if (IsAmdLeaf(leaf0)) return (cpuid.Query(0x80000001u).ecx >> 2) & 1;
  return -1;
}

int32_t ComputeHyperVRunning(const CpuidSource& cpuid) {
  // Bit 31 of leaf 1's ECX must be set before the leaves from 0x40000000 up are read.
  if (((cpuid.Query(1).ecx >> 31) & 1) == 0) return 0;
  const CpuidRegs vendor = cpuid.Query(0x40000000u);
  // The highest hypervisor leaf must exceed 0x40000004; the signed cast also fails any value with
  // its top bit set.
  if (static_cast<int32_t>(vendor.eax) <= 0x40000004) return 0;
  // The vendor text is read in EBX, ECX, EDX order here, unlike leaf 0's EBX, EDX, ECX.
  if (!RegsSpell(vendor.ebx, "Micr") || !RegsSpell(vendor.ecx, "osof") || !RegsSpell(vendor.edx, "t Hv")) return 0;
  if (cpuid.Query(0x40000001u).eax != 0x31237648u) return 0;
  // Every earlier check must pass before this bit is read; a different value in leaf 0x40000001
  // gives 0 even when the vendor text matches.
  return (cpuid.Query(0x40000003u).ebx & 0x800) ? 1 : 0;
}

int32_t ComputeVtEnabled(int32_t hyperv_running, int32_t vt_supported, bool firmware_vt_enabled) {
  // A running Hyper-V counts as enabled whatever else holds; otherwise unknown support stays -1,
  // and support needs the firmware flag, e.g. (0, 1, false) gives 0 and (0, 1, true) gives 1.
  if (hyperv_running == 1) return 1;
  if (vt_supported == -1) return -1;
  if (vt_supported != 1) return 0;
  return firmware_vt_enabled ? 1 : 0;
}

int32_t IsVtSupported() {
  // Initialised thread-safely on the first call; later calls return the cached answer.
  static const int32_t value = ComputeVtSupported(RealCpuid());
  return value;
}

int32_t IsHyperVRunning() {
  static const int32_t value = ComputeHyperVRunning(RealCpuid());
  return value;
}

int32_t IsVtEnabled() {
  // PF_VIRT_FIRMWARE_ENABLED; counted only when the call answers exactly 1.
  return ComputeVtEnabled(IsHyperVRunning(), IsVtSupported(), ::IsProcessorFeaturePresent(21) == 1);
}

std::string FormatOsVersion(ULONG major, ULONG minor, ULONG build) {
  // Only the low 16 bits of the build are kept, e.g. major 10, minor 0, build 0xF0004A61 gives
  // "10.0.19041".
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(build & 0xFFFF);
}

std::string GetOsVersionString() {
  const base::ScopedModule ntdll(::LoadLibraryW(L"ntdll.dll"));
  if (!ntdll) return std::string();
  using Fn = void(WINAPI*)(ULONG*, ULONG*, ULONG*);
  auto fn = reinterpret_cast<Fn>(reinterpret_cast<void*>(::GetProcAddress(ntdll.get(), "RtlGetNtVersionNumbers")));
  std::string text;
  if (fn) {
    ULONG major = 0, minor = 0, build = 0;
    fn(&major, &minor, &build);
    text = FormatOsVersion(major, minor, build);
  }
  return text;
}

USHORT ChooseNativeArchitecture(bool detect_arm64, std::optional<USHORT> wow64_native_machine,
                                USHORT system_info_architecture) {
  // 12 is the code ArchitectureName calls ARM64; in every other case the SYSTEM_INFO code stands.
  if (detect_arm64 && wow64_native_machine && *wow64_native_machine == 0xAA64) return 12;
  return system_info_architecture;
}

USHORT GetNativeProcessorArchitecture(bool detect_arm64) {
  HMODULE kernel32 = ::GetModuleHandleW(L"kernel32.dll");
  std::optional<USHORT> native_machine;
  if (detect_arm64 && kernel32) {
    using Wow64Fn = BOOL(WINAPI*)(HANDLE, USHORT*, USHORT*);
    // Looked up by name so the program still runs where kernel32 lacks this export; a failed call
    // leaves native_machine empty.
    auto fn = reinterpret_cast<Wow64Fn>(reinterpret_cast<void*>(::GetProcAddress(kernel32, "IsWow64Process2")));
    USHORT process_machine = 0, machine = 0;
    if (fn && fn(::GetCurrentProcess(), &process_machine, &machine)) native_machine = machine;
  }
  SYSTEM_INFO info = {};
  using InfoFn = void(WINAPI*)(SYSTEM_INFO*);
  auto native_info = kernel32 ? reinterpret_cast<InfoFn>(reinterpret_cast<void*>(
                                    ::GetProcAddress(kernel32, "GetNativeSystemInfo")))
                              : nullptr;
  if (native_info) {
    native_info(&info);
  } else {
    ::GetSystemInfo(&info);
  }
  return ChooseNativeArchitecture(detect_arm64, native_machine, info.wProcessorArchitecture);
}

std::string ArchitectureName(USHORT code) {
  switch (code) {
    case 0:
      return "x86";
    case 5:
      return "ARM";
    case 6:
      return "IA64";
    case 9:
      return "x64";
    case 12:
      return "ARM64";
    default:
      return "Unknown";
  }
}

std::string GetCpuArchitectureName(bool detect_arm64) {
  return ArchitectureName(GetNativeProcessorArchitecture(detect_arm64));
}

int32_t MemoryGiB(std::optional<uint64_t> installed_kib, uint64_t total_physical_bytes) {
  // The installed figure is in KiB, so shifting by 20 gives GiB rounded down, e.g. 16777216 KiB
  // gives 16. A zero or missing figure falls back to total physical bytes rounded up, e.g.
  // 17000000000 gives 16.
  if (installed_kib && *installed_kib != 0) return static_cast<int32_t>(*installed_kib >> 20);
  constexpr uint64_t kGiB = 1ull << 30;
  return static_cast<int32_t>((total_physical_bytes + kGiB - 1) / kGiB);
}

int64_t ReadVdiImageDiscType(int64_t& cache, const std::wstring& product_key) {
  // -1 marks not read yet. A missing value returns 0 without filling the cache, so later calls
  // look again.
  if (cache != -1) return cache;
  if (!RegHasQword(product_key, L"VDIImageDiscType")) return 0;
  cache = static_cast<int64_t>(RegGetQword(HKEY_LOCAL_MACHINE, product_key, L"VDIImageDiscType", 0));
  return cache;
}

int64_t GetVdiImageDiscType() {
  // A plain value: concurrent first callers read the same registry value.
  static int64_t cache = -1;
  return ReadVdiImageDiscType(cache, MultiInst::GetInstance().GetRegKey(0));
}

const HardwareSummary& GetHardwareSummary() {
  static const HardwareSummary summary = [] {
    HardwareSummary s;
    s.logical_processors = static_cast<int32_t>(std::thread::hardware_concurrency());
    std::optional<uint64_t> installed;
    ULONGLONG kib = 0;
    if (::GetPhysicallyInstalledSystemMemory(&kib)) installed = kib;
    MEMORYSTATUSEX status = {};
    status.dwLength = sizeof(status);
    const uint64_t total = ::GlobalMemoryStatusEx(&status) ? status.ullTotalPhys : 0;
    s.memory_gib = MemoryGiB(installed, total);
    // With false the SYSTEM_INFO code is reported as it is; with true IsWow64Process2's answer may
    // turn it into ARM64.
    s.architecture = GetCpuArchitectureName(false);
    s.native_architecture = GetCpuArchitectureName(true);
    CpuVendor vendor = kCpuVendorUnknown;
    GetCpuVendorAndBrand(vendor, s.brand);
    s.vendor_name = CpuVendorName(vendor);
    s.os_version = GetOsVersionString();
    return s;
  }();
  return summary;
}
