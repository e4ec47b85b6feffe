// Fault context safe: pure functions.
#include "printed_name.h"

#include <cstdint>
#include <cstring>

namespace rt {

namespace {

// Fault context.
bool isControl(unsigned char byte) { return byte < 0x20 || byte == 0x7F; }

}  // namespace

// Fault context.
bool needsEscapingByWords(const char* name, std::size_t length) {
  // A word has a byte
  // below 0x20, or equal to 0x7F or the backslash, where the classic
  // zero-byte test finds one in the word less 0x20 bytes, or in the word
  // XOR those bytes. The test can flag a byte that only follows such a byte
  // (a borrow), never miss one; a flagged word is checked byte by byte.
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  constexpr std::uint64_t kHighs = 0x8080808080808080;
  std::size_t i = 0;
  for (; i + 8 <= length; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, name + i, 8);
    std::uint64_t below = (word - kOnes * 0x20) & ~word & kHighs;
    std::uint64_t del = word ^ (kOnes * 0x7F);
    std::uint64_t slash = word ^ (kOnes * '\\');
    if ((below | ((del - kOnes) & ~del & kHighs) | ((slash - kOnes) & ~slash & kHighs)) != 0) {
      for (std::size_t j = i; j < i + 8; ++j) {
        if (escapedByte(static_cast<unsigned char>(name[j]))) return true;
      }
    }
  }
  for (; i < length; ++i) {
    if (escapedByte(static_cast<unsigned char>(name[i]))) return true;
  }
  return false;
}

// Fault context.
std::size_t escapeName(const char* name, std::size_t length, char* out, bool escapeBackslash) {
  static const char kHex[] = "0123456789ABCDEF";
  std::size_t n = 0;
  for (std::size_t i = 0; i < length; ++i) {
    auto byte = static_cast<unsigned char>(name[i]);
    if (escapeBackslash ? !escapedByte(byte) : !isControl(byte)) {
      out[n++] = static_cast<char>(byte);
      continue;
    }
    out[n++] = '\\';
    out[n++] = 'x';
    out[n++] = kHex[byte >> 4];
    out[n++] = kHex[byte & 0xF];
  }
  return n;
}

}  // namespace rt
