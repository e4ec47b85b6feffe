/*
 * Tests the filter, the cutting of names, the resolving of bits and the error mapping against a
 * search held in memory. The fixture points the listing at kFakeOps, whose functions play back the
 * entries of a FakeSearch and note the pattern, the resolves and the close. Tests fill `search`
 * first, then drive listFirst and listNext themselves or through listAll.
 */
#include "dir_listing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dir_listing_test_support.h"

namespace rt {
namespace {

// An in-memory search: a list of entries, an error to end with, and a record
// of what the listing asked of it.
struct FakeEntry {
  std::string name;
  std::uint32_t attributes;
  // Bits of `attributes` that the search holds back at first and gives only when asked to resolve
  // them.
  std::uint32_t unresolved = 0;
};

struct FakeSearch {
  std::vector<FakeEntry> entries;
  std::uint32_t firstError = 0;  // nonzero: the search cannot be opened
  // 18 is the ordinary end of a listing; a test sets another number to make the search fail
  // part-way.
  std::uint32_t endError = 18;
  // Index of the entry to deliver next, so the one delivered last is at next - 1.
  std::size_t next = 0;
  std::string pattern;
  int resolves = 0;
  bool closed = false;
};
// The open function receives no handle, so it finds the current test's search through this
// pointer.
FakeSearch* fakeSearch = nullptr;

bool deliver(FakeSearch* search, FoundEntry* entry, std::uint32_t* error) {
  if (search->next >= search->entries.size()) {
    *error = search->endError;
    return false;
  }
  const FakeEntry& e = search->entries[search->next++];
  // Points into the entries vector, so a test must not change the entries while it still reads the
  // found name.
  entry->name = e.name.c_str();
  // Held-back bits read as 0 here and are named in `unresolved`, so a filter that skips the
  // resolve would let a hidden directory bit through.
  entry->attributes = e.attributes & ~e.unresolved;
  entry->unresolved = e.unresolved;
  return true;
}

const FindOps kFakeOps = {
    [](const char* pattern, void** handle, FoundEntry* entry, std::uint32_t* error) {
      fakeSearch->pattern = pattern;
      if (fakeSearch->firstError != 0) {
        *error = fakeSearch->firstError;
        return false;
      }
      *handle = fakeSearch;
      // The handle is already stored when this failure is returned, so listFirst has to clear it
      // itself.
      if (fakeSearch->entries.empty()) {
        *error = 2;  // nothing matched
        return false;
      }
      // Opening does not rewind: a test that lists the same entries again must set `next` to 0
      // first.
      return deliver(fakeSearch, entry, error);
    },
    [](void* handle, FoundEntry* entry, std::uint32_t* error) {
      return deliver(static_cast<FakeSearch*>(handle), entry, error);
    },
    [](void* handle, FoundEntry* entry, std::uint32_t) {
      auto* search = static_cast<FakeSearch*>(handle);
      ++search->resolves;
      // Gives all the bits, whichever were asked for, and so at most one resolve is needed for an
      // entry.
      entry->attributes = search->entries[search->next - 1].attributes;
      entry->unresolved = 0;
    },
    [](void* handle) { static_cast<FakeSearch*>(handle)->closed = true; },
};

class DirListingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fakeSearch = &search;
    listing.ops = &kFakeOps;
  }
  // Every name the listing delivers, in order, and the status it ends with.
  std::vector<std::string> listAll(std::uint32_t requested, const char* pattern = "*.*") {
    std::vector<std::string> names;
    listFirst(pattern, requested, listing);
    // The first entry comes from listFirst, so the name is stored before listNext overwrites it.
    while (listingStatus == 0) {
      names.emplace_back(listing.name, listing.nameLength);
      listNext(listing);
    }
    return names;
  }
  FakeSearch search;
  DirListing listing;
};

TEST_F(DirListingTest, ExcludesWhatTheRequestLacks) {
  search.entries = {
      {".", kDirectory | kHidden}, {"..", kDirectory | kHidden}, {"plain", kArchive},
      {"ro", kReadOnly},           {"hid", kHidden | kArchive},  {"sys", kSystem},
      {"vol", kVolumeLabel},       {"sub", kDirectory},          {"none", 0},
  };
  struct Case {
    std::uint32_t requested;
    std::uint32_t mask;
    std::vector<std::string> names;
  };
  // The masks follow from the filter bits 0x1E: a request for hidden and directory, 0x12, leaves
  // 0x0C, so only "sys" and "vol" drop out.
  const Case cases[] = {
      {39, 0x18, {"plain", "ro", "hid", "sys", "none"}},
      {0x3F, 0x00, {".", "..", "plain", "ro", "hid", "sys", "vol", "sub", "none"}},
      {0, 0x1E, {"plain", "ro", "none"}},
      {kReadOnly | kArchive, 0x1E, {"plain", "ro", "none"}},
      {kHidden | kDirectory, 0x0C, {".", "..", "plain", "ro", "hid", "sub", "none"}},
      {0x27 & ~kHidden, 0x1A, {"plain", "ro", "sys", "none"}},
  };
  for (const Case& c : cases) {
    search.next = 0;
    EXPECT_EQ(listAll(c.requested), c.names) << c.requested;
    EXPECT_EQ(listing.excludeMask, c.mask) << c.requested;
    EXPECT_EQ(listingStatus, 18) << c.requested;
  }
}

