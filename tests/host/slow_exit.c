/* Preloaded into wine's loader: a process that runs SLOW_PROGRAM, as the program itself or as
 * the program it starts, takes three seconds to exit once its Windows side has ended, as a
 * process on a starved machine may. Wine's server kills such a process with SIGKILL soon after
 * its last thread ended, and its host exit code is then 137, whatever the program's own code
 * was. */
#define _GNU_SOURCE
#include <dlfcn.h>

#include "loader_cmdline.h"

void exit(int status) {
  if (loader_runs(getenv("SLOW_PROGRAM"))) sleep(3);
  ((void (*)(int))dlsym(RTLD_NEXT, "exit"))(status);
  __builtin_unreachable();
}
