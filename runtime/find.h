// The platform's directory search, in the shape of the Windows find calls: a
// search opened with a wildcard pattern delivers the names that match it, one
// at a time, with their attribute bits. Attribute filtering is not done here.
#ifndef SCANHARNESS_RUNTIME_FIND_H
#define SCANHARNESS_RUNTIME_FIND_H

#include <cstdint>

namespace rt {

// Attribute bits of a directory entry.
constexpr std::uint32_t kReadOnly = 0x01;
constexpr std::uint32_t kHidden = 0x02;
constexpr std::uint32_t kSystem = 0x04;
constexpr std::uint32_t kVolumeLabel = 0x08;
constexpr std::uint32_t kDirectory = 0x10;
constexpr std::uint32_t kArchive = 0x20;

// One entry as the search delivers it.
struct FoundEntry {
  // The attribute bits, where known.
  std::uint32_t attributes = 0;
  // Bits that the search has not determined yet because that costs a further
  // system call; `resolve` determines them when they are needed.
  std::uint32_t unresolved = 0;
  // NUL-terminated; valid until the next call on the same search.
  const char* name = nullptr;
};

// System error numbers that the listing gives a meaning of its own.
constexpr std::uint32_t kFileNotFound = 2;  // a pattern that matches nothing
constexpr std::uint32_t kNoMoreFiles = 18;  // the end of a listing

// Error numbers are the system's own (Windows error codes, or their
// equivalents on other platforms).
struct FindOps {
  // Opens a search and delivers the first matching entry. On failure returns
  // false with the error number; a pattern that matches nothing fails with 2.
  bool (*first)(const char* pattern, void** search, FoundEntry* entry, std::uint32_t* error);
  // Delivers the next matching entry, or returns false with the error
  // number (18 at the end).
  bool (*next)(void* search, FoundEntry* entry, std::uint32_t* error);
  // Determines at least the `bits` of the current entry that are still
  // unresolved, and clears them from `unresolved`.
  void (*resolve)(void* search, FoundEntry* entry, std::uint32_t bits);
  // Ends the search.
  void (*close)(void* search);
};

// The search of the platform the program runs on.
const FindOps& platformFind();

}  // namespace rt

#endif
