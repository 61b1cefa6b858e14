#pragma once
// Process-wide tables that exist before WinMain and live until exit and that no other
// area owns: the security-software weights and the per-process CPU samplers.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/process.h"

// Name fragment of a security product -> its weight. Each weight is its own power of ten,
// so a sum of distinct weights spells out which products were found.
const std::unordered_map<std::wstring, int32_t>& SecuritySoftwareWeights();

// For each display name, the first fragment (in table order) found in it; each weight is
// added at most once whatever number of names matches it.
int32_t SumSecuritySoftwareWeights(const std::vector<std::wstring>& display_names);

struct ProcessCpuSamplerTable {
  std::mutex lock;
  std::map<uint32_t, std::unique_ptr<ProcessCpuUsage>> samplers;
};
ProcessCpuSamplerTable& ProcessCpuSamplers();
