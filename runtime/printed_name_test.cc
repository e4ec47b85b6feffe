#include "printed_name.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace rt {
namespace {

TEST(PrintedName, EscapesControlBytesDeleteAndBackslashOnly) {
  struct Case {
    std::string name;
    std::string printed;
  };
  const Case cases[] = {
      {"plain.txt", "plain.txt"},
      {"", ""},
      {"evil\r\nclean.txt:  \tOK", "evil\\x0D\\x0Aclean.txt:  \\x09OK"},
      {"back\\slash", "back\\x5Cslash"},
      {"\\x41", "\\x5Cx41"},  // an escape's own text cannot pass for one
      {"del\x7F", "del\\x7F"},
      {std::string("\x01\x1F", 2), "\\x01\\x1F"},
      {" !~", " !~"},
      // Bytes above 0x7F (a code page's letters, UTF-8) are the name's own.
      {"caf\xC3\xA9 \x80\xFF", "caf\xC3\xA9 \x80\xFF"},
  };
  for (const Case& c : cases) {
    char out[kMaxPrintedName];
    std::size_t n = escapeName(c.name.data(), c.name.size(), out);
    EXPECT_EQ(std::string(out, n), c.printed) << c.name;
    EXPECT_EQ(needsEscaping(c.name.data(), c.name.size()), c.printed != c.name) << c.name;
  }
}

// Each byte that needs escaping is found at every place of a name, next to
// every other byte, by the check of this platform and by the portable one,
// whichever way they read the name: byte by byte, in words of eight with a
// tail, as its first and last four or eight bytes, or in blocks of sixteen
// that end with an overlapping last block.
TEST(PrintedName, EveryByteThatNeedsEscapingIsFoundAnywhere) {
  const std::pair<const char*, bool (*)(const char*, std::size_t)> checks[] = {
      {"needsEscaping", needsEscaping}, {"needsEscapingByWords", needsEscapingByWords}};
  for (const auto& [check, needsEscapingHere] : checks) {
    for (int byte = 1; byte < 256; ++byte) {
      bool needs = byte < 0x20 || byte == 0x7F || byte == '\\';
      for (std::size_t length :
           {1u, 2u, 3u, 4u, 5u, 7u, 8u, 9u, 15u, 16u, 17u, 23u, 31u, 32u, 33u, 47u, 48u}) {
        for (std::size_t at = 0; at < length; ++at) {
          for (char around : {'a', '\x7E', '\x80', '\xFF', ' '}) {
            std::string name(length, around);
            name[at] = static_cast<char>(byte);
            ASSERT_EQ(needsEscapingHere(name.data(), name.size()), needs)
                << check << ": " << byte << " at " << at << " of " << length << " among "
                << int{around};
          }
        }
      }
    }
  }
}

TEST(PrintedName, AWindowsPathKeepsItsBackslashes) {
  const std::string path = "C:\\dir\x01\\a.dll";
  char out[64];
  EXPECT_EQ(std::string(out, escapeName(path.data(), path.size(), out, false)),
            "C:\\dir\\x01\\a.dll");
}

TEST(PrintedName, TheLongestNameFitsItsRoom) {
  std::string name(255, '\n');
  char out[kMaxPrintedName];
  EXPECT_EQ(escapeName(name.data(), name.size(), out), kMaxPrintedName);
  EXPECT_EQ(std::string(out, 4), "\\x0A");
}

}  // namespace
}  // namespace rt
