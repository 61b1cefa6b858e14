/* For preloads into wine's loader: whether this loader process runs the program named by
 * `program`. After the loader's re-exec (WINELOADERNOEXEC set) its command line, as Wine shows
 * it, names the Windows program first, and a program it starts among its arguments. */
#pragma once
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int loader_runs(const char *program) {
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
