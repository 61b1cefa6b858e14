/*
 * Starts threads detached at creation through pthreads, each owning a heap copy of its work, and
 * keeps given-up std::thread objects in a list that lives as long as the process, so none is ever
 * detached or destroyed.
 */
#include "base/detached_thread.h"

#include <pthread.h>

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace base {

namespace {

void* RunWork(void* argument) noexcept {
  // Takes back the body StartDetached released, so it is freed once the work returns.
  const std::unique_ptr<std::function<void()>> work(static_cast<std::function<void()>*>(argument));
  (*work)();
  return nullptr;
}

}  // namespace

int StartDetached(std::function<void()> work) {
  auto body = std::make_unique<std::function<void()>>(std::move(work));
  pthread_attr_t attributes;
  int error = pthread_attr_init(&attributes);
  if (error != 0) return error;
  error = pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  if (error == 0) {
    pthread_t thread;
    error = pthread_create(&thread, &attributes, &RunWork, body.get());
    // On any failure `body` still owns the work, which is then dropped unrun.
    if (error == 0) (void)body.release();  // the thread owns it now
  }
  pthread_attr_destroy(&attributes);
  return error;
}

void AbandonThread(std::thread&& thread) {
  if (!thread.joinable()) return;
  // Never destroyed: the process's end takes the threads with it.
  static std::mutex* mutex = new std::mutex;
  static auto* kept = new std::vector<std::thread>;
  std::lock_guard lock(*mutex);
  kept->push_back(std::move(thread));
}

}  // namespace base
