#include "helper_process.h"

#include <cstdio>
#include <fstream>

#include "base/system_helpers.h"
#include "scratch.h"

namespace test {

std::filesystem::path HelperExe() {
  return (std::filesystem::path(GetExePath()).parent_path() / CORVANE_TEST_HELPER_REL).lexically_normal();
}

NamedEvent::NamedEvent() : name_(L"corvane-test-event-" + NewGuidText()) {
  handle_ = ::CreateEventW(nullptr, TRUE, FALSE, name_.c_str());
}

NamedEvent::~NamedEvent() {
  if (handle_) ::CloseHandle(handle_);
}

HANDLE StartHelper(const std::filesystem::path& exe, const std::wstring& tail) {
  std::wstring command_line = L"\"" + exe.wstring() + L"\" " + tail;
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process = {};
  // Wine fails about one process start in several hundred before the program's first line (it
  // cannot map the shared user data) and the start then reports ERROR_INTERNAL_ERROR; a helper
  // is started again then, with a line that keeps such starts in sight. Any other error is the
  // test's to see.
  for (int attempt = 1;; ++attempt) {
    if (::CreateProcessW(exe.c_str(), command_line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                         &process)) {
      break;
    }
    const DWORD error = ::GetLastError();
    if (error != ERROR_INTERNAL_ERROR || attempt == 3) {
      ::SetLastError(error);
      return nullptr;
    }
    std::fprintf(stderr, "helper start failed with %lu, starting it once more: %ls\n", error, exe.c_str());
  }
  ::CloseHandle(process.hThread);
  return process.hProcess;
}

DWORD WaitAndClose(HANDLE process, DWORD bound_ms) {
  DWORD code = 0xFFFFFFFF;
  if (!process) return code;
  const DWORD waited = ::WaitForSingleObject(process, bound_ms);
  if (waited == WAIT_OBJECT_0) {
    ::GetExitCodeProcess(process, &code);
  } else {
    // Only a failed wait sets the error; after a plain time-out the value would be some earlier
    // call's, and a reader would chase it.
    if (waited == WAIT_TIMEOUT) {
      std::fprintf(stderr, "helper process %lu not ended within %lu ms; ended here\n",
                   ::GetProcessId(process), bound_ms);
    } else {
      const DWORD error = ::GetLastError();
      std::fprintf(stderr, "helper process %lu: wait failed (wait %lu, error %lu); ended here\n",
                   ::GetProcessId(process), waited, error);
    }
    // Not left running: it would go on writing what a later step of the test reads.
    ::TerminateProcess(process, code);
  }
  ::CloseHandle(process);
  return code;
}

std::vector<nlohmann::json> ReadRecords(const std::filesystem::path& file) {
  std::vector<nlohmann::json> records;
  std::ifstream in(file, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty()) records.push_back(nlohmann::json::parse(line, nullptr, false));
  }
  return records;
}

}  // namespace test
