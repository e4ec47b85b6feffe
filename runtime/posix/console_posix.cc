// Fault context safe: raw write, fstat, fcntl and poll only.
//
// The harness writes to a descriptor of its own, a duplicate of standard
// output taken at start (close-on-exec, so no program that the engine runs
// inherits it). An engine that closes descriptor 1, duplicates another file
// over it or gets it back from open cannot take the scan's lines or its
// report; its own writes to descriptor 1 still go where that points.
#include "console_posix.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "../platform.h"

namespace rt {

namespace {

// The harness's own output descriptor, and the file it was taken from.
int takenOutput = STDOUT_FILENO;
int currentOutput = STDOUT_FILENO;
dev_t outputDevice = 0;
ino_t outputInode = 0;
bool outputKnown = false;

// Fault context.
// An engine that closes every descriptor from 3 up closes the harness's
// duplicate too. Where descriptor 1 still refers to the very file that
// standard output was at start, the output carries on there, once.
bool retakeOutput() {
  struct stat status;
  if (currentOutput != takenOutput || !outputKnown || fstat(STDOUT_FILENO, &status) != 0 ||
      status.st_dev != outputDevice || status.st_ino != outputInode) {
    return false;
  }
  int again = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  currentOutput = again >= 0 ? again : STDOUT_FILENO;
  return true;
}

}  // namespace

namespace posix {

// Normal context.
void takeStandardOutput() {
  struct stat status;
  if (fstat(STDOUT_FILENO, &status) != 0) return;
  outputDevice = status.st_dev;
  outputInode = status.st_ino;
  outputKnown = true;
  // High up, where an engine's open (which takes the lowest free number)
  // does not reach it, but inside the descriptor limit, and without growing
  // the process's descriptor table much.
  int own = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 999);
  rlimit limit = {};
  if (own < 0 && errno == EINVAL && getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur > 4) {
    own = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, static_cast<int>(limit.rlim_cur) - 1);
  }
  if (own < 0) own = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (own >= 0) takenOutput = currentOutput = own;
}

}  // namespace posix

namespace platform {

// Fault context: a fault before the streams were opened opens the report's
// stream in the exit sequence.
std::intptr_t standardOutputHandle() { return takenOutput; }

// Fault context.
long writeOnce(std::intptr_t handle, const char* bytes, std::size_t count) {
  int fd = static_cast<int>(handle);
  for (;;) {
    if (fd == takenOutput) fd = currentOutput;
    ssize_t taken = write(fd, bytes, count);
    if (taken >= 0) return static_cast<long>(taken);
    if (errno == EINTR) continue;
    if (errno == EBADF && fd == takenOutput && retakeOutput()) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    // A non-blocking handle that is momentarily full is not broken: wait
    // until it takes bytes again.
    pollfd writable = {fd, POLLOUT, 0};
    while (poll(&writable, 1, -1) < 0) {
      if (errno != EINTR) return -1;
    }
  }
}

// Fault context.
bool isCharacterDevice(std::intptr_t handle) {
  int fd = static_cast<int>(handle);
  if (fd == takenOutput) fd = currentOutput;
  struct stat status;
  return fstat(fd, &status) == 0 && S_ISCHR(status.st_mode);
}

}  // namespace platform

}  // namespace rt
