// How a file's name is printed: in the scan's lines, and as a path in a
// report's module map; the engine's version and verdict texts are printed
// the same way. A name may hold any byte but NUL (and '/' on Linux), and an
// engine builds its verdicts from what it finds in a sample, so either could
// otherwise hold a line end or a separator and forge lines of files that do
// not exist. Each byte 0x01-0x1F, 0x7F and the backslash is
// printed as "\x" and two upper-case hex digits; every other byte as it is.
// A line then holds exactly one separator and one CR LF, at its end. The
// engine still receives the name's own bytes.
//
// Fault context safe: pure functions (the module map is written after a
// fault).
#ifndef SCANHARNESS_RUNTIME_PRINTED_NAME_H
#define SCANHARNESS_RUNTIME_PRINTED_NAME_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace rt {

// The longest printed form of a name of up to 255 bytes.
constexpr std::size_t kMaxPrintedName = std::size_t{255} * 4;

// Whether `byte` is printed as an escape.
constexpr bool escapedByte(unsigned char byte) {
  return byte < 0x20 || byte == 0x7F || byte == '\\';
}

// escapedByte as a table, for a loop that tests one byte at a time: one
// load per byte instead of three comparisons.
struct EscapeTable {
  bool escaped[256];
};
constexpr EscapeTable makeEscapeTable() {
  EscapeTable table = {};
  for (int byte = 0; byte < 256; ++byte) table.escaped[byte] = escapedByte(byte);
  return table;
}
inline constexpr EscapeTable kEscapeTable = makeEscapeTable();

#if defined(__SSE2__)

// Whether any of the sixteen bytes of `bytes` is printed as an escape: a
// byte up to 0x1F is its own minimum with 0x1F.
inline bool anyEscapedByte(__m128i bytes) {
  const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(bytes, _mm_set1_epi8(0x1F)), bytes);
  const __m128i del = _mm_cmpeq_epi8(bytes, _mm_set1_epi8(0x7F));
  const __m128i backslash = _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\\'));
  return _mm_movemask_epi8(_mm_or_si128(control, _mm_or_si128(del, backslash))) != 0;
}

// Whether `name` prints as something other than its own bytes. Sixteen
// bytes at a time, and inline, as this runs for every name; a name is read
// only within its length: one of 16 bytes or more ends with its last
// sixteen bytes, which may overlap those checked before, and a shorter one
// is checked as its first and its last 8 bytes (or 4, each twice: a zero
// byte left in the vector would count as a control byte), which together
// cover it.
inline bool needsEscaping(const char* name, std::size_t length) {
  if (length >= 16) {
    std::size_t i = 0;
    for (; i + 16 < length; i += 16) {
      if (anyEscapedByte(_mm_loadu_si128(reinterpret_cast<const __m128i*>(name + i)))) return true;
    }
    return anyEscapedByte(_mm_loadu_si128(reinterpret_cast<const __m128i*>(name + length - 16)));
  }
  if (length >= 4) {
    std::uint64_t head;
    std::uint64_t tail;
    if (length >= 8) {
      std::memcpy(&head, name, 8);
      std::memcpy(&tail, name + length - 8, 8);
    } else {
      std::uint32_t first;
      std::uint32_t last;
      std::memcpy(&first, name, 4);
      std::memcpy(&last, name + length - 4, 4);
      head = first * std::uint64_t{0x100000001};
      tail = last * std::uint64_t{0x100000001};
    }
    return anyEscapedByte(
        _mm_set_epi64x(static_cast<long long>(tail), static_cast<long long>(head)));
  }
  for (std::size_t i = 0; i < length; ++i) {
    if (escapedByte(static_cast<unsigned char>(name[i]))) return true;
  }
  return false;
}

#endif

// needsEscaping eight bytes at a time, with no vector instructions: the
// check itself where the processor has no SSE2 (the i686 build), and
// compiled on every platform, so that its tests run everywhere.
bool needsEscapingByWords(const char* name, std::size_t length);

#if !defined(__SSE2__)
inline bool needsEscaping(const char* name, std::size_t length) {
  return needsEscapingByWords(name, length);
}
#endif

// Writes the printed form of `name` to `out`, which has room for four bytes
// per byte of the name, and returns its length. Without `escapeBackslash`
// a backslash stays as it is: in a Windows path it separates folders, and
// no name there can hold one.
std::size_t escapeName(const char* name, std::size_t length, char* out,
                       bool escapeBackslash = true);

}  // namespace rt

#endif
