/*
 * Checks the matcher against a table of patterns and names, and the match-everything shortcut by
 * direct calls.
 */
#include "wildcard.h"

#include <gtest/gtest.h>

namespace rt {
namespace {

TEST(Wildcard, HasTheWindowsMeaning) {
  struct Case {
    const char* pattern;
    const char* name;
    bool matches;
  };
  // "plain" and "data" match only through the retry without ".*"; ".hidden" and "trailing." match
  // in the first pass, where one '*' takes nothing.
  const Case cases[] = {
      {"*.*", "plain", true},
      {"*.*", "a.b.c", true},
      {"*.*", ".hidden", true},
      {"*.*", "trailing.", true},
      {"*", "anything", true},
      {"*.txt", "a.txt", true},
      {"*.txt", "a.TXT", true},
      {"*.txt", "a.txt.bak", false},
      {"*.txt", "txt", false},
      {"a?c", "abc", true},
      {"a?c", "ac", false},
      {"a?c", "abbc", false},
      {"a*c", "ac", true},
      {"a*c", "abXbc", true},
      {"a*c", "abcd", false},
      {"*b*", "abc", true},
      {"data.*", "data", true},
      {"data.*", "data.bin", true},
      {"data.*", "database", false},
      {"x", "X", true},
      {"", "", true},
      {"", "a", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(matchesWildcard(c.pattern, c.name), c.matches) << c.pattern << " ~ " << c.name;
  }
}

TEST(Wildcard, KnowsThePatternsThatMatchEverything) {
  EXPECT_TRUE(matchesEveryName("*"));
  EXPECT_TRUE(matchesEveryName("*.*"));
  EXPECT_FALSE(matchesEveryName("*.txt"));
  // "?*" needs at least one character, so it does not match an empty name and cannot count as
  // matching everything.
  EXPECT_FALSE(matchesEveryName("?*"));
}

}  // namespace
}  // namespace rt
