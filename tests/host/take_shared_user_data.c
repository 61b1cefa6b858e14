/* Preloaded into wine's loader: makes Wine's start fail the way it now and then does by itself,
 * by taking the address of the shared user data page before Wine maps it. Only the loader
 * process that runs the program named by TAKE_PROGRAM is hit, and only once: the first one to
 * create the file TAKE_MARKER. */
#include <sys/mman.h>

#include "loader_cmdline.h"

__attribute__((constructor)) static void take_shared_user_data(void) {
  const char *marker = getenv("TAKE_MARKER");
  if (!marker || !loader_runs(getenv("TAKE_PROGRAM"))) return;
  int fd = open(marker, O_CREAT | O_EXCL | O_WRONLY, 0600);
  if (fd < 0) return;
  close(fd);
  mmap((void *)0x7ffe0000, 0x10000, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
}
