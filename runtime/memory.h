// The memory manager: allocation that never returns null. When memory cannot
// be obtained the run stops with run-time error 203.
//
// Small blocks, the size of file names, are kept when released and handed
// out again for the next request of their size class, so that a scan run
// that takes a fresh copy of every name costs no trip through the C
// library's allocator per file. A request that the kept blocks cannot serve
// goes to the system, and fails there when memory is exhausted.
//
// Taking and giving back a kept block is inline, as the scan run does both
// for every file; everything else is out of line.
#ifndef SCANHARNESS_RUNTIME_MEMORY_H
#define SCANHARNESS_RUNTIME_MEMORY_H

#include <cstddef>

namespace rt {

// Size classes of 16 bytes up to 272: every name of up to 255 bytes with its
// NUL. One kept block per class is enough for a string that is replaced by
// one of about the same length again and again.
constexpr std::size_t kClassSize = 16;
constexpr std::size_t kKeptClasses = 18;

// The kept block of each size class, or null; only the inline calls below
// and memory.cc use it.
extern void* keptBlocks[kKeptClasses];

// The size class of a request; a request of 0 bytes takes the smallest.
constexpr std::size_t sizeClass(std::size_t size) {
  return size == 0 ? 1 : (size + kClassSize - 1) / kClassSize;
}

// getMem for the requests that the kept blocks cannot serve: takes memory
// from the system, or stops the run with run-time error 203 whose report
// points at the caller (the function that getMem was inlined into). Must
// stay an out-of-line call.
void* getSystemMem(std::size_t size);

// freeMem for the blocks that cannot be kept: gives them back to the system.
void freeSystemMem(void* block);

// The kept block of the size class of `size` bytes, taken; null when the
// class has none, and getMem would go to the system.
inline void* takeKeptMem(std::size_t size) {
  const std::size_t c = sizeClass(size);
  if (c >= kKeptClasses) return nullptr;
  void* block = keptBlocks[c];
  keptBlocks[c] = nullptr;
  return block;
}

// Returns `size` bytes, or stops the run with run-time error 203.
inline void* getMem(std::size_t size) {
  if (void* block = takeKeptMem(size)) return block;
  return getSystemMem(size);
}

// Releases what getMem(size) returned, with the same size; null is ignored.
inline void freeMem(void* block, std::size_t size) {
  if (block == nullptr) return;
  const std::size_t c = sizeClass(size);
  if (c < kKeptClasses && keptBlocks[c] == nullptr) {
    keptBlocks[c] = block;
    return;
  }
  freeSystemMem(block);
}

}  // namespace rt

#endif
