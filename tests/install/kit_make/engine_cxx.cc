// A C++ engine that uses the C++ library: its templates are instantiated
// here with the visibility the library's headers give them, and the export
// list keeps them out of the export table all the same.
#include <string>
#include <vector>

#include "tavi_kor.h"

namespace {

std::vector<std::string> seen;
std::string verdict;

}  // namespace

extern "C" const char* TAVIKOR_CALL TAVIKOR_Version(void) { return "Make C++ engine 1.0"; }

extern "C" const char* TAVIKOR_CALL ScanSingleFile(const char* name, int32_t mode) {
  seen.emplace_back(name);
  verdict = "make++ saw " + seen.back() + ", mode " + std::to_string(mode) + ", file " +
            std::to_string(seen.size());
  return verdict.c_str();
}
