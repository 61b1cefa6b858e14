#pragma once
// Starting the test helper program (tools/test_helper) as a second process and reading
// what it recorded.

#include <windows.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

namespace test {

std::filesystem::path HelperExe();

// A named manual-reset event with a unique name, for handshakes with the helper.
class NamedEvent {
 public:
  NamedEvent();
  ~NamedEvent();
  NamedEvent(const NamedEvent&) = delete;
  NamedEvent& operator=(const NamedEvent&) = delete;
  const std::wstring& name() const { return name_; }
  void Set() { ::SetEvent(handle_); }
  bool Wait(DWORD ms) { return ::WaitForSingleObject(handle_, ms) == WAIT_OBJECT_0; }

 private:
  std::wstring name_;
  HANDLE handle_;
};

// Starts `exe` with `"exe" tail` through CreateProcess; null on failure. The caller closes it.
HANDLE StartHelper(const std::filesystem::path& exe, const std::wstring& tail);
// Waits for the process at most `bound_ms`, returns its exit code and closes the handle. Past the
// bound a line says what was waited for, the process is ended and 0xFFFFFFFF returned.
DWORD WaitAndClose(HANDLE process, DWORD bound_ms = 60000);
// The JSON lines the helper appended to `file`.
std::vector<nlohmann::json> ReadRecords(const std::filesystem::path& file);

}  // namespace test
