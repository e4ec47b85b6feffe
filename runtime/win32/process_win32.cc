// Fault context safe.
#include <windows.h>

#include "../fatal_stop.h"
#include "../platform.h"
#include "thread_stack.h"

namespace rt {

namespace win32 {

ThreadStack faultingStack;
CONTEXT faultContext;
bool haveFaultContext = false;

ThreadStack currentThreadStack() {
  auto* tib = static_cast<NT_TIB*>(win32::currentThreadBlock());
  return {reinterpret_cast<std::uintptr_t>(tib->StackLimit),
          reinterpret_cast<std::uintptr_t>(tib->StackBase)};
}

}  // namespace win32

namespace platform {

void exitProcess(std::uint16_t status, bool fatal) {
  // A fatal stop ends the process without running any more of its own code:
  // every library's detach code would run on state that the fault may have
  // broken, and on a used-up stack.
  if (fatal) TerminateProcess(GetCurrentProcess(), status);
  ExitProcess(status);
}

std::uintptr_t currentThread() { return GetCurrentThreadId(); }

void pause() { Sleep(1); }

void waitForProcessEnd() {
  for (;;) Sleep(INFINITE);
}

}  // namespace platform

}  // namespace rt
