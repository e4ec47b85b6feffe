// How a file's name is printed in its line. A name may hold any byte but NUL
// (and '/' on Linux), so a name could otherwise hold a line end or a
// separator and forge lines of files that do not exist. Each byte 0x01-0x1F,
// 0x7F and the backslash is printed as "\x" and two upper-case hex digits;
// every other byte as it is. A line then holds exactly one separator and one
// CR LF, at its end. The engine still receives the name's own bytes.
#ifndef SCANHARNESS_HARNESS_PRINTED_NAME_H
#define SCANHARNESS_HARNESS_PRINTED_NAME_H

#include <cstddef>

namespace harness {

// The longest printed form of a name of up to 255 bytes.
constexpr std::size_t kMaxPrintedName = std::size_t{255} * 4;

// Whether `name` prints as something other than its own bytes.
bool needsEscaping(const char* name, std::size_t length);

// Writes the printed form of `name` to `out`, which has room for four bytes
// per byte of the name, and returns its length.
std::size_t escapeName(const char* name, std::size_t length, char* out);

}  // namespace harness

#endif
