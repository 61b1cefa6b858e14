#include "boot/warm_up.h"

#include <windows.h>

#include <system_error>
#include <thread>
#include <utility>

#include "log/logger.h"
#include "portable/webclient/curl_trust.h"

namespace {

template <typename Work>
void StartDetached(const char* what, Work work) {
  try {
    std::thread(std::move(work)).detach();
  } catch (const std::system_error& e) {
    LOG("warm-up of {} not started: {}", what, e.what());
  }
}

}  // namespace

void StartWarmUp() {
  // The COM apartment of start-up needs the desktop, and a process's first use of it can take
  // long (under Wine it starts the desktop's process, over a second on a busy machine). On a
  // thread of its own from the first line: behind the certificate read it was still starting
  // when start-up reached the apartment, and beside it the first request was no slower.
  StartDetached("the desktop", [] { ::GetDesktopWindow(); });
  // The install-source request is the first transfer, a few ms into the run.
  StartDetached("the certificates", [] { web_client::PrepareCertificatePolicy(); });
}
