#pragma once
// Process environment variables set for one scope and put back as they were at its end
// (removed again when they did not exist), in both copies a process keeps: the system's and the
// C runtime's (getenv).

#include <windows.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace test {

class ScopedEnvironment {
 public:
  ScopedEnvironment() = default;
  ~ScopedEnvironment() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) Put(it->first, it->second);
  }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

  // Sets `name` to `value`; nullopt removes it. False when the system refused.
  bool Set(const std::wstring& name, const std::optional<std::wstring>& value) {
    std::optional<std::wstring> previous;
    if (const DWORD size = ::GetEnvironmentVariableW(name.c_str(), nullptr, 0); size != 0) {
      std::wstring text(size, L'\0');
      const DWORD got = ::GetEnvironmentVariableW(name.c_str(), text.data(), size);
      text.resize(got);
      previous = std::move(text);
    }
    saved_.emplace_back(name, std::move(previous));
    return Put(name, value);
  }

 private:
  static bool Put(const std::wstring& name, const std::optional<std::wstring>& value) {
    _wputenv_s(name.c_str(), value ? value->c_str() : L"");
    return ::SetEnvironmentVariableW(name.c_str(), value ? value->c_str() : nullptr) != FALSE;
  }

  std::vector<std::pair<std::wstring, std::optional<std::wstring>>> saved_;
};

}  // namespace test
