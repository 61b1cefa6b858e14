// Processor, OS and board facts from recorded CPUID registers and WMI answers.
#include "probe/cpu_facts.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "base/registry.h"
#include "probe/board_info.h"
#include "registry_redirect.h"

namespace {

// Copies the first four bytes of text into a 32-bit word in memory order, so text must have at
// least four readable bytes.
uint32_t Text4(const char* text) {
  uint32_t value = 0;
  std::memcpy(&value, text, 4);
  return value;
}

class FakeCpuid : public CpuidSource {
 public:
  std::map<uint32_t, CpuidRegs> leaves;
  // A leaf with no recorded answer comes back as all-zero registers, so every feature bit reads as
  // absent.
  CpuidRegs Query(uint32_t leaf) const override {
    const auto it = leaves.find(leaf);
    return it == leaves.end() ? CpuidRegs{} : it->second;
  }
  // Leaf 0 with the vendor text in EBX, EDX, ECX.
  FakeCpuid& Vendor(const char* text, uint32_t max_leaf = 0x16) {
    // Leaf 0 gets max_leaf, then text bytes 0–3, 8–11 and 4–7. Read back as EBX, EDX, ECX, these
    // spell the twelve-character vendor.
    leaves[0] = {max_leaf, Text4(text), Text4(text + 8), Text4(text + 4)};
    return *this;
  }
  FakeCpuid& HyperV(uint32_t max_leaf = 0x4000000B, uint32_t interface = 0x31237648, uint32_t privileges = 0x800) {
    // OR keeps any leaf 1 ECX bits a test set earlier, and adds bit 31.
    leaves[1].ecx |= 1u << 31;
    leaves[0x40000000] = {max_leaf, Text4("Micr"), Text4("osof"), Text4("t Hv")};
    leaves[0x40000001] = {interface, 0, 0, 0};
    leaves[0x40000003] = {0, privileges, 0, 0};
    return *this;
  }
};

TEST(CpuFacts, VendorAndVirtualisationSupport) {
  struct Case {
    const char* what;
    FakeCpuid cpu;
    CpuVendor vendor;
    int32_t vt;
  };
  FakeCpuid intel_vmx;
  intel_vmx.Vendor("GenuineIntel").leaves[1].ecx = 1u << 5;
  FakeCpuid intel_plain;
  // Every ECX bit except bit 5 is set, so only the missing VMX bit decides the result.
  intel_plain.Vendor("GenuineIntel").leaves[1].ecx = ~(1u << 5);
  FakeCpuid amd_svm;
  amd_svm.Vendor("AuthenticAMD").leaves[0x80000001].ecx = 1u << 2;
  FakeCpuid amd_plain;
  amd_plain.Vendor("AuthenticAMD");
  FakeCpuid other;
  // One letter away from "GenuineIntel" gives Other, and the support check then returns -1 even
  // with bit 5 set.
  other.Vendor("GenuineIotel").leaves[1].ecx = 1u << 5;
  FakeCpuid no_leaf;
  // Max leaf 0 still leaves leaf 1 recorded, and the expected support stays 1 while the vendor
  // becomes Unknown.
  no_leaf.Vendor("GenuineIntel", 0).leaves[1].ecx = 1u << 5;
  const Case cases[] = {
      {"Intel with VMX", intel_vmx, kCpuVendorIntel, 1},
      {"Intel without VMX", intel_plain, kCpuVendorIntel, 0},
      {"AMD with SVM", amd_svm, kCpuVendorAmd, 1},
      {"AMD without SVM", amd_plain, kCpuVendorAmd, 0},
      {"near miss of Intel", other, kCpuVendorOther, -1},
      {"no standard leaf", no_leaf, kCpuVendorUnknown, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(CpuVendorFromCpuid(c.cpu), c.vendor);
    EXPECT_EQ(ComputeVtSupported(c.cpu), c.vt);
  }
  EXPECT_STREQ(CpuVendorName(kCpuVendorUnknown), "Unknown");
  EXPECT_STREQ(CpuVendorName(kCpuVendorOther), "Other");
}

TEST(CpuFacts, HyperVNeedsEveryCondition) {
  struct Case {
    const char* what;
    FakeCpuid cpu;
    int32_t running;
  };
  FakeCpuid all;
  all.HyperV();
  // Each copy of all changes exactly one condition, so a 0 result pins that condition alone.
  FakeCpuid no_bit = all;
  no_bit.leaves[1].ecx = 0;
  FakeCpuid low_leaf;
  // Max leaf 0x40000004 is below the default 0x4000000B.
  low_leaf.HyperV(0x40000004);
  FakeCpuid other_vendor = all;
  other_vendor.leaves[0x40000000].edx = Text4("t Hx");
  FakeCpuid other_interface;
  other_interface.HyperV(0x4000000B, 0x12345678);
  FakeCpuid no_privilege;
  // 0x7FF sets bits 0 to 10 but not bit 11, which the default 0x800 sets.
  no_privilege.HyperV(0x4000000B, 0x31237648, 0x7FF);
  const Case cases[] = {{"all hold", all, 1},
                        {"no hypervisor bit", no_bit, 0},
                        {"max leaf 0x40000004", low_leaf, 0},
                        {"other vendor", other_vendor, 0},
                        {"other interface", other_interface, 0},
                        {"no partition privilege", no_privilege, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ComputeHyperVRunning(c.cpu), c.running);
  }
}

TEST(CpuFacts, VtEnabledRule) {
  // A first argument of 1 gives 1 whatever follows. Otherwise the result is 0 when the last flag
  // is false, else the middle value (-1, 0 or 1) passes through.
  EXPECT_EQ(ComputeVtEnabled(1, 0, false), 1) << "Hyper-V hides VMX";
  EXPECT_EQ(ComputeVtEnabled(0, -1, true), -1);
  EXPECT_EQ(ComputeVtEnabled(0, 0, true), 0);
  EXPECT_EQ(ComputeVtEnabled(0, 1, false), 0);
  EXPECT_EQ(ComputeVtEnabled(0, 1, true), 1);
}

TEST(CpuFacts, BrandKeepsLeadingBlanksAndStopsAtNul) {
  FakeCpuid cpu;
  // The literal is shorter than 48 bytes, so the array's tail is zero-filled and the brand ends at
  // the first NUL.
  const char brand[49] = "  Intel(R) Core(TM) i7-9700 CPU @ 3.00GHz";
  // Leaves 0x80000002 to 0x80000004 each carry 16 consecutive brand bytes across their four
  // registers.
  for (uint32_t i = 0; i < 3; ++i) {
    uint32_t words[4];
    std::memcpy(words, brand + i * 16, 16);
    cpu.leaves[0x80000002 + i] = {words[0], words[1], words[2], words[3]};
  }
  EXPECT_EQ(CpuBrandFromCpuid(cpu), "  Intel(R) Core(TM) i7-9700 CPU @ 3.00GHz");
  EXPECT_EQ(CpuBrandFromCpuid(FakeCpuid{}), "");
}

TEST(OsFacts, VersionArchitectureAndMemory) {
  EXPECT_EQ(FormatOsVersion(10, 0, 22631), "10.0.22631");
  // Only the low 16 bits of the build count: 70000 − 65536 = 4464.
  EXPECT_EQ(FormatOsVersion(10, 0, 0xF0000000u | 70000u), "10.0.4464");
  // Only a true flag with this machine value gives 12, which the names table maps to "ARM64". Any
  // other case keeps the fallback.
  EXPECT_EQ(ChooseNativeArchitecture(true, 0xAA64, 9), 12);
  EXPECT_EQ(ChooseNativeArchitecture(false, 0xAA64, 9), 9);
  EXPECT_EQ(ChooseNativeArchitecture(true, 0x8664, 9), 9);
  EXPECT_EQ(ChooseNativeArchitecture(true, std::nullopt, 0), 0);
  const std::pair<USHORT, const char*> names[] = {{0, "x86"}, {5, "ARM"},   {6, "IA64"},
                                                  {9, "x64"}, {12, "ARM64"}, {7, "Unknown"}};
  for (const auto& [code, name] : names) EXPECT_EQ(ArchitectureName(code), name);
  // 16777216 / 1048576 = 16, and one less truncates to 15.
  EXPECT_EQ(MemoryGiB(16777216, 1), 16);
  EXPECT_EQ(MemoryGiB(16777215, 1), 15);
  // With no first value the byte count is used and rounded: 15.8 GiB gives 16. A first value of 0
  // falls back the same way.
  EXPECT_EQ(MemoryGiB(std::nullopt, static_cast<uint64_t>(15.8 * (1ull << 30))), 16);
  EXPECT_EQ(MemoryGiB(0, 8ull << 30), 8);
}

TEST(OsFacts, ImageDiscTypeCachedOnlyOncePresent) {
  test::ScopedRegistryRedirect redirect;
  const std::wstring key = L"Software\\CorvaneFactsTest";
  int64_t cache = -1;
  EXPECT_EQ(ReadVdiImageDiscType(cache, key), 0);
  // An absent value returns 0 and leaves the cache at -1, so a later read tries the registry
  // again.
  EXPECT_EQ(cache, -1);
  ASSERT_TRUE(RegSetQword(HKEY_LOCAL_MACHINE, key, L"VDIImageDiscType", 3));
  EXPECT_EQ(ReadVdiImageDiscType(cache, key), 3);
  ASSERT_TRUE(RegSetQword(HKEY_LOCAL_MACHINE, key, L"VDIImageDiscType", 5));
  // Once a value has been cached, the registry is no longer consulted, so the change to 5 is not
  // seen.
  EXPECT_EQ(ReadVdiImageDiscType(cache, key), 3);
}

class FakeWmi : public WmiSource {
 public:
  std::map<std::wstring, std::optional<std::vector<std::optional<std::wstring>>>> answers;
  std::optional<std::vector<std::optional<std::wstring>>> Query(const std::wstring& wql, const std::wstring&,
                                                                bool) override {
    const auto it = answers.find(wql);
    // An unlisted query gives nullopt, a failed query, which differs from an answer whose entries
    // are nullopt.
    return it == answers.end() ? std::nullopt : it->second;
  }
};

TEST(BoardInfo, ManufacturerCleanedAndLastProductWins) {
  const std::wstring kMaker = L"SELECT Manufacturer FROM Win32_BaseBoard";
  const std::wstring kAll = L"SELECT * FROM Win32_BaseBoard";
  FakeWmi wmi;
  wmi.answers[kMaker] = std::vector<std::optional<std::wstring>>{L"ASUSTeK COMPUTER INC.\n"};
  // The last non-null product entry, B450M-A, is the one used.
  wmi.answers[kAll] = std::vector<std::optional<std::wstring>>{L"PRIME", std::nullopt, L"B450M-A"};
  const std::string maker = ReadBoardManufacturer(wmi);
  EXPECT_EQ(maker, "ASUSTeKCOMPUTERINC.");
  EXPECT_EQ(ComposeBoardInfo(wmi, maker), "ASUSTeKCOMPUTERINC.-B450M-A");
  // Spaces, the newline and the word "Manufacturer" are dropped from the text.
  EXPECT_EQ(CleanManufacturerText("Board Manufacturer X"), "BoardX");

  wmi.answers[kAll] = std::vector<std::optional<std::wstring>>{std::nullopt};
  // An answer with only null entries still adds the dash, with nothing after it.
  EXPECT_EQ(ComposeBoardInfo(wmi, maker), "ASUSTeKCOMPUTERINC.-");
  wmi.answers.erase(kAll);
  EXPECT_EQ(ComposeBoardInfo(wmi, maker), "ASUSTeKCOMPUTERINC.") << "a failed query gives the manufacturer alone";
  wmi.answers[kMaker] = std::vector<std::optional<std::wstring>>{std::nullopt};
  EXPECT_EQ(ReadBoardManufacturer(wmi), "");
}

}  // namespace
