// Fault context safe.
#include <windows.h>

#include "../platform.h"
#include "thread_stack.h"

namespace rt {

namespace win32 {

ThreadStack faultingStack;
bool terminateOnExit = false;
CONTEXT faultContext;
bool haveFaultContext = false;

ThreadStack currentThreadStack() {
  auto* tib = static_cast<NT_TIB*>(win32::currentThreadBlock());
  return {reinterpret_cast<std::uintptr_t>(tib->StackLimit),
          reinterpret_cast<std::uintptr_t>(tib->StackBase)};
}

}  // namespace win32

namespace platform {

void exitProcess(std::uint16_t status, bool) {
  if (win32::terminateOnExit) TerminateProcess(GetCurrentProcess(), status);
  ExitProcess(status);
}

}  // namespace platform

}  // namespace rt
