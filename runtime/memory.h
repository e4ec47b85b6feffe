// The memory manager: allocation that never returns null. When memory cannot
// be obtained the run stops with run-time error 203.
#ifndef SCANHARNESS_RUNTIME_MEMORY_H
#define SCANHARNESS_RUNTIME_MEMORY_H

#include <cstddef>

namespace rt {

// Returns `size` bytes, or stops the run with run-time error 203 whose report
// points at the caller. Must stay an out-of-line call.
void* getMem(std::size_t size);

// Releases what getMem returned; null is ignored.
void freeMem(void* block);

}  // namespace rt

#endif
