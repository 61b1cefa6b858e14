// Looks at, or holds, the desktop's window thread of the prefix it runs in (see tools/README.md).
//   desktop_probe ping [MS]          does the desktop answer WM_NULL within MS ms (2000)?
//                                    exit 0 when it does, 3 when not
//   desktop_probe hold RELEASE HELD [MS]
//                                    suspends the desktop window's thread, sets the event HELD,
//                                    and resumes the thread once RELEASE is set, at the latest
//                                    after MS ms (120000): the thread is never left suspended
//                                    by a test that lost track of this program
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

enum Exit { kOk = 0, kUsage = 1, kNoThread = 2, kNoAnswer = 3, kReleasedByBound = 4 };

HANDLE Event(const char* name) { return ::CreateEventA(nullptr, TRUE, FALSE, name); }

int Ping(DWORD ms) {
  const HWND desktop = ::GetDesktopWindow();
  DWORD_PTR result = 0;
  const ULONGLONG start = ::GetTickCount64();
  if (::SendMessageTimeoutW(desktop, WM_NULL, 0, 0, SMTO_ABORTIFHUNG, ms, &result)) {
    std::printf("desktop %p answers WM_NULL (%llu ms)\n", static_cast<void*>(desktop), ::GetTickCount64() - start);
    return kOk;
  }
  std::printf("desktop %p does not answer WM_NULL within %lu ms: error %lu\n", static_cast<void*>(desktop), ms,
              ::GetLastError());
  return kNoAnswer;
}

int Hold(const char* release_name, const char* held_name, DWORD ms) {
  DWORD pid = 0;
  const DWORD tid = ::GetWindowThreadProcessId(::GetDesktopWindow(), &pid);
  HANDLE thread = tid ? ::OpenThread(THREAD_SUSPEND_RESUME, FALSE, tid) : nullptr;
  if (!thread) {
    std::printf("desktop thread %lu of process %lu not opened: error %lu\n", tid, pid, ::GetLastError());
    return kNoThread;
  }
  HANDLE release = Event(release_name);
  HANDLE held = Event(held_name);
  if (!release || !held || ::SuspendThread(thread) == static_cast<DWORD>(-1)) {
    std::printf("desktop thread %lu not suspended: error %lu\n", tid, ::GetLastError());
    return kNoThread;
  }
  std::printf("desktop thread %lu of process %lu suspended\n", tid, pid);
  std::fflush(stdout);
  ::SetEvent(held);
  const DWORD waited = ::WaitForSingleObject(release, ms);
  ::ResumeThread(thread);
  std::printf("desktop thread %lu resumed%s\n", tid, waited == WAIT_OBJECT_0 ? "" : " by the bound");
  ::CloseHandle(held);
  ::CloseHandle(release);
  ::CloseHandle(thread);
  return waited == WAIT_OBJECT_0 ? kOk : kReleasedByBound;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string verb = argc > 1 ? argv[1] : "";
  int code = kUsage;
  if (verb == "ping") {
    code = Ping(argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 2000);
  } else if (verb == "hold" && argc > 3) {
    code = Hold(argv[2], argv[3], argc > 4 ? std::strtoul(argv[4], nullptr, 10) : 120000);
  } else {
    std::fprintf(stderr, "usage: desktop_probe ping [MS] | hold RELEASE HELD [MS]\n");
  }
  std::fflush(stdout);
  return code;
}
