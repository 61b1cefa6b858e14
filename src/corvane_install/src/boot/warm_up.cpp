#include "boot/warm_up.h"

#include <windows.h>

#include <functional>
#include <utility>

#include "base/detached_thread.h"
#include "log/logger.h"
#include "portable/webclient/curl_trust.h"

namespace {

void StartDetachedOrSay(const char* what, std::function<void()> work) {
  if (const int error = base::StartDetached(std::move(work)); error != 0) {
    LOG("warm-up of {} not started: error {}", what, error);
  }
}

}  // namespace

void StartWarmUp() {
  // The COM apartment of start-up needs the desktop, and a process's first use of it can take
  // long (under Wine it starts the desktop's process, over a second on a busy machine). On a
  // thread of its own from the first line: behind the certificate read it was still starting
  // when start-up reached the apartment. On a busy machine the first request pays for it a little.
  StartDetachedOrSay("the desktop", [] { ::GetDesktopWindow(); });
  // The install-source request is the first transfer, a few ms into the run.
  StartDetachedOrSay("the certificates", [] { web_client::PrepareCertificatePolicy(); });
}
