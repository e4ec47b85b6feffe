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

TEST(Memory, BlocksHoldTheirWholeSize) {
  // Every size up to a long name, and beyond the kept classes.
  for (std::size_t size :
       {std::size_t{0}, std::size_t{1}, std::size_t{15}, std::size_t{16}, std::size_t{17},
        std::size_t{256}, std::size_t{272}, std::size_t{273}, std::size_t{4096}}) {
    auto* block = static_cast<char*>(getMem(size));
    std::memset(block, 'x', size);
    freeMem(block, size);
    auto* again = static_cast<char*>(getMem(size));
    std::memset(again, 'y', size);
    freeMem(again, size);
  }
}

}  // namespace
}  // namespace rt
