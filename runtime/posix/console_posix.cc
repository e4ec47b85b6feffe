// Fault context safe: raw write, fstat and poll only.
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "../platform.h"

namespace rt::platform {

std::intptr_t standardOutputHandle() { return STDOUT_FILENO; }

// Fault context.
long writeOnce(std::intptr_t handle, const char* bytes, std::size_t count) {
  const int fd = static_cast<int>(handle);
  for (;;) {
    ssize_t taken = write(fd, bytes, count);
    if (taken >= 0) return static_cast<long>(taken);
    if (errno == EINTR) continue;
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
  struct stat status;
  return fstat(static_cast<int>(handle), &status) == 0 && S_ISCHR(status.st_mode);
}

}  // namespace rt::platform
