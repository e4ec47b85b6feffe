// Fault context safe.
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

namespace {

// One byte per thread, in the executable's own thread storage: its address
// tells the threads apart, read from the thread register without a call.
[[gnu::tls_model("initial-exec")]] thread_local char threadTag;

}  // namespace

std::uintptr_t currentThread() { return reinterpret_cast<std::uintptr_t>(&threadTag); }

void pause() {
  const timespec aWhile = {0, 1000000};
  nanosleep(&aWhile, nullptr);
}

void waitForProcessEnd() {
  for (;;) ::pause();
}

}  // namespace rt::platform
