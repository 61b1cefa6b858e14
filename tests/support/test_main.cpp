// Test entry: no error dialogs, so a fault ends the test program instead of waiting.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>

#include "base/process_root_store.h"

int main(int argc, char** argv) {
  // Before any test starts a thread (a loopback server's, a client's): the process's first open
  // of a system store may close a descriptor twice, and another thread's would be closed under it.
  const base::RootStoreOpen roots = base::OpenRootStoreForProcess();
  ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
  // Unbuffered, so that the lines before a crash still reach ctest's log.
  setvbuf(stdout, nullptr, _IONBF, 0);
  if (roots.error != ERROR_SUCCESS) std::printf("root store not opened at start: error %lu\n", roots.error);
  if (!roots.alone) std::printf("root store opened at start beside other threads\n");
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
