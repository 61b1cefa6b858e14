#include "boot/warm_up.h"

#include <windows.h>

#include <functional>
#include <utility>

#include "base/detached_thread.h"
#include "log/logger.h"
#include "portable/webclient/curl_trust.h"

namespace {

// Set once the desktop answered the warm-up; never closed (the detached thread may set it late).
HANDLE DesktopAnswered() {
  static HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  return event;
}

bool g_desktop_warm_up_started = false;

int StartDetachedOrSay(const char* what, std::function<void()> work) {
  const int error = base::StartDetached(std::move(work));
  if (error != 0) LOG("warm-up of {} not started: error {}", what, error);
  return error;
}

}  // namespace

void StartWarmUp() {
  // The COM apartment of start-up needs the desktop, and a process's first use of it can take
  // long (under Wine it starts the desktop's process, over a second on a busy machine). On a
  // thread of its own from the first line: behind the certificate read it was still starting
  // when start-up reached the apartment. On a busy machine the first request pays for it a little.
  const HANDLE answered = DesktopAnswered();
  g_desktop_warm_up_started = answered && StartDetachedOrSay("the desktop", [answered] {
                                            ::GetDesktopWindow();
                                            ::SetEvent(answered);
                                          }) == 0;
  // The install-source request is the first transfer, a few ms into the run.
  StartDetachedOrSay("the certificates", [] { web_client::PrepareCertificatePolicy(); });
}

bool WaitForDesktop(std::chrono::milliseconds bound) {
  if (!g_desktop_warm_up_started) {
    LOG("desktop: no warm-up thread, asked on the main thread");
    return ::GetDesktopWindow() != nullptr;
  }
  const ULONGLONG start = ::GetTickCount64();
  if (::WaitForSingleObject(DesktopAnswered(), static_cast<DWORD>(bound.count())) == WAIT_OBJECT_0) return true;
  LOG("desktop: GetDesktopWindow did not return within {} ms: the desktop's window thread does not answer",
      ::GetTickCount64() - start);
  return false;
}

base::Seam<DesktopWaitFn>& DesktopWaitSeam() {
  static base::Seam<DesktopWaitFn> seam(&WaitForDesktop);
  return seam;
}
