#include "boot/warm_up.h"

#include <windows.h>

#include <system_error>
#include <thread>

#include "log/logger.h"
#include "portable/webclient/curl_trust.h"

void StartWarmUp() {
  try {
    std::thread([] {
      // The install-source request is the first transfer, a few ms into the run.
      web_client::PrepareCertificatePolicy();
      // The COM apartment of start-up needs the desktop, and a process's first use of it can
      // take long (under Wine it may start the desktop's process). After the certificates, not
      // beside them: under Wine both go through the one server process and would slow each other.
      ::GetDesktopWindow();
    }).detach();
  } catch (const std::system_error& e) {
    LOG("warm-up not started: {}", e.what());
  }
}
