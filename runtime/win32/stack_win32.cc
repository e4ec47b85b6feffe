// The stacks of threads on Windows, from their thread information blocks.
// Fault context safe.
#include "stack_win32.h"

namespace rt::win32 {

// Fault context.
ThreadStack currentThreadStack() {
  auto* tib = static_cast<NT_TIB*>(currentThreadBlock());
  return {reinterpret_cast<std::uintptr_t>(tib->StackLimit),
          reinterpret_cast<std::uintptr_t>(tib->StackBase)};
}

}  // namespace rt::win32
