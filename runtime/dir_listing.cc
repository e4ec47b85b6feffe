/*
 * Filters a directory search down to the entries the caller asked for and leaves each outcome in
 * the shared listingStatus. listFirst opens the search and listNextJudged continues it; both end
 * in matchStep, which reads on until an entry passes or the search fails. A failure there, plain
 * exhaustion included, closes the search.
 */
#include "dir_listing.h"

#include "platform.h"
#include "run_error.h"

namespace rt {

std::int16_t listingStatus = 0;

namespace {

constexpr std::uint32_t kInvalidHandle = 6;
constexpr std::uint32_t kFilterBits = kHidden | kSystem | kVolumeLabel | kDirectory;

const FindOps& opsOf(const DirListing& listing) { return *listing.ops; }

void endSearch(DirListing& listing) {
  // Clearing the pointer after the close makes a second call harmless and marks the listing as
  // ended.
  if (listing.search != nullptr) {
    opsOf(listing).close(listing.search);
    listing.search = nullptr;
  }
}

void fail(DirListing& listing, std::uint32_t error) {
  listingStatus = mapListingError(error);
  // The search ends with the listing; nothing reads from it again.
  endSearch(listing);
}

bool excluded(DirListing& listing) {
  FoundEntry& found = listing.found;
  // Asks only for bits that are both unknown and able to exclude, so an entry lacking just its
  // read-only bit costs no resolve.
  std::uint32_t needed = found.unresolved & listing.excludeMask;
  if (needed != 0) {
    opsOf(listing).resolve(listing.search, &found, needed);
  }
  return (found.attributes & listing.excludeMask) != 0;
}

// Delivers the found entry if it passes the filter, or else the next one
// that does.
void matchStep(DirListing& listing) {
  while (excluded(listing)) {
    std::uint32_t error = 0;
    if (!opsOf(listing).next(listing.search, &listing.found, &error)) {
      fail(listing, error);
      return;
    }
  }
  listing.attributes = listing.found.attributes;
  setListingName(listing, listing.found.name);
}

}  // namespace

std::int16_t mapListingError(std::uint32_t systemError) {
  // 87 is compared before the cut to 16 bits and file-not-found after it: 0x10002 becomes 2 and
  // then 18, while 0x10057 stays 87.
  std::uint16_t status = systemError == 87 ? 13 : static_cast<std::uint16_t>(systemError);
  if (status == kFileNotFound) status = kNoMoreFiles;
  return static_cast<std::int16_t>(status);
}

void listFirst(const char* pattern, std::uint32_t requested, DirListing& listing) {
  listingStatus = 0;
  if (listing.ops == nullptr) listing.ops = &platformFind();
  setListingName(listing, pattern);
  // Keeps the filter bits that the request lacks: 39 is 0x27, its filter bits are 0x06, and the
  // mask becomes 0x18, volume label and directory.
  listing.excludeMask = (requested & kFilterBits) ^ kFilterBits;
  // Closes a search left open by an earlier use of the same listing, before its pointer is
  // overwritten.
  endSearch(listing);
  std::uint32_t error = 0;
  if (!opsOf(listing).first(listing.name, &listing.search, &listing.found, &error)) {
    listing.search = nullptr;
    listingStatus = mapListingError(error);
    return;
  }
  matchStep(listing);
}

void listNextJudged(DirListing& listing, bool searched, std::uint32_t error) {
  listingStatus = 0;
  // listNext passes error 0 when the search is gone. Without this check that would map to status
  // 0, which means an entry was delivered.
  if (listing.search == nullptr) {
    listingStatus = mapListingError(kInvalidHandle);
    return;
  }
  if (!searched) {
    fail(listing, error);
    return;
  }
  matchStep(listing);
}

[[gnu::noinline]] void checkListing() {
  if (listingStatus == 0 || listingStatus == kListingExhausted) return;
  // The cast undoes the sign: a status of -1 is reported as 65535.
  runError(static_cast<std::uint16_t>(listingStatus),
           reinterpret_cast<std::uintptr_t>(__builtin_return_address(0)),
           SCANHARNESS_CALLER_CHAIN_START());
}
}  // namespace rt
