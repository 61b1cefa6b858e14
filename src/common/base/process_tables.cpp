/*
 * Holds the security-software weight map and the CPU sampler table as namespace-scope objects and
 * returns references to them.
 */
#include "base/process_tables.h"

#include <set>

namespace {

const std::unordered_map<std::wstring, int32_t> g_security_software_weights = {
    {L"Gardwell", 1},
    {L"360", 10},
    {L"\u91d1\u5c71", 100},
    {L"\u745e\u661f", 1000},
    {L"\u706b\u7ed2", 10000},
};

ProcessCpuSamplerTable g_process_cpu_samplers;

}  // namespace

const std::unordered_map<std::wstring, int32_t>& SecuritySoftwareWeights() { return g_security_software_weights; }

int32_t SumSecuritySoftwareWeights(const std::vector<std::wstring>& display_names) {
  std::set<int32_t> added;
  int32_t sum = 0;
  for (const auto& name : display_names) {
    for (const auto& [fragment, weight] : g_security_software_weights) {
      if (name.find(fragment) == std::wstring::npos) continue;
      // Weights already added are kept in a set: two names matching the fragment of weight 10 add
      // 10 once, not 20.
      if (added.insert(weight).second) sum += weight;
      break;
    }
  }
  return sum;
}

ProcessCpuSamplerTable& ProcessCpuSamplers() { return g_process_cpu_samplers; }
