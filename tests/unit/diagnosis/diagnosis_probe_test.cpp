// Process sampler and the machine description of the diagnosis report, on fixed inputs and on
// real helper processes.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <thread>
#include <vector>

#include "base/registry.h"
#include "helper_process.h"
#include "probe/diagnosis_facts.h"
#include "probe/process_sampler.h"
#include "registry_redirect.h"

namespace {

using std::chrono::milliseconds;

struct SleepRecord {
  std::vector<milliseconds> pauses;
  base::Seam<SamplerSleep>::ScopedOverride Install(bool really_sleep = false) {
    return g_sampler_sleep.Override([this, really_sleep](milliseconds pause) {
      pauses.push_back(pause);
      if (really_sleep) std::this_thread::sleep_for(pause);
    });
  }
};

// Purpose: pid 0 and unreadable processes give -1 (the latter after three 250 ms pauses).
TEST(ProcessSamplerTest, NoProcessGivesMinusOne) {
  SleepRecord sleeps;
  auto restore = sleeps.Install();
  EXPECT_EQ(GetProcessCpuUsage(0), -1);
  EXPECT_TRUE(sleeps.pauses.empty());
  const auto ids = ProcessCpuSamplerIds();
  EXPECT_EQ(std::count(ids.begin(), ids.end(), 0u), 0);

  EXPECT_EQ(GetProcessCpuUsage(0xFFFFFFF0u), -1);
  EXPECT_EQ(sleeps.pauses, (std::vector<milliseconds>{milliseconds(250), milliseconds(250), milliseconds(250)}));
  PruneProcessCpuSamplers({1});
}

// Purpose: a running process gets a reading on the second or third try, and a call within
// 250 ms of the last sample answers the cached value without pausing.
TEST(ProcessSamplerTest, RunningProcessGetsReadingThenCachedValue) {
  test::NamedEvent quit;
  HANDLE helper = test::StartHelper(test::HelperExe(), L"--helper-wait=" + quit.name());
  ASSERT_NE(helper, nullptr);
  const DWORD pid = ::GetProcessId(helper);
  SleepRecord sleeps;
  {
    auto restore = sleeps.Install(true);
    const int first = GetProcessCpuUsage(pid);
    EXPECT_GE(first, 0);
    EXPECT_LE(first, 100);
    EXPECT_GE(sleeps.pauses.size(), 1u);
    EXPECT_LE(sleeps.pauses.size(), 2u);
    sleeps.pauses.clear();
    EXPECT_EQ(GetProcessCpuUsage(pid), first);
    EXPECT_TRUE(sleeps.pauses.empty());
  }
  quit.Set();
  test::WaitAndClose(helper);
  PruneProcessCpuSamplers({1});
}

// Purpose: pruning keeps exactly the listed ids; an empty set keeps everything.
TEST(ProcessSamplerTest, PruneKeepsListedIds) {
  SleepRecord sleeps;
  auto restore = sleeps.Install();
  for (uint32_t pid : {0xFFFFFF01u, 0xFFFFFF02u, 0xFFFFFF03u}) GetProcessCpuUsage(pid);
  PruneProcessCpuSamplers({});
  EXPECT_EQ(ProcessCpuSamplerIds(), (std::vector<uint32_t>{0xFFFFFF01u, 0xFFFFFF02u, 0xFFFFFF03u}));
  PruneProcessCpuSamplers({0xFFFFFF01u, 0xFFFFFF02u});
  EXPECT_EQ(ProcessCpuSamplerIds(), (std::vector<uint32_t>{0xFFFFFF01u, 0xFFFFFF02u}));
  PruneProcessCpuSamplers({1});
  EXPECT_TRUE(ProcessCpuSamplerIds().empty());
}

// Purpose: private memory counts committed private regions and only the writable pages of images.
TEST(ProcessSamplerTest, PrivateMemoryCountsWritableImagePagesAndPrivateRegions) {
  struct Region {
    uintptr_t base;
    SIZE_T size;
    DWORD state, type, protect;
  };
  const std::vector<Region> regions = {
      {0x10000, 0x4000, MEM_COMMIT, MEM_PRIVATE, PAGE_READONLY},                 // counted
      {0x14000, 0x100000, MEM_COMMIT, MEM_IMAGE, PAGE_EXECUTE_READ},             // image code: not
      {0x114000, 0x2000, MEM_COMMIT, MEM_IMAGE, PAGE_READWRITE},                 // counted
      {0x116000, 0x1000, MEM_COMMIT, MEM_IMAGE, PAGE_WRITECOPY},                 // counted
      {0x117000, 0x1000, MEM_COMMIT, MEM_IMAGE, PAGE_READWRITE | PAGE_GUARD},    // other bits: not
      {0x118000, 0x8000, MEM_RESERVE, MEM_PRIVATE, 0},                           // reserved: not
      {0x120000, 0x3000, MEM_COMMIT, MEM_MAPPED, PAGE_READWRITE},                // mapped: not
  };
  auto restore = g_region_query.Override([&](HANDLE, const void* address, MEMORY_BASIC_INFORMATION* info) -> SIZE_T {
    for (const Region& r : regions) {
      if (reinterpret_cast<uintptr_t>(address) == r.base) {
        *info = {};
        info->BaseAddress = reinterpret_cast<void*>(r.base);
        info->RegionSize = r.size;
        info->State = r.state;
        info->Type = r.type;
        info->Protect = r.protect;
        return sizeof(*info);
      }
    }
    if (reinterpret_cast<uintptr_t>(address) == 0) {  // the walk starts at 0: a free region up to the first
      *info = {};
      info->RegionSize = 0x10000;
      info->State = MEM_FREE;
      return sizeof(*info);
    }
    return 0;
  });
  EXPECT_EQ(GetProcessPrivateMemoryKb(nullptr), (0x4000 + 0x2000 + 0x1000) / 1024u);
}

// Purpose: the real walk over this process finds memory; a handle without rights gives 0.
TEST(ProcessSamplerTest, PrivateMemoryOfRealProcess) {
  EXPECT_GT(GetProcessPrivateMemoryKb(::GetCurrentProcess()), 1024u);
  EXPECT_EQ(GetProcessPrivateMemoryKb(nullptr), 0u);
}

// Purpose: the Windows name follows the version, architecture and release inputs.
TEST(DiagnosisFactsTest, OsDisplayName) {
  struct Case {
    OsVersionInputs in;
    const wchar_t* expected;
  };
  const Case cases[] = {
      {{10, 0, 19045, PROCESSOR_ARCHITECTURE_AMD64, L"22H2", L"2009"}, L"Microsoft Windows 10 64位 22H2"},
      {{10, 0, 22000, PROCESSOR_ARCHITECTURE_AMD64, L"21H2", L""}, L"Microsoft Windows 11 64位 21H2"},
      {{10, 0, 17763, PROCESSOR_ARCHITECTURE_INTEL, L"", L"1809"}, L"Microsoft Windows 10 32位 1809"},
      {{10, 0, 22631, PROCESSOR_ARCHITECTURE_ARM64, L"23H2", L""}, L"Microsoft Windows 11 23H2"},
      {{6, 3, 9600, PROCESSOR_ARCHITECTURE_AMD64, L"", L""}, L"Microsoft Windows 8.1 64位 "},
      {{6, 2, 9200, PROCESSOR_ARCHITECTURE_AMD64, L"", L""}, L"Microsoft Windows 8 64位 "},
      {{6, 1, 7601, PROCESSOR_ARCHITECTURE_AMD64, L"", L""}, L"Microsoft Windows 7 64位 "},
      {{5, 1, 2600, PROCESSOR_ARCHITECTURE_INTEL, L"", L""}, L"Microsoft Windows  32位 "},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatOsDisplayName(c.in), c.expected) << c.in.build;
}

// Purpose: memory text rounds available down and total up; a zero total gives nothing.
TEST(DiagnosisFactsTest, MemoryText) {
  constexpr uint64_t kGiB = 1ull << 30;
  EXPECT_EQ(FormatMemoryText(kGiB * 34 / 10, 8 * kGiB), L"3GB（可用）/ 8GB（总内存）");
  EXPECT_EQ(FormatMemoryText(kGiB, kGiB * 79 / 10), L"1GB（可用）/ 8GB（总内存）");
  EXPECT_EQ(FormatMemoryText(kGiB, 0), L"");
}

// Purpose: vendor, vendor id and device id from a hardware id.
TEST(DiagnosisFactsTest, HardwareIdParts) {
  struct Case {
    const wchar_t* id;
    AdapterVendor vendor;
    const wchar_t* ven;
    const wchar_t* dev;
  };
  const Case cases[] = {
      {L"PCI\\VEN_10DE&DEV_2484&SUBSYS_14611462", AdapterVendor::kNvidia, L"10DE", L"2484"},
      {L"PCI\\VEN_1002&DEV_73bf", AdapterVendor::kAmd, L"1002", L"73bf"},
      {L"PCI\\VEN_8086&DEV_9A49", AdapterVendor::kIntel, L"8086", L"9A49"},
      {L"ACPI\\VEN_QCOM&DEV_043A", AdapterVendor::kQualcomm, L"", L"043A"},
      {L"PCI\\ven_10de&dev_2484", AdapterVendor::kOther, L"", L""},
      {L"", AdapterVendor::kOther, L"", L""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GetAdapterVendor(c.id), c.vendor) << c.id;
    EXPECT_EQ(ExtractVendorId(c.id), c.ven) << c.id;
    EXPECT_EQ(ExtractDeviceId(c.id), c.dev) << c.id;
  }
}

// Purpose: the performance mode is read only as a REG_QWORD of 0 to 3.
TEST(DiagnosisFactsTest, PerformanceModeText) {
  test::ScopedRegistryRedirect redirect;
  const wchar_t* key = L"SOFTWARE\\Pelkrow\\Corvane\\Settings\\Common";
  EXPECT_EQ(GetPerformanceModeText(), L"");
  for (const auto& [value, text] : std::map<uint64_t, std::wstring>{{0, L"高"}, {1, L"中"}, {2, L"低"}, {3, L"自定义"}, {4, L""}}) {
    ASSERT_TRUE(RegSetQword(HKEY_CURRENT_USER, key, L"PerformanceMode", value));
    EXPECT_EQ(GetPerformanceModeText(), text) << value;
  }
  const DWORD dword = 1;
  ASSERT_EQ(::RegSetKeyValueW(HKEY_CURRENT_USER, key, L"PerformanceMode", REG_DWORD, &dword, sizeof(dword)), ERROR_SUCCESS);
  EXPECT_EQ(GetPerformanceModeText(), L"");
}

class FakeWmi : public WmiSource {
 public:
  std::map<std::wstring, std::wstring> answers;  // wql|property -> text
  std::optional<std::vector<std::optional<std::wstring>>> Query(const std::wstring& wql, const std::wstring& property,
                                                                bool first_only) override {
    EXPECT_TRUE(first_only);
    auto it = answers.find(wql + L"|" + property);
    if (it == answers.end()) return std::nullopt;
    return std::vector<std::optional<std::wstring>>{it->second};
  }
};

// Purpose: nine facts in their order, from the machine seams; failed probes give empty texts.
TEST(DiagnosisFactsTest, SystemInfoTextHasNinePairsInOrder) {
  test::ScopedRegistryRedirect redirect;
  FakeWmi wmi;
  wmi.answers[L"SELECT * FROM Win32_Processor|Name"] = L"Test CPU 3000";
  auto r1 = g_facts_wmi.Override(&wmi);
  auto r2 = g_os_version_inputs.Override([] { return OsVersionInputs{10, 0, 19045, PROCESSOR_ARCHITECTURE_AMD64, L"22H2", L""}; });
  auto r3 = g_display_adapters.Override([] {
    DisplayAdapterInfo a, b;
    a.description = L"Adapter A";
    a.driver_date = L"1-2-2024";
    b.description = L"Adapter B";  // no driver key
    return std::vector<DisplayAdapterInfo>{a, b};
  });
  auto r4 = g_memory_figures.Override([] { return MemoryFigures{2ull << 30, 4ull << 30}; });

  const SystemFacts facts = BuildSystemInfoText();
  std::vector<std::wstring> labels;
  for (const auto& fact : facts) labels.push_back(fact.first);
  EXPECT_EQ(labels, (std::vector<std::wstring>{L"操作系统", L"CPU型号", L"主板", L"内存", L"显卡型号", L"OpenGL版本",
                                               L"Pavoro版本", L"Pavoro路径", L"性能配置"}));
  EXPECT_EQ(facts[0].second, L"Microsoft Windows 10 64位 22H2");
  EXPECT_EQ(facts[1].second, L"Test CPU 3000");
  EXPECT_EQ(facts[2].second, L"");  // the board query gave nothing
  EXPECT_EQ(facts[3].second, L"2GB（可用）/ 4GB（总内存）");
  EXPECT_EQ(facts[4].second, L"Adapter A(1-2-2024)\nAdapter B()");
  EXPECT_EQ(facts[8].second, L"");
}

// Purpose: the real probes run under this system without failing (values are the system's).
TEST(DiagnosisFactsTest, RealProbesAnswer) {
  EXPECT_EQ(GetOsDisplayName().rfind(L"Microsoft Windows ", 0), 0u);
  EXPECT_EQ(BuildSystemInfoText().size(), 9u);
  for (const DisplayAdapterInfo& adapter : EnumDisplayAdapters()) EXPECT_FALSE(adapter.description.empty());
}

}  // namespace
