/*
 * Tries the whole pattern first and, when that fails for a name without a dot, tries again with a
 * final ".*" cut off the pattern; both passes scan the caller's strings in place.
 */
#include "wildcard.h"

#include <cstring>

namespace rt {

namespace {

char folded(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Matches name[0, nameEnd) against pattern[0, patternEnd), backtracking only
// to the last '*', which is enough for patterns of '*' and '?'.
bool matchRange(const char* pattern, const char* patternEnd, const char* name,
                const char* nameEnd) {
  const char* star = nullptr;
  const char* resume = nullptr;
  while (name < nameEnd) {
    if (pattern < patternEnd && *pattern == '*') {
      star = pattern++;
      resume = name;
    } else if (pattern < patternEnd && (*pattern == '?' || folded(*pattern) == folded(*name))) {
      ++pattern;
      ++name;
    } else if (star != nullptr) {
      // The last '*' takes one more character and matching restarts behind it: for "a*c" on
      // "abXbc", resume steps from the first b over X and the second b until c meets c.
      pattern = star + 1;
      name = ++resume;
    } else {
      return false;
    }
  }
  while (pattern < patternEnd && *pattern == '*') ++pattern;
  return pattern == patternEnd;
}

}  // namespace

bool matchesWildcard(const char* pattern, const char* name) {
  const char* patternEnd = pattern + std::strlen(pattern);
  const char* nameEnd = name + std::strlen(name);
  if (matchRange(pattern, patternEnd, name, nameEnd)) return true;
  std::size_t length = static_cast<std::size_t>(patternEnd - pattern);
  bool endsInDotStar = length >= 2 && patternEnd[-2] == '.' && patternEnd[-1] == '*';
  // "data.*" is retried as "data", which accepts "data" and still rejects "database".
  return endsInDotStar && std::strchr(name, '.') == nullptr &&
         matchRange(pattern, patternEnd - 2, name, nameEnd);
}

bool matchesEveryName(const char* pattern) {
  return std::strcmp(pattern, "*") == 0 || std::strcmp(pattern, "*.*") == 0;
}

}  // namespace rt
