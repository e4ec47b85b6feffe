// Short copies without a call. The scan run copies every name three times
// (from the listing's entry to its record, to the name string, to the
// output buffer) and every verdict once; nearly all of them are a few dozen
// bytes, where a call into the C library's memcpy costs more than the copy.
//
// Fault context safe: a pure function.
#ifndef SCANHARNESS_RUNTIME_COPY_BYTES_H
#define SCANHARNESS_RUNTIME_COPY_BYTES_H

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace rt {

// Copies `count` bytes from `from` to `to`, which do not overlap. Up to 32
// bytes are copied as two pieces of the largest size that fits twice, one
// from the start and one up to the end (they overlap where `count` is not
// twice that size), reading and writing nothing outside the `count` bytes.
inline void copyBytes(char* to, const char* from, std::size_t count) {
  if (count < 8) {
    if (count >= 4) {
      std::uint32_t head;
      std::uint32_t tail;
      __builtin_memcpy(&head, from, 4);
      __builtin_memcpy(&tail, from + count - 4, 4);
      __builtin_memcpy(to, &head, 4);
      __builtin_memcpy(to + count - 4, &tail, 4);
    } else if (count > 0) {
      // One to three bytes: the first, the middle and the last cover them.
      const char first = from[0];
      const char middle = from[count / 2];
      const char last = from[count - 1];
      to[0] = first;
      to[count / 2] = middle;
      to[count - 1] = last;
    }
  } else if (count < 16) {
    std::uint64_t head;
    std::uint64_t tail;
    __builtin_memcpy(&head, from, 8);
    __builtin_memcpy(&tail, from + count - 8, 8);
    __builtin_memcpy(to, &head, 8);
    __builtin_memcpy(to + count - 8, &tail, 8);
  } else if (count <= 32) {
    char head[16];
    char tail[16];
    __builtin_memcpy(head, from, 16);
    __builtin_memcpy(tail, from + count - 16, 16);
    __builtin_memcpy(to, head, 16);
    __builtin_memcpy(to + count - 16, tail, 16);
  } else {
    std::memcpy(to, from, count);
  }
}

}  // namespace rt

#endif
