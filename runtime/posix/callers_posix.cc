// The caller chains of reports on POSIX: saved frame pointers, read within
// the stack of the reported thread.
#include "../platform.h"
#include "stack_posix.h"

namespace rt::platform {

// Fault context.
CallerChain callerChain(std::uintptr_t chainStart, std::uintptr_t stackPointer) {
  return frameChain(chainStart, posix::faultingStack(stackPointer).window);
}

}  // namespace rt::platform
