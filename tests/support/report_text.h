// Reads a run-time error report back from a program's standard output, for
// tests that check its form: the "Runtime error" line, the location line,
// the caller lines, and the empty line that ends it.
#ifndef SCANHARNESS_TESTS_SUPPORT_REPORT_TEXT_H
#define SCANHARNESS_TESTS_SUPPORT_REPORT_TEXT_H

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace e2e {

struct Report {
  std::size_t at = std::string::npos;  // where the report begins in the text
  std::uint64_t location = 0;          // the address of its first line
  std::vector<std::uint64_t> callers;  // its caller lines, innermost first
};

// Whether `text` is exactly one complete report with `code`: the first line
// with an address of 8 to 16 upper-case hex digits, the second repeating it,
// one line per caller, then one empty line, each ending in CR LF. On
// success stores what it holds in `report` (which may be null); otherwise
// the failure says why, with the text.
::testing::AssertionResult isReport(const std::string& text, int code, Report* report = nullptr);

// Whether `output` ends with a complete report with `code` that begins at
// its first "Runtime error", whatever comes before it (the lines of the run
// before the stop). Stores in `report` where that line begins whenever
// there is one, and what the report holds when it is complete.
::testing::AssertionResult endsWithReport(const std::string& output, int code,
                                          Report* report = nullptr);

}  // namespace e2e

#endif
