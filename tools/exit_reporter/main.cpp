// Runs the command line it is given, waits for that program and tells its exit code as Windows
// gave it (see tools/README.md):
//   exit_reporter.exe "<program>" [arguments...]
// The line "exit_reporter: ended with code N" goes to standard error once the program has ended,
// and exit_reporter ends with the same code (the program's own exit code is lost when Wine kills
// its host process after its last thread ended: the runner reads this line then).
#include <windows.h>

#include <cstdio>
#include <string>

#include "base/scoped_handle.h"

namespace {

// What follows the first token of this process's own command line, as Windows splits it: a
// quoted first token ends at its closing quote, an unquoted one at the first blank.
const wchar_t* CommandTail(const wchar_t* line) {
  if (*line == L'"') {
    ++line;
    while (*line && *line != L'"') ++line;
    if (*line) ++line;
  } else {
    while (*line && *line != L' ' && *line != L'\t') ++line;
  }
  while (*line == L' ' || *line == L'\t') ++line;
  return line;
}

// The program writes where this one does; the handles are made inheritable for that.
HANDLE Inheritable(DWORD which) {
  HANDLE handle = ::GetStdHandle(which);
  if (handle && handle != INVALID_HANDLE_VALUE) ::SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  return handle;
}

}  // namespace

int wmain() {
  const wchar_t* tail = CommandTail(::GetCommandLineW());
  if (!*tail) {
    std::fprintf(stderr, "usage: exit_reporter.exe \"<program>\" [arguments...]\n");
    return 1;
  }
  std::wstring line(tail);
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = Inheritable(STD_INPUT_HANDLE);
  startup.hStdOutput = Inheritable(STD_OUTPUT_HANDLE);
  startup.hStdError = Inheritable(STD_ERROR_HANDLE);
  PROCESS_INFORMATION started{};
  if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &started)) {
    const DWORD error = ::GetLastError();
    std::fprintf(stderr, "exit_reporter: could not start %ls: error %lu\n", line.c_str(), error);
    return 1;
  }
  base::ScopedHandle process(started.hProcess);
  base::ScopedHandle thread(started.hThread);
  // No bound of its own: the test's time-out ends the runner, and with it this wait.
  ::WaitForSingleObject(process.get(), INFINITE);
  DWORD code = 1;
  if (!::GetExitCodeProcess(process.get(), &code)) {
    std::fprintf(stderr, "exit_reporter: the exit code could not be read: error %lu\n", ::GetLastError());
    return 1;
  }
  std::fprintf(stderr, "exit_reporter: ended with code %lu\n", code);
  std::fflush(stderr);
  return static_cast<int>(code);
}
