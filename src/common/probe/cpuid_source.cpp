/*
 * Wraps the CPUID instruction as the source RealCpuid returns, and builds the processor brand text
 * from any source.
 */
#include "probe/cpuid_source.h"

#include <cpuid.h>

#include <cstring>

namespace {

class HardwareCpuid final : public CpuidSource {
 public:
  CpuidRegs Query(uint32_t leaf) const override {
    CpuidRegs regs;
    __cpuid_count(leaf, 0, regs.eax, regs.ebx, regs.ecx, regs.edx);
    return regs;
  }
};

}  // namespace

const CpuidSource& RealCpuid() {
  static const HardwareCpuid cpuid;
  return cpuid;
}

std::string CpuBrandFromCpuid(const CpuidSource& cpuid) {
  // 49 bytes: three leaves of 16 bytes, plus a final zero that is never overwritten, so the text
  // is always terminated.
  char brand[49] = {};
  for (uint32_t i = 0; i < 3; ++i) {
    const CpuidRegs regs = cpuid.Query(0x80000002u + i);
    const uint32_t words[4] = {regs.eax, regs.ebx, regs.ecx, regs.edx};
    std::memcpy(brand + i * 16, words, 16);
  }
  return std::string(brand);
}
