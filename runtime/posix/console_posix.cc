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
dev_t outputDevice = 0;
ino_t outputInode = 0;
bool outputKnown = false;
// The lowest number the duplicate may take.
int outputFloor = 3;

// Fault context.
// A duplicate of standard output at `floor` or above, close-on-exec; -1
// when none can be had.
int duplicateHigh(int floor) { return fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, floor); }

// Fault context.
// An engine that closes every descriptor from 3 up closes the harness's
// duplicate too, once or at every scan. Where descriptor 1 still refers to
// the very file that standard output was at start, the output carries on
// there, taken again high up each time: a descriptor low down would be the
// one that the engine's next open takes (or one the engine still uses), and
// the scan would write into the engine's file.
bool retakeOutput() {
  struct stat status;
  if (!outputKnown || fstat(STDOUT_FILENO, &status) != 0 || status.st_dev != outputDevice ||
      status.st_ino != outputInode) {
    return false;
  }
  int again = duplicateHigh(outputFloor);
  if (again < 0) return false;
  posix::harnessOutput = again;
  return true;
}

// Fault context. The descriptor that a write to `handle` goes to: the
// harness's own output where it was taken again after an engine closed it.
int descriptorOf(std::intptr_t handle) {
  return handle == takenOutput ? posix::harnessOutput : static_cast<int>(handle);
}

// Fault context. The rest of writeOnce once a write to `handle` has failed
// with errno: an interrupted write, the harness's own descriptor closed by
// an engine, or a momentarily full handle is tried again; anything else
// fails. Out of line, so that a write that succeeds at once, as nearly
// every write does, costs no more than the call.
[[gnu::noinline]] long writeAfterFailure(std::intptr_t handle, const char* bytes,
                                         std::size_t count) {
  for (;;) {
    const int error = errno;
    const int fd = descriptorOf(handle);
    if (error == EBADF && fd == posix::harnessOutput && retakeOutput()) {
      // Taken again high up: the write goes on there.
    } else if (error == EAGAIN || error == EWOULDBLOCK) {
      // A non-blocking handle that is momentarily full is not broken: wait
      // until it takes bytes again.
      pollfd writable = {fd, POLLOUT, 0};
      while (poll(&writable, 1, -1) < 0) {
        if (errno != EINTR) return -1;
      }
    } else if (error != EINTR) {
      return -1;
    }
    const ssize_t taken = write(descriptorOf(handle), bytes, count);
    if (taken >= 0) return static_cast<long>(taken);
  }
}

}  // namespace

namespace posix {

int harnessOutput = STDOUT_FILENO;

// Normal context.
void mendClosedStandardOutput() {
  if (fcntl(STDOUT_FILENO, F_GETFD) >= 0) return;
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return;
  if (ends[0] != STDOUT_FILENO) {
    dup3(ends[0], STDOUT_FILENO, O_CLOEXEC);
    close(ends[0]);
  }
  if (ends[1] != STDOUT_FILENO) close(ends[1]);
}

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
  outputFloor = 999;
  int own = duplicateHigh(outputFloor);
  rlimit limit = {};
  if (own < 0 && errno == EINVAL && getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur > 4) {
    outputFloor = static_cast<int>(limit.rlim_cur) - 1;
    own = duplicateHigh(outputFloor);
  }
  if (own < 0) {
    outputFloor = 3;
    own = duplicateHigh(outputFloor);
  }
  if (own >= 0) takenOutput = harnessOutput = own;
}

}  // namespace posix

namespace platform {

// Fault context: a fault before the streams were opened opens the report's
// stream in the exit sequence.
std::intptr_t standardOutputHandle() { return takenOutput; }

// Fault context.
long writeOnce(std::intptr_t handle, const char* bytes, std::size_t count) {
  const ssize_t taken = write(descriptorOf(handle), bytes, count);
  if (taken >= 0) return static_cast<long>(taken);
  return writeAfterFailure(handle, bytes, count);
}

// Fault context.
bool isCharacterDevice(std::intptr_t handle) {
  int fd = static_cast<int>(handle);
  if (fd == takenOutput) fd = posix::harnessOutput;
  struct stat status;
  return fstat(fd, &status) == 0 && S_ISCHR(status.st_mode);
}

}  // namespace platform

}  // namespace rt
