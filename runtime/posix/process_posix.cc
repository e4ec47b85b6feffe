// Fault context safe.
#include <stdlib.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "../fatal_stop.h"
#include "../platform.h"
#include "stack_posix.h"

namespace rt::platform {

// Fault context.
void exitProcess(std::uint16_t status, bool fatal) {
  if (fatal) _exit(status);
  exit(status);
}

// Fault context.
std::uintptr_t currentThread() { return posix::threadIdentity(); }

// Fault context.
void pause() {
  const timespec aWhile = {0, 1000000};
  nanosleep(&aWhile, nullptr);
}

// Fault context.
bool threadGone(std::uintptr_t identity) {
  return syscall(SYS_tgkill, getpid(), static_cast<pid_t>(identity), 0) != 0 && errno == ESRCH;
}

// Fault context.
void waitForProcessEnd() {
  for (;;) ::pause();
}

}  // namespace rt::platform
