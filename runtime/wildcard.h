// Wildcard patterns with the meaning that Windows gives them.
#ifndef SCANHARNESS_RUNTIME_WILDCARD_H
#define SCANHARNESS_RUNTIME_WILDCARD_H

namespace rt {

// Whether `name` matches `pattern`: '*' matches any run of characters, '?'
// exactly one, and every other character itself, ignoring ASCII case. A
// pattern that ends in ".*" also matches a name without a dot by its part
// before ".*", so "*.*" matches every name, with or without a dot.
bool matchesWildcard(const char* pattern, const char* name);

// Whether `pattern` matches every name ("*" or "*.*"), so that no name needs
// to be compared.
bool matchesEveryName(const char* pattern);

}  // namespace rt

#endif
