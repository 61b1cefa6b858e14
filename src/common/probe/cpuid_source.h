#pragma once
// The processor-identification instruction behind a seam, so that the rules reading it
// can be fed recorded register values.

#include <cstdint>
#include <string>

struct CpuidRegs {
  uint32_t eax = 0;
  uint32_t ebx = 0;
  uint32_t ecx = 0;
  uint32_t edx = 0;
};

class CpuidSource {
 public:
  virtual ~CpuidSource() = default;
  virtual CpuidRegs Query(uint32_t leaf) const = 0;
};

// The processor itself.
const CpuidSource& RealCpuid();

// The 48-byte brand text of leaves 0x80000002..4, up to its first zero byte.
std::string CpuBrandFromCpuid(const CpuidSource& cpuid);
