// The export table of a PE image (x86-64 or i686) in memory, read through
// the caller: the name the image gives itself, and where an export by name
// lies. Portable: the watcher reads another process's images with it, and
// the unit tests read fake ones.
#ifndef SCANHARNESS_RUNTIME_PE_EXPORTS_H
#define SCANHARNESS_RUNTIME_PE_EXPORTS_H

#include <cstddef>
#include <cstdint>

#include "pe_unwind.h"

namespace rt::pe {

// The image's own name in its export directory (as "msvcrt.dll"), in `name`
// of `size` bytes with its terminating zero; false when it has none, or
// none that fits.
bool exportedName(const Memory& memory, std::uint64_t imageBase, char* name, std::size_t size);

// The address of the export `name`; 0 when the image has none by that name,
// or forwards it to another image.
std::uint64_t exportAddress(const Memory& memory, std::uint64_t imageBase, const char* name);

}  // namespace rt::pe

#endif
