/*
 * Keeps one ProcessCpuUsage per process id in a heap table guarded by one mutex, and reads CPU
 * load through it with retries. Pruning and listing ids work on the same table. Private memory is
 * counted apart from that, by walking the target's address space through the replaceable region
 * query.
 */
#include "probe/process_sampler.h"

#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "base/process.h"

base::Seam<SamplerSleep> g_sampler_sleep{
    SamplerSleep([](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); })};
base::Seam<RegionQuery> g_region_query{RegionQuery([](HANDLE process, const void* address,
                                                      MEMORY_BASIC_INFORMATION* info) {
  return ::VirtualQueryEx(process, address, info, sizeof(*info));
})};

namespace {

constexpr int kTries = 3;
constexpr std::chrono::milliseconds kPause(250);

struct SamplerTable {
  std::mutex lock;
  std::map<uint32_t, std::unique_ptr<ProcessCpuUsage>> samplers;
};

SamplerTable& Table() {
  static auto* table = new SamplerTable();  // never destroyed: detached workers may still use it at exit
  return *table;
}

}  // namespace

int GetProcessCpuUsage(uint32_t pid) {
  if (pid == 0) return -1;
  SamplerTable& table = Table();
  std::lock_guard<std::mutex> hold(table.lock);
  // operator[] adds an empty entry for a new pid, which is filled at once; a pid whose samples all
  // fail keeps its sampler.
  auto& sampler = table.samplers[pid];
  if (!sampler) sampler = std::make_unique<ProcessCpuUsage>(pid);
  const SamplerSleep sleep = g_sampler_sleep.Get();
  // A pause follows every failed sample, the last included, so a pid that never answers costs 750
  // ms with the lock held.
  for (int attempt = 0; attempt < kTries; ++attempt) {
    const int16_t value = sampler->Sample();
    if (value != -1) return value;
    sleep(kPause);
  }
  return -1;
}

void PruneProcessCpuSamplers(const std::set<uint32_t>& keep) {
  if (keep.empty()) return;
  SamplerTable& table = Table();
  std::lock_guard<std::mutex> hold(table.lock);
  for (auto it = table.samplers.begin(); it != table.samplers.end();) {
    // erase returns the following element, so both branches move the loop on.
    it = keep.count(it->first) ? std::next(it) : table.samplers.erase(it);
  }
}

std::vector<uint32_t> ProcessCpuSamplerIds() {
  SamplerTable& table = Table();
  std::lock_guard<std::mutex> hold(table.lock);
  std::vector<uint32_t> ids;
  for (const auto& entry : table.samplers) ids.push_back(entry.first);
  return ids;
}

uint64_t GetProcessPrivateMemoryKb(HANDLE process) {
  const RegionQuery query = g_region_query.Get();
  uint64_t bytes = 0;
  uintptr_t address = 0;
  MEMORY_BASIC_INFORMATION info{};
  // The walk starts at address 0; a query answering 0, at the end of the space or on failure, ends
  // it.
  while (query(process, reinterpret_cast<const void*>(address), &info) != 0) {
    // Only committed memory counts, and of image regions only read-write or write-copy ones.
    if (info.State == MEM_COMMIT &&
        (info.Type == MEM_PRIVATE ||
         (info.Type == MEM_IMAGE && (info.Protect == PAGE_READWRITE || info.Protect == PAGE_WRITECOPY)))) {
      bytes += info.RegionSize;
    }
    // Example: a region at 0x10000 of size 0x1000 moves the walk to 0x11000; a next of 0 means the
    // sum wrapped past the top.
    const uintptr_t next = reinterpret_cast<uintptr_t>(info.BaseAddress) + info.RegionSize;
    // A region that does not move the walk forward would loop for ever.
    if (next == 0 || next <= address) break;
    address = next;
  }
  // Integer division: 1023 bytes report as 0 KiB.
  return bytes / 1024;
}
