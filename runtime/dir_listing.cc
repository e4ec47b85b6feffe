#include "dir_listing.h"

#include <cstring>

#include "run_error.h"

namespace rt {

std::int16_t listingStatus = 0;

namespace {

constexpr std::uint32_t kInvalidHandle = 6;
constexpr std::uint32_t kFilterBits = kHidden | kSystem | kVolumeLabel | kDirectory;

const FindOps& opsOf(const DirListing& listing) { return *listing.ops; }

void endSearch(DirListing& listing) {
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

// The record's name takes `text` up to its NUL, at most its first 255 bytes.
void setName(DirListing& listing, const char* text) {
  std::size_t length = std::strlen(text);
  if (length > kMaxName) length = kMaxName;
  std::memcpy(listing.name, text, length);
  listing.name[length] = '\0';
  listing.nameLength = static_cast<std::uint8_t>(length);
}

bool excluded(DirListing& listing) {
  FoundEntry& found = listing.found;
  std::uint32_t needed = found.unresolved & listing.excludeMask;
  if (needed != 0) {
    opsOf(listing).resolve(listing.search, &found, needed);
  }
  return (found.attributes & listing.excludeMask) != 0;
}

void matchStep(DirListing& listing) {
  while (excluded(listing)) {
    std::uint32_t error = 0;
    if (!opsOf(listing).next(listing.search, &listing.found, &error)) {
      fail(listing, error);
      return;
    }
  }
  listing.attributes = listing.found.attributes;
  setName(listing, listing.found.name);
}

}  // namespace

std::int16_t mapListingError(std::uint32_t systemError) {
  std::uint16_t status = systemError == 87 ? 13 : static_cast<std::uint16_t>(systemError);
  if (status == 2) status = kNoMoreFiles;
  return static_cast<std::int16_t>(status);
}

void listFirst(const char* pattern, std::uint32_t requested, DirListing& listing) {
  listingStatus = 0;
  if (listing.ops == nullptr) listing.ops = &platformFind();
  setName(listing, pattern);
  listing.excludeMask = (requested & kFilterBits) ^ kFilterBits;
  endSearch(listing);
  std::uint32_t error = 0;
  if (!opsOf(listing).first(listing.name, &listing.search, &listing.found, &error)) {
    listing.search = nullptr;
    listingStatus = mapListingError(error);
    return;
  }
  matchStep(listing);
}

void listNext(DirListing& listing) {
  listingStatus = 0;
  if (listing.search == nullptr) {
    listingStatus = mapListingError(kInvalidHandle);
    return;
  }
  std::uint32_t error = 0;
  if (!opsOf(listing).next(listing.search, &listing.found, &error)) {
    fail(listing, error);
    return;
  }
  matchStep(listing);
}

[[gnu::noinline]] void checkListing() {
  if (listingStatus == 0 || listingStatus == kNoMoreFiles) return;
  runError(static_cast<std::uint16_t>(listingStatus),
           reinterpret_cast<std::uintptr_t>(__builtin_return_address(0)),
           SCANHARNESS_CALLER_FRAME());
}

std::uint32_t listingAttributes(DirListing& listing) {
  FoundEntry& found = listing.found;
  if (found.unresolved != 0 && listing.search != nullptr) {
    opsOf(listing).resolve(listing.search, &found, found.unresolved);
    listing.attributes = found.attributes;
  }
  return listing.attributes;
}

}  // namespace rt
