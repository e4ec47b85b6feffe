#include "memory.h"

#include <gtest/gtest.h>

#include <cstring>

namespace rt {
namespace {

TEST(Memory, AReleasedBlockServesTheNextRequestOfItsSizeClass) {
  void* first = getMem(20);
  void* second = getMem(20);
  std::memset(first, 'a', 20);
  std::memset(second, 'b', 20);
  freeMem(first, 20);
  // Same class (17 to 32 bytes): the kept block comes back.
  void* third = getMem(30);
  EXPECT_EQ(third, first);
  // The class is empty again: a fresh block, not one in use.
  void* fourth = getMem(25);
  EXPECT_NE(fourth, first);
  EXPECT_NE(fourth, second);
  freeMem(second, 20);
  freeMem(third, 30);  // the class is full: this one goes back to the system
  freeMem(fourth, 25);
  freeMem(nullptr, 10);
}

TEST(Memory, AKeptBlockServesOnlyRequestsItHoldsWhole) {
  // A block given back is handed out again only for a request of its own
  // size class: never for a larger one, which it could not hold.
  struct Case {
    std::size_t released;
    std::size_t requested;
    bool reused;
  };
  // Only the kept classes, names of up to 255 bytes with their NUL: larger
  // blocks go back to the C library, which may hand out the same address.
  const Case cases[] = {
      {1, 16, true}, {16, 17, false},  {17, 32, true},    {32, 33, false},
      {0, 1, true},  {255, 256, true}, {256, 257, false}, {272, 272, true},
  };
  for (const Case& c : cases) {
    // Whatever an earlier request left kept in the class is taken first.
    void* earlier = getMem(c.released);
    auto* block = static_cast<unsigned char*>(getMem(c.released));
    freeMem(block, c.released);
    auto* next = static_cast<unsigned char*>(getMem(c.requested));
    EXPECT_EQ(next == block, c.reused) << c.released << " then " << c.requested;
    // The whole request is usable, up to its last byte, beside a block that
    // stays in use.
    auto* neighbour = static_cast<unsigned char*>(getMem(c.requested));
    std::memset(next, 0xA5, c.requested);
    std::memset(neighbour, 0x5A, c.requested);
    for (std::size_t i = 0; i < c.requested; ++i) {
      ASSERT_EQ(next[i], 0xA5) << c.requested << " at " << i;
    }
    freeMem(neighbour, c.requested);
    freeMem(next, c.requested);
    freeMem(earlier, c.released);
  }
}

}  // namespace
}  // namespace rt
