#include "name_string.h"

namespace harness {

// Kept out of line: the report of a name that cannot be held names the point
// in this function just after its call for memory, and its caller chain
// starts at this function's frame, below the scan run's.
[[gnu::noinline]] char* NameString::systemBlock(std::size_t size) {
  return static_cast<char*>(rt::getMem(size));
}

}  // namespace harness
