/*
 * Finds and expands bytes unfit for a printed line; both passes share one test, so they agree.
 */
#include "printed_name.h"

namespace harness {

namespace {

// Because the backslash is escaped too, a literal \x0A in a name prints as \x5Cx0A, unlike a real
// line feed.
bool escaped(unsigned char byte) { return byte < 0x20 || byte == 0x7F || byte == '\\'; }

}  // namespace

bool needsEscaping(const char* name, std::size_t length) {
  for (std::size_t i = 0; i < length; ++i) {
    if (escaped(static_cast<unsigned char>(name[i]))) return true;
  }
  return false;
}

std::size_t escapeName(const char* name, std::size_t length, char* out) {
  static const char kHex[] = "0123456789ABCDEF";
  std::size_t n = 0;
  for (std::size_t i = 0; i < length; ++i) {
    // As a signed char, a byte from 0x80 up would compare below 0x20 and be escaped.
    auto byte = static_cast<unsigned char>(name[i]);
    if (!escaped(byte)) {
      out[n++] = static_cast<char>(byte);
      continue;
    }
    out[n++] = '\\';
    out[n++] = 'x';
    out[n++] = kHex[byte >> 4];
    out[n++] = kHex[byte & 0xF];
  }
  // No NUL is appended, so callers need this length.
  return n;
}

}  // namespace harness
