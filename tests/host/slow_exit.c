/* Preloaded into wine's loader: a process whose command line (after the loader's re-exec, as
 * Wine shows it: the Windows program first) names SLOW_PROGRAM, as the program itself or as the
 * program it starts, takes three seconds to exit once its Windows side has ended, as a process
 * on a starved machine may. Wine's server kills such a process with
 * SIGKILL soon after its last thread ended, and its host exit code is then 137, whatever the
 * program's own code was. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int runs_the_program(void) {
  const char *program = getenv("SLOW_PROGRAM");
  if (!program || !getenv("WINELOADERNOEXEC")) return 0;
  char cmdline[4096] = {0};
  int fd = open("/proc/self/cmdline", O_RDONLY);
  if (fd < 0) return 0;
  ssize_t n = read(fd, cmdline, sizeof cmdline - 1);
  close(fd);
  for (ssize_t i = 0; i < n; i += (ssize_t)strlen(cmdline + i) + 1) {
    if (strstr(cmdline + i, program)) return 1;
  }
  return 0;
}

void exit(int status) {
  if (runs_the_program()) sleep(3);
  ((void (*)(int))dlsym(RTLD_NEXT, "exit"))(status);
  __builtin_unreachable();
}
