#pragma once
// Threads that nobody joins. MinGW's threading library frees a thread's record in
// pthread_detach when it finds the body already returned, while the ending thread still runs
// its exit through that record; a thread created in that moment can take the record over and
// then have its start event closed, its handle closed or itself marked ended by the other's
// exit (a stray close of a handle value that may belong to anything by then). So a thread is
// never detached after the fact: it is started detached, or, when a join has to be given up,
// kept unjoined to the end of the process.

#include <functional>
#include <thread>

namespace base {

// Runs `work` on a new thread that is detached from its creation. 0 when the thread was
// started; otherwise the threading library's error (EAGAIN...), and `work` is dropped unrun.
// An exception that leaves `work` ends the process, as it would on a std::thread.
[[nodiscard]] int StartDetached(std::function<void()> work);

// Gives up on joining `thread`, which may still be running: its object is kept (and with it the
// thread's handle) until the process ends, so that neither a detach nor the destructor runs.
void AbandonThread(std::thread&& thread);

}  // namespace base
