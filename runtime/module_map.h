// The module map that follows a report on standard error: for each module
// that holds an address of the report, where it was loaded and which build
// it is, so that the report can be read back from any run (with the
// system's address-space randomisation, on another machine with the same
// files) and a reader can refuse files that are not the ones that ran.
//
// Its lines, each ended by CR LF, on standard error only:
//   "Modules:"
//   "  0x<start> 0x<end> <identity> <path>"   one per module (however many
//                                            segments or sections it is
//                                            mapped as), in the order in
//                                            which the addresses first name it
// <start> is the address where the module's image begins (its first byte,
// the ELF or PE header), <end> the address just past it, both in the
// report's address form. <identity> is one word:
//   "build-id:<hex>"   the ELF image's GNU build ID ("build-id:none" without)
//   "pe:<stamp>-<size>" the PE image's time stamp and image size (8
//                      upper-case hex digits each), followed, where the
//                      linker wrote a CodeView record, by
//                      ",rsds:<guid>-<age>" (the record's 16 signature bytes
//                      in lower-case hex, and its age in upper-case hex
//                      without leading zeros, all of its 32 bits)
// <path> is the module's file as the system names it, in bytes (on Windows
// the loader's UTF-16 name as UTF-8), printed with one escaping on every
// platform: bytes 0x01-0x1F, 0x7F and the backslash as "\xHH", every other
// byte as it is. A Windows path therefore reads "C:\x5Cengines\x5Cx64...":
// a reader turns each "\xHH" back into its byte and has the path's bytes,
// whatever its folders are called.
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

// Fault context. Writes the module map of `addresses` to `stream`: one line
// per module that holds any of them, nothing when none lies in a module.
void writeModuleMap(TextOutput& stream, const std::uintptr_t* addresses, std::size_t count,
                    DescribeModuleFn describe);

// Fault context. Appends `count` bytes to `out` as "<hex>" pairs, lower case.
void appendHex(char* out, std::size_t room, const unsigned char* bytes, std::size_t count);

// Fault context. Writes a PE image's identity to `out` (`room` bytes with its
// NUL): "pe:<stamp>-<size>", and ",rsds:<guid>-<age>" when `codeView` holds
// a CodeView record's first 24 bytes ("RSDS", the 16-byte signature, the
// 32-bit little-endian age); null when the image has none.
void writePeIdentity(char* out, std::size_t room, std::uint32_t stamp, std::uint32_t imageSize,
                     const unsigned char* codeView);

// Fault context. Writes the UTF-16 `units` to `out` as UTF-8 with its NUL and
// returns the bytes written before the NUL: a surrogate pair becomes one
// 4-byte sequence; an unpaired surrogate (a Windows name may hold one) its
// own 3-byte sequence. Stops before a character that would not fit.
std::size_t utf8FromUtf16(const std::uint16_t* units, std::size_t count, char* out,
                          std::size_t room);

}  // namespace rt

#endif
