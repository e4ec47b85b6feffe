// Normal context throughout: memory is taken and given back only by the
// scan run; nothing here runs after a fault.
#include "memory.h"

#include <cstdint>
#include <cstdlib>

#include "platform.h"
#include "run_error.h"

namespace rt {

namespace {

// Size classes of 16 bytes up to 272: every name of up to 255 bytes with its
// NUL. One kept block per class is enough for a string that is replaced by
// one of about the same length again and again.
constexpr std::size_t kClassSize = 16;
constexpr std::size_t kClasses = 18;
void* kept[kClasses];

std::size_t sizeClass(std::size_t size) { return (size + kClassSize - 1) / kClassSize; }

}  // namespace

// Normal context.
[[gnu::noinline]] void* getMem(std::size_t size) {
  std::size_t c = sizeClass(size == 0 ? 1 : size);
  if (c < kClasses && kept[c] != nullptr) {
    void* block = kept[c];
    kept[c] = nullptr;
    return block;
  }
  void* block = std::malloc(c < kClasses ? c * kClassSize : size);
  if (block == nullptr) {
    runError(kOutOfMemory, reinterpret_cast<std::uintptr_t>(__builtin_return_address(0)),
             SCANHARNESS_CALLER_CHAIN_START());
  }
  return block;
}

// Normal context.
void freeMem(void* block, std::size_t size) {
  if (block == nullptr) return;
  std::size_t c = sizeClass(size == 0 ? 1 : size);
  if (c < kClasses && kept[c] == nullptr) {
    kept[c] = block;
    return;
  }
  std::free(block);
}

}  // namespace rt