TEST_F(DirListingTest, OnlySubdirectoriesEndWithNoMoreFiles) {
  search.entries = {{".", kDirectory | kHidden}, {"..", kDirectory | kHidden}, {"a", kDirectory}};
  listFirst("*.*", 39, listing);
  // Each entry carries the directory bit, which 39 does not request, so listFirst alone reads to
  // the end and closes the search.
  EXPECT_EQ(listingStatus, 18);
  EXPECT_TRUE(search.closed);
}

TEST_F(DirListingTest, DeliversInTheSearchOrderWithAttributes) {
  // The names are out of alphabetical order, so a listing that sorted them would fail here.
  search.entries = {{"b", kArchive}, {"a", kHidden | kReadOnly}, {"c", kSystem}};
  listFirst("*.*", 39, listing);
  EXPECT_EQ(listing.attributes, kArchive);
  listNext(listing);
  EXPECT_EQ(std::string(listing.name), "a");
  EXPECT_EQ(listing.attributes, kHidden | kReadOnly);
  listNext(listing);
  EXPECT_EQ(std::string(listing.name), "c");
}

TEST_F(DirListingTest, NamesAreCutTo255Bytes) {
  const std::size_t lengths[] = {1, 254, 255, 256, 300, 259};
  // 255 is the longest name kept whole. The lengths on both sides of it catch a limit that is off
  // by one.
  for (std::size_t length : lengths) search.entries.push_back({std::string(length, 'n'), kArchive});
  std::vector<std::string> names = listAll(39);
  ASSERT_EQ(names.size(), std::size(lengths));
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(names[i], std::string(std::min<std::size_t>(lengths[i], 255), 'n'));
  }
  // The record still holds the last entry, cut from 259 bytes, so its NUL sits in the final place
  // of the array.
  EXPECT_EQ(listing.name[255], '\0');
}

TEST_F(DirListingTest, ThePatternIsCutTo255Bytes) {
  search.entries = {{"x", kArchive}};
  std::string pattern(300, 'p');
  listFirst(pattern.c_str(), 39, listing);
  // The search sees the cut pattern because listFirst passes it on from the listing's own name
  // field.
  EXPECT_EQ(search.pattern, std::string(255, 'p'));
}

TEST_F(DirListingTest, ResolvesOnlyBitsThatTheFilterNeeds) {
  // Read-only is never needed to filter; the directory bit is.
  search.entries = {{"file", kArchive | kReadOnly, kReadOnly},
                    {"link", kDirectory, kDirectory | kArchive | kSystem | kReadOnly},
                    {"last", kArchive, kReadOnly}};
  // Only "link" hides its directory bit, which the filter needs, so it is resolved once and then
  // excluded. The other two hide just read-only and pass without a resolve.
  EXPECT_EQ(listAll(39), (std::vector<std::string>{"file", "last"}));
  EXPECT_EQ(search.resolves, 1);

  search.next = 0;
  search.resolves = 0;
  listFirst("*.*", 39, listing);
  // The filter left read-only unknown for "file", so asking for the complete attributes causes the
  // single resolve counted below.
  EXPECT_EQ(completeAttributes(listing), kArchive | kReadOnly);
  EXPECT_EQ(search.resolves, 1);
}

TEST_F(DirListingTest, ErrorsAreMapped) {
  // The large numbers test the cut to 16 bits: 0x12345 keeps 0x2345, and 0xFFFF turns into -1 as a
  // signed status.
  const std::pair<std::uint32_t, std::int16_t> cases[] = {
      {2, 18}, {3, 3},       {5, 5},        {18, 18},          {87, 13},     {4, 4},
      {8, 8},  {1921, 1921}, {0x10002, 18}, {0x12345, 0x2345}, {0xFFFF, -1},
  };
  for (const auto& [error, status] : cases) {
    EXPECT_EQ(mapListingError(error), status) << error;
  }
}

TEST_F(DirListingTest, AFailedOpenSetsTheMappedStatus) {
  for (std::uint32_t error : {3u, 5u, 87u}) {
    search.firstError = error;
    listFirst("*.*", 39, listing);
    EXPECT_EQ(listingStatus, mapListingError(error));
  }
  search.firstError = 0;
  listFirst("*.*", 39, listing);  // no entries at all: nothing matched
  // The fake reports 2 for an empty search, which the mapping turns into 18.
  EXPECT_EQ(listingStatus, 18);
}

TEST_F(DirListingTest, AFailingNextEndsTheListingWithItsStatus) {
  search.entries = {{"a", kArchive}, {"sub", kDirectory}};
  search.endError = 5;
  // "sub" is excluded, so the error 5 arises while the listing is skipping ahead for a match, not
  // on a direct read.
  EXPECT_EQ(listAll(39), std::vector<std::string>{"a"});
  EXPECT_EQ(listingStatus, 5);
  EXPECT_TRUE(search.closed);
  listNext(listing);  // after the end: the search is gone
  // Status 6 replaces the earlier 5, so a caller must look at the status before it calls listNext
  // again.
  EXPECT_EQ(listingStatus, 6);
}

}  // namespace
}  // namespace rt
