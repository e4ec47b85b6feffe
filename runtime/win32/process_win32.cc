// Fault context safe.
#include <windows.h>

#include "../fatal_stop.h"
#include "../platform.h"

namespace rt {

namespace platform {

// Fault context.
void exitProcess(std::uint16_t status, bool fatal) {
  // A fatal stop ends the process without running any more of its own code:
  // every library's detach code would run on state that the fault may have
  // broken, and on a used-up stack.
  if (fatal) TerminateProcess(GetCurrentProcess(), status);
  ExitProcess(status);
}

// Fault context.
std::uintptr_t currentThread() { return GetCurrentThreadId(); }

// Fault context.
void pause() { Sleep(1); }

// Fault context.
void waitForProcessEnd() {
  for (;;) Sleep(INFINITE);
}

}  // namespace platform

}  // namespace rt
