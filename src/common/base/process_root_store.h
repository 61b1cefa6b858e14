#pragma once
// The process's first open of the machine's Root store. Under Wine it takes in the host's
// certificate bundle, and the platform's certificate library then closes that file's
// descriptor twice: whatever another thread opened in between under the same number (a
// socket, a pipe of a thread being created, the X connection) is closed under its owner. So a
// program makes this open first, while no other thread exists and the second close can only
// meet a free number; later opens of the store in the process read nothing from the host.

#include <windows.h>

#include <cstdint>

namespace base {

struct RootStoreOpen {
  DWORD error = ERROR_SUCCESS;  // CertOpenStore's, when the store did not open
  int64_t elapsed_ms = 0;       // the open and close together
  bool alone = false;           // no other thread existed in the process when it was made
};

// Opens and closes the local machine's Root store once per process (the first call does it);
// later calls only give the first call's result. Call it first thing in a program's main
// function, before it starts any thread.
RootStoreOpen OpenRootStoreForProcess();

}  // namespace base
