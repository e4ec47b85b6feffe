// The memory manager: allocation that never returns null. When memory cannot
// be obtained the run stops with run-time error 203.
//
// Small blocks, the size of file names, are kept when released and handed
// out again for the next request of their size class, so that a scan run
// that takes a fresh copy of every name costs no trip through the C
// library's allocator per file. A request that the kept blocks cannot serve
// goes to the system, and fails there when memory is exhausted.
#ifndef SCANHARNESS_RUNTIME_MEMORY_H
#define SCANHARNESS_RUNTIME_MEMORY_H

#include <cstddef>

namespace rt {

// Returns `size` bytes, or stops the run with run-time error 203 whose report
// points at the caller. Must stay an out-of-line call.
void* getMem(std::size_t size);

// Releases what getMem(size) returned, with the same size; null is ignored.
void freeMem(void* block, std::size_t size);

}  // namespace rt

#endif
