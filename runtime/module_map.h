// The module map that follows a report on standard error: for each module
// that holds an address of the report, where it was loaded and which build
// it is, so that the report can be read back from any run (with the
// system's address-space randomisation, on another machine with the same
// files) and a reader can refuse files that are not the ones that ran.
//
// Its lines, each ended by CR LF, on standard error only:
//   "Modules:"
//   "  0x<start> 0x<end> <identity> <path>"   one per module, in the order in
//                                            which the report first names it
// <start> is the address where the module's image begins (its first byte,
// the ELF or PE header), <end> the address just past it, both in the
// report's address form. <identity> is one word:
//   "build-id:<hex>"   the ELF image's GNU build ID ("build-id:none" without)
//   "pe:<stamp>-<size>" the PE image's time stamp and image size (8 and at
//                      least 8 upper-case hex digits), followed, where the
//                      linker wrote a CodeView record, by
//                      ",rsds:<guid>-<age>" (the record's 16 bytes and age)
// <path> is the module's file as the system names it, printed as file names
// are: bytes 0x01-0x1F and 0x7F as "\xHH", and on POSIX systems, where a
// backslash is a byte of a name, the backslash too; on Windows it separates
// the folders of a path and stays as it is.
//
// Fault context safe: static storage only.
#ifndef SCANHARNESS_RUNTIME_MODULE_MAP_H
#define SCANHARNESS_RUNTIME_MODULE_MAP_H

#include <cstddef>
#include <cstdint>

#include "text_output.h"

namespace rt {

struct ModuleInfo {
  std::uintptr_t start = 0;
  std::uintptr_t end = 0;
  char identity[128] = {};  // NUL-terminated
  char path[1024] = {};     // NUL-terminated, the system's bytes
};

// Fault context. Describes the module that holds `address`; false when the
// address lies in none (anonymous memory, nothing mapped).
using DescribeModuleFn = bool (*)(std::uintptr_t address, ModuleInfo* module);

// Fault context. Writes the module map of `addresses` to `stream`: nothing
// when none of them lies in a module.
void writeModuleMap(TextOutput& stream, const std::uintptr_t* addresses, std::size_t count,
                    DescribeModuleFn describe, bool backslashSeparates);

// Fault context. Appends `count` bytes to `out` as "<hex>" pairs, upper case.
void appendHex(char* out, std::size_t room, const unsigned char* bytes, std::size_t count);

}  // namespace rt

#endif
