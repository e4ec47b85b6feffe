/* An example scanning engine in C, built against the engine kit.
 *
 * It answers "Example.Marker" for a regular file that begins with the bytes
 * "EXAMPLE-MARKER", "OK" for any other regular file it can read, and says
 * why when it cannot judge one. Build it with the Makefile (two steps
 * through pkg-config) or with CMakeLists.txt (find_package(TaviKor)), then
 * put libtavi_kor.so (tavi_kor.DLL on Windows) where the harness finds its
 * engine. */
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tavi_kor.h"

#if TAVIKOR_VERSION < 100
#error "this engine needs the engine kit 0.1.0 or later"
#endif

#ifndef O_NONBLOCK
#define O_NONBLOCK 0 /* Windows: no FIFO to block on */
#endif
#ifndef O_BINARY
#define O_BINARY 0
#endif

static const char kMarker[] = "EXAMPLE-MARKER";

TAVIKOR_API const char* TAVIKOR_CALL TAVIKOR_Version(void) { return "Example C engine 1.0"; }

TAVIKOR_API const char* TAVIKOR_CALL ScanSingleFile(const char* name, int32_t mode) {
  struct stat status;
  char head[sizeof kMarker - 1];
  ssize_t n;
  int fd;
  (void)mode;
  /* FIFOs, sockets and devices reach the engine too: judged by their type,
   * never opened, so that no scan blocks on them. */
  if (stat(name, &status) != 0) return "cannot stat";
  if (!S_ISREG(status.st_mode)) return "not a regular file";
  fd = open(name, O_RDONLY | O_NONBLOCK | O_BINARY);
  if (fd < 0) return "cannot open";
  n = read(fd, head, sizeof head);
  close(fd);
  if (n == (ssize_t)sizeof head && memcmp(head, kMarker, sizeof head) == 0) {
    return "Example.Marker";
  }
  return "OK";
}
