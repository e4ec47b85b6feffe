/* The floor: the least work that produces a scan run's output with the bench
 * engine. It lists the current directory with opendir/readdir, as the harness
 * does, and writes the same bytes with one write per line, but loads no
 * engine, copies no names and keeps no run-time services. The harness's time
 * over this program's time is the harness's own overhead.
 *
 * Directories are left out, and so are symbolic links to directories and
 * entries of unknown type that turn out to be directories; only those need a
 * stat, exactly as in the harness, so both make the same system calls for a
 * directory of regular files. */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "bench_version.h"

static const char kBanner[] = "Scanning using DLL " BENCH_ENGINE_VERSION "\r\n";
static const char kTail[] = ":  \t" BENCH_ENGINE_VERDICT "\r\n";

/* Hands one whole line to standard output. A partial write is continued, as
 * the harness does; anything else that goes wrong ends the run. */
static void writeLine(const char* bytes, size_t count) {
  while (count > 0) {
    ssize_t taken = write(STDOUT_FILENO, bytes, count);
    if (taken < 0 && errno == EINTR) continue;
    if (taken <= 0) {
      perror("floor: write");
      _exit(1);
    }
    bytes += taken;
    count -= (size_t)taken;
  }
}

static int isDirectory(DIR* dir, const struct dirent* entry) {
  struct stat status;
  switch (entry->d_type) {
    case DT_DIR:
      return 1;
    case DT_LNK:
    case DT_UNKNOWN:
      return fstatat(dirfd(dir), entry->d_name, &status, 0) == 0 && S_ISDIR(status.st_mode);
    default:
      return 0;
  }
}

int main(void) {
  /* A name is at most 255 bytes on every file system Linux has, so a line
   * always fits. */
  char line[256 + sizeof kTail];
  writeLine(kBanner, sizeof kBanner - 1);

  DIR* dir = opendir(".");
  if (dir == NULL) {
    perror("floor: opendir");
    return 1;
  }
  for (;;) {
    errno = 0;
    const struct dirent* entry = readdir(dir);
    if (entry == NULL) break;
    if (isDirectory(dir, entry)) continue;
    size_t length = strnlen(entry->d_name, 255);
    memcpy(line, entry->d_name, length);
    memcpy(line + length, kTail, sizeof kTail - 1);
    writeLine(line, length + sizeof kTail - 1);
  }
  if (errno != 0) {
    perror("floor: readdir");
    return 1;
  }
  closedir(dir);
  return 0;
}
