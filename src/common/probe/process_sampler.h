#pragma once
// CPU load and private memory of other processes, for the diagnosis report. One sampler per
// process id lives in a process-wide table, so a report reuses the readings of the previous one.

#include <windows.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <set>
#include <vector>

#include "base/seam.h"

// The process's share of the whole machine in percent, or -1 when no reading came. pid 0 is no
// process. Holds the table's lock while it waits between tries, up to three pauses of 250 ms.
int GetProcessCpuUsage(uint32_t pid);
// Drops the samplers of every process outside `keep`; an empty set keeps everything.
void PruneProcessCpuSamplers(const std::set<uint32_t>& keep);
// Committed private memory in KiB: private regions and the writable (read-write, write-copy)
// pages of images. 0 when nothing can be read.
uint64_t GetProcessPrivateMemoryKb(HANDLE process);

// The ids that have a sampler now, in ascending order.
std::vector<uint32_t> ProcessCpuSamplerIds();

// The pause between tries, and the region query of the memory walk.
using SamplerSleep = std::function<void(std::chrono::milliseconds)>;
extern base::Seam<SamplerSleep> g_sampler_sleep;
using RegionQuery = std::function<SIZE_T(HANDLE, const void*, MEMORY_BASIC_INFORMATION*)>;
extern base::Seam<RegionQuery> g_region_query;
