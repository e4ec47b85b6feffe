// The filtered directory listing. Outcomes travel in `listingStatus`: 0 when
// an entry was delivered, otherwise a system error number after the mapping
// of mapListingError (18: no more entries, or nothing matched).
#ifndef SCANHARNESS_RUNTIME_DIR_LISTING_H
#define SCANHARNESS_RUNTIME_DIR_LISTING_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "copy_bytes.h"
#include "find.h"

namespace rt {

// The status of a listing that has delivered its last entry (or none).
constexpr std::int16_t kListingExhausted = static_cast<std::int16_t>(kNoMoreFiles);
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

// The record's name takes `text` up to its NUL, at most its first 255 bytes.
inline void setListingName(DirListing& listing, const char* text) {
  std::size_t length = std::strlen(text);
  if (length > kMaxName) length = kMaxName;
  copyBytes(listing.name, text, length);
  listing.name[length] = '\0';
  listing.nameLength = static_cast<std::uint8_t>(length);
}

// The rest of listNext, out of line: `searched` says whether the search
// delivered an entry, which the filter then judges (resolving the bits it
// needs); otherwise the search failed with `error`, or is gone.
void listNextJudged(DirListing& listing, bool searched, std::uint32_t error);

// Delivers the next entry that passes the filter. Inline, as the scan run
// lists every file with it: an entry whose known bits pass the filter, and
// that leaves none of the bits it needs unresolved, is delivered here.
inline void listNext(DirListing& listing) {
  std::uint32_t error = 0;
  const bool searched =
      listing.search != nullptr && listing.ops->next(listing.search, &listing.found, &error);
  if (searched &&
      ((listing.found.attributes | listing.found.unresolved) & listing.excludeMask) == 0) {
    listingStatus = 0;
    listing.attributes = listing.found.attributes;
    setListingName(listing, listing.found.name);
    return;
  }
  listNextJudged(listing, searched, error);
}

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
