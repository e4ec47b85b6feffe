#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include "../platform.h"

namespace rt::platform {

void startUp() {
  // A reader that went away must show as a failed write (run-time error
  // 101), not as a silent death by signal.
  signal(SIGPIPE, SIG_IGN);
}

void removeFaultTrap() {}

void exitProcess(std::uint16_t status, bool fatal) {
  if (fatal) _exit(status);
  exit(status);
}

}  // namespace rt::platform
