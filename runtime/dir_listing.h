// The filtered directory listing. Outcomes travel in `listingStatus`: 0 when
// an entry was delivered, otherwise a system error number after the mapping
// of mapListingError (18: no more entries, or nothing matched).
#ifndef SCANHARNESS_RUNTIME_DIR_LISTING_H
#define SCANHARNESS_RUNTIME_DIR_LISTING_H

#include <cstdint>

#include "find.h"

namespace rt {

constexpr std::int16_t kNoMoreFiles = 18;
constexpr std::uint32_t kMaxName = 255;

extern std::int16_t listingStatus;

struct DirListing {
  // The search to use; null selects the platform's own.
  const FindOps* ops = nullptr;
  void* search = nullptr;
  FoundEntry found;
  std::uint32_t excludeMask = 0;
  // The delivered entry; valid only while listingStatus is 0.
  std::uint32_t attributes = 0;
  std::uint8_t nameLength = 0;
  char name[kMaxName + 1] = {};
};

// Opens a listing of the entries that match `pattern` (a relative path whose
// last component is a wildcard) and delivers the first one that passes the
// filter. Of hidden, system, volume label and directory, each bit that
// `requested` lacks excludes the entries that carry it; read-only and archive
// never exclude.
void listFirst(const char* pattern, std::uint32_t requested, DirListing& listing);

// Delivers the next entry that passes the filter.
void listNext(DirListing& listing);

// The delivered entry's complete attribute bits. Determines, at the cost of a
// system call on some platforms, the bits the filter did not need.
std::uint32_t listingAttributes(DirListing& listing);

// If the listing ended with anything other than "no more files", stops the
// run with the listing's status as run-time error: a directory that cannot
// be listed, or a listing that fails part-way, is no success. The report's
// location is the point in the caller just after this call, and its caller
// chain starts at the caller's frame. Must stay an out-of-line call.
void checkListing();

// The status for a system error number: 87 becomes 13, any other keeps its
// low 16 bits, and a result of 2 (file not found) becomes 18.
std::int16_t mapListingError(std::uint32_t systemError);

}  // namespace rt

#endif
