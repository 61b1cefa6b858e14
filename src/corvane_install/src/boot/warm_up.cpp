#include "boot/warm_up.h"

#include <windows.h>
#include <pthread.h>

#include <functional>
#include <memory>
#include <utility>

#include "log/logger.h"
#include "portable/webclient/curl_trust.h"

namespace {

void* RunWork(void* argument) {
  const std::unique_ptr<std::function<void()>> work(static_cast<std::function<void()>*>(argument));
  (*work)();
  return nullptr;
}

// Detached from its creation, never by a later detach: the threading library can free a
// thread's record when a detach finds its body already returned, and that thread's own exit
// then closes handles through the record a new thread may have taken meanwhile. These bodies
// can be over before the starting thread would get to detach them.
void StartDetached(const char* what, std::function<void()> work) {
  auto body = std::make_unique<std::function<void()>>(std::move(work));
  pthread_attr_t attributes;
  int error = pthread_attr_init(&attributes);
  if (error == 0) {
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    error = pthread_create(&thread, &attributes, &RunWork, body.get());
    pthread_attr_destroy(&attributes);
    if (error == 0) {
      (void)body.release();  // the thread owns it now
      return;
    }
  }
  LOG("warm-up of {} not started: error {}", what, error);
}

}  // namespace

void StartWarmUp() {
  // The COM apartment of start-up needs the desktop, and a process's first use of it can take
  // long (under Wine it starts the desktop's process, over a second on a busy machine). On a
  // thread of its own from the first line: behind the certificate read it was still starting
  // when start-up reached the apartment. On a busy machine the first request pays for it a little.
  StartDetached("the desktop", [] { ::GetDesktopWindow(); });
  // The install-source request is the first transfer, a few ms into the run.
  StartDetached("the certificates", [] { web_client::PrepareCertificatePolicy(); });
}
