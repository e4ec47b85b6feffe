// Fault context safe.
#include <windows.h>

#include "../platform.h"
#include "thread_stack.h"

namespace rt {

namespace win32 {

ThreadStack faultingStack;
bool terminateOnExit = false;

ThreadStack currentThreadStack() {
  auto* tib = static_cast<NT_TIB*>(win32::currentThreadBlock());
  return {reinterpret_cast<std::uintptr_t>(tib->StackLimit),
          reinterpret_cast<std::uintptr_t>(tib->StackBase)};
}

}  // namespace win32

namespace platform {

namespace {

bool readDirect(std::uintptr_t address, std::uintptr_t* value) {
  *value = *reinterpret_cast<const volatile std::uintptr_t*>(address);
  return true;
}

}  // namespace

StackWindow stackWindow(std::uintptr_t stackPointer) {
  // The committed part of a thread's stack, [StackLimit, StackBase), is
  // readable throughout.
  win32::ThreadStack stack = win32::faultingStack;
  if (stackPointer < stack.low || stackPointer >= stack.high) stack = win32::currentThreadStack();
  StackWindow window;
  window.low = stack.low;
  window.high = stack.high;
  window.readWord = readDirect;
  return window;
}

void exitProcess(std::uint16_t status, bool) {
  if (win32::terminateOnExit) TerminateProcess(GetCurrentProcess(), status);
  ExitProcess(status);
}

}  // namespace platform

}  // namespace rt
