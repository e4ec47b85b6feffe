// Fault context safe.
#include <pthread.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include "../fatal_stop.h"
#include "../platform.h"

namespace rt::platform {

void exitProcess(std::uint16_t status, bool fatal) {
  if (fatal) _exit(status);
  exit(status);
}

std::uintptr_t currentThread() {
  // The thread's descriptor: read from the thread register, no system call.
  return static_cast<std::uintptr_t>(pthread_self());
}

void pause() {
  const timespec aWhile = {0, 1000000};
  nanosleep(&aWhile, nullptr);
}

void waitForProcessEnd() {
  for (;;) ::pause();
}

}  // namespace rt::platform
