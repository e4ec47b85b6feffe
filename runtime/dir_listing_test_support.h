// What the listing's tests share, on every platform: the fake search's
// tests and the platform's own search read a delivered entry the same way.
#ifndef SCANHARNESS_RUNTIME_DIR_LISTING_TEST_SUPPORT_H
#define SCANHARNESS_RUNTIME_DIR_LISTING_TEST_SUPPORT_H

#include <cstdint>

#include "dir_listing.h"

namespace rt {

// The delivered entry's complete attributes, with the bits that the filter
// did not need resolved as well.
inline std::uint32_t completeAttributes(DirListing& listing) {
  FoundEntry& found = listing.found;
  if (found.unresolved != 0) listing.ops->resolve(listing.search, &found, found.unresolved);
  return found.attributes;
}

}  // namespace rt

#endif
