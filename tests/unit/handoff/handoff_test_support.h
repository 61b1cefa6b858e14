#pragma once
// Shared by the hand-off tests: URL query parsing and stand-in store programs in scratch folders.

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/system_helpers.h"
#include "helper_process.h"

namespace handoff_test {

// "%XY" back to the byte; nothing else is changed.
inline std::string PercentDecode(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out.push_back(static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// The URL's path before "?" and its query members in order, values as they stand.
inline std::pair<std::string, std::vector<std::pair<std::string, std::string>>> SplitUrl(const std::string& url) {
  const size_t q = url.find('?');
  std::vector<std::pair<std::string, std::string>> members;
  std::string rest = url.substr(q + 1);
  size_t start = 0;
  while (start <= rest.size()) {
    size_t end = rest.find('&', start);
    if (end == std::string::npos) end = rest.size();
    const std::string part = rest.substr(start, end - start);
    const size_t eq = part.find('=');
    members.emplace_back(part.substr(0, eq), eq == std::string::npos ? "" : part.substr(eq + 1));
    start = end + 1;
  }
  return {url.substr(0, q), members};
}

inline std::map<std::string, std::string> QueryOf(const std::string& url) {
  std::map<std::string, std::string> out;
  for (auto& [k, v] : SplitUrl(url).second) out[k] = v;
  return out;
}

// The test helper copied under `name` into `folder`, told by its side file to record each run
// into `record` and then set `ready`.
inline std::filesystem::path PlaceStandIn(const std::filesystem::path& folder, const std::wstring& name,
                                          const std::filesystem::path& record, const std::wstring& ready) {
  std::filesystem::create_directories(folder);
  const auto exe = folder / name;
  if (!std::filesystem::exists(exe)) std::filesystem::copy_file(test::HelperExe(), exe);
  std::ofstream side(folder / (name + L".helper"), std::ios::binary);
  side << "--helper-record=" << WideToUtf8(record.wstring()) << "\n";
  side << "--helper-ready=" << WideToUtf8(ready) << "\n";
  return exe;
}

}  // namespace handoff_test
