// How a file's name is printed: in the scan's lines, and as a path in a
// report's module map. A name may hold any byte but NUL (and '/' on Linux),
// so a name could otherwise hold a line end or a separator and forge lines
// of files that do not exist. Each byte 0x01-0x1F, 0x7F and the backslash is
// printed as "\x" and two upper-case hex digits; every other byte as it is.
// A line then holds exactly one separator and one CR LF, at its end. The
// engine still receives the name's own bytes.
//
// Fault context safe: pure functions (the module map is written after a
// fault).
#ifndef SCANHARNESS_RUNTIME_PRINTED_NAME_H
#define SCANHARNESS_RUNTIME_PRINTED_NAME_H

#include <cstddef>

namespace rt {

// The longest printed form of a name of up to 255 bytes.
constexpr std::size_t kMaxPrintedName = std::size_t{255} * 4;

// Whether `name` prints as something other than its own bytes.
bool needsEscaping(const char* name, std::size_t length);

// Writes the printed form of `name` to `out`, which has room for four bytes
// per byte of the name, and returns its length. Without `escapeBackslash`
// a backslash stays as it is: in a Windows path it separates folders, and
// no name there can hold one.
std::size_t escapeName(const char* name, std::size_t length, char* out,
                       bool escapeBackslash = true);

}  // namespace rt

#endif
