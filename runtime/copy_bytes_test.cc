#include "copy_bytes.h"

#include <gtest/gtest.h>

#include <string>

namespace rt {
namespace {

// Every length up to well past the short pieces, from and to every offset
// within a word: the bytes arrive in order, and nothing before or after them
// is written.
TEST(CopyBytes, CopiesExactlyTheBytesAskedFor) {
  constexpr std::size_t kGuard = 40;
  for (std::size_t length = 0; length <= 70; ++length) {
    for (std::size_t from = 0; from < 8; ++from) {
      for (std::size_t to = 0; to < 8; ++to) {
        std::string source(from + length + kGuard, '\0');
        for (std::size_t i = 0; i < source.size(); ++i) {
          source[i] = static_cast<char>('A' + i % 53);
        }
        std::string target(kGuard + to + length + kGuard, '.');
        copyBytes(&target[kGuard + to], source.data() + from, length);
        EXPECT_EQ(target.substr(0, kGuard + to), std::string(kGuard + to, '.'))
            << length << " bytes from " << from << " to " << to;
        EXPECT_EQ(target.substr(kGuard + to, length), source.substr(from, length))
            << length << " bytes from " << from << " to " << to;
        EXPECT_EQ(target.substr(kGuard + to + length), std::string(kGuard, '.'))
            << length << " bytes from " << from << " to " << to;
      }
    }
  }
}

}  // namespace
}  // namespace rt
