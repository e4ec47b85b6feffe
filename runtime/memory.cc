// Normal context throughout: memory is taken and given back only by the
// scan run; nothing here runs after a fault.
#include "memory.h"

#include <cstdint>
#include <cstdlib>

#include "platform.h"
#include "run_error.h"

namespace rt {

void* keptBlocks[kKeptClasses];

// Normal context. A block of a kept class is taken whole, so that it can
// serve any later request of its class once it is released.
[[gnu::noinline]] void* getSystemMem(std::size_t size) {
  const std::size_t c = sizeClass(size);
  void* block = std::malloc(c < kKeptClasses ? c * kClassSize : size);
  if (block == nullptr) {
    runError(kOutOfMemory, reinterpret_cast<std::uintptr_t>(__builtin_return_address(0)),
             SCANHARNESS_CALLER_CHAIN_START());
  }
  return block;
}

// Normal context.
void freeSystemMem(void* block) { std::free(block); }

}  // namespace rt
