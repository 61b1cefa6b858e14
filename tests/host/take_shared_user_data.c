/* Preloaded into wine's loader: makes Wine's start fail the way it now and then does by itself,
 * by taking the address of the shared user data page before Wine maps it. Only the loader
 * process that runs the program named by TAKE_PROGRAM (after the loader's own re-exec) is hit,
 * and only once: the first one to create the file TAKE_MARKER. */
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

__attribute__((constructor)) static void take_shared_user_data(void) {
  const char *marker = getenv("TAKE_MARKER");
  const char *program = getenv("TAKE_PROGRAM");
  if (!marker || !program || !getenv("WINELOADERNOEXEC")) return;
  char cmdline[4096] = {0};
  int fd = open("/proc/self/cmdline", O_RDONLY);
  if (fd < 0) return;
  ssize_t n = read(fd, cmdline, sizeof cmdline - 1);
  close(fd);
  int found = 0;
  for (ssize_t i = 0; i < n; i += (ssize_t)strlen(cmdline + i) + 1) {
    if (strstr(cmdline + i, program)) found = 1;
  }
  if (!found) return;
  fd = open(marker, O_CREAT | O_EXCL | O_WRONLY, 0600);
  if (fd < 0) return;
  close(fd);
  mmap((void *)0x7ffe0000, 0x10000, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
}
