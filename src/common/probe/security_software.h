#pragma once
// Which security products are installed, as one stored sum of weights ("SecuritySoftwareType"
// under the product key). Only the store program measures it; every program reads it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/seam.h"

// Display names of the installed antivirus products, or nothing when the Security Center
// could not be asked (COM, WMI, the query or the enumeration failed or ran out of time).
using AntivirusLister = std::function<std::optional<std::vector<std::wstring>>()>;
base::Seam<AntivirusLister>& AntivirusListerSeam();

// The platform answer through WMI. Never sets the process's COM security: it may run on any
// thread of a process that has its own idea of that. The walk is bounded by `budget`.
std::optional<std::vector<std::wstring>> ListAntivirusProducts(
    std::chrono::milliseconds budget = std::chrono::seconds(10));

// One step of the walk over the query's rows: asked with the time left, it answers the HRESULT
// of the enumerator's Next, whether a row came, and the row's display name when it is text.
struct AntivirusRow {
  long result = 0;
  bool returned = false;
  std::optional<std::wstring> name;
};
using AntivirusRowSource = std::function<AntivirusRow(std::chrono::milliseconds left)>;
// The bounded walk: it fails when the time runs out, a step times out or fails, or more rows
// come than any machine has products.
std::optional<std::vector<std::wstring>> WalkAntivirusRows(const AntivirusRowSource& next,
                                                           std::chrono::milliseconds budget,
                                                           const std::function<std::chrono::steady_clock::time_point()>& now);
inline constexpr size_t kMaxAntivirusProducts = 64;

class SecuritySoftwareProbe {
 public:
  SecuritySoftwareProbe(std::wstring product_key, std::wstring exe_name);

  // The stored sum, or 0 while none is stored; starts the probe once in the store program.
  int64_t GetSecuritySoftwareType();
  // Writes the sum; a failed listing leaves the stored value as it is.
  bool ProbeSecuritySoftware();

  // Tests wait for the probe thread through this.
  void set_after_probe(std::function<void()> done) { after_probe_ = std::move(done); }

 private:
  std::wstring product_key_;
  std::wstring exe_name_;
  std::mutex cache_mutex_;
  int32_t cache_ = -1;
  std::once_flag probe_once_;
  std::function<void()> after_probe_;
};

// The process's probe, over the product key and the running program's name.
int64_t GetSecuritySoftwareType();
