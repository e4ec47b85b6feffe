#include "memory.h"

#include <cstdint>
#include <cstdlib>

#include "run_error.h"

namespace rt {

[[gnu::noinline]] void* getMem(std::size_t size) {
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) {
    runError(kOutOfMemory, reinterpret_cast<std::uintptr_t>(__builtin_return_address(0)),
             SCANHARNESS_CALLER_FRAME());
  }
  return block;
}

void freeMem(void* block) { std::free(block); }

}  // namespace rt
