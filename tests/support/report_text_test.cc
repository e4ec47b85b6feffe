// The report reader that the fault tests rely on: a reader that took a
// broken report for a whole one would let every one of them pass.
#include "report_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace e2e {
namespace {

TEST(ReportText, AcceptsOnlyAWholeReportWithItsCode) {
  struct Case {
    const char* what;
    std::string text;
    bool whole;
  };
  // Holds the first two lines without the closing empty line, so a case built on it must add that
  // line to be whole.
  const std::string head = "Runtime error 216 at 0x0000ABCD\r\n  0x0000ABCD\r\n";
  const Case cases[] = {
      {"no callers", head + "\r\n", true},
      {"two callers", head + "  0x00001000\r\n  0x7FFF12345678ABCD\r\n\r\n", true},
      {"another code", "Runtime error 217 at 0x0000ABCD\r\n  0x0000ABCD\r\n\r\n", false},
      {"no empty line", head, false},
      {"two empty lines", head + "\r\n\r\n", false},
      {"something after it", head + "\r\nmore", false},
      {"a bare LF", "Runtime error 216 at 0x0000ABCD\n  0x0000ABCD\n\n", false},
      {"the location not repeated", "Runtime error 216 at 0x0000ABCD\r\n  0x0000ABCE\r\n\r\n",
       false},
      {"only the first line", "Runtime error 216 at 0x0000ABCD\r\n\r\n", false},
      {"seven digits", "Runtime error 216 at 0x000ABCD\r\n  0x000ABCD\r\n\r\n", false},
      {"seventeen digits",
       "Runtime error 216 at 0x00000000000ABCDEF\r\n  0x00000000000ABCDEF\r\n\r\n", false},
      {"lower-case digits", "Runtime error 216 at 0x0000abcd\r\n  0x0000abcd\r\n\r\n", false},
      {"a caller line without its indent", head + "0x00001000\r\n\r\n", false},
      {"lines before it", "line\r\n" + head + "\r\n", false},
      {"nothing", "", false},
  };
  // All cases ask for code 216, so the 217 text, otherwise well formed, fails on its code alone.
  // EXPECT lets the remaining cases run after a mismatch, and `what` names the one that failed.
  for (const Case& c : cases) {
    EXPECT_EQ(static_cast<bool>(isReport(c.text, 216)), c.whole) << c.what;
  }
}

TEST(ReportText, GivesTheLocationAndTheCallers) {
  Report report;
  // ASSERT stops here on failure, since `report` is filled only on success.
  ASSERT_TRUE(isReport(
      "Runtime error 101 at 0x00401A2B\r\n  0x00401A2B\r\n  0x00001000\r\n  0x00001001\r\n\r\n",
      101, &report));
  EXPECT_EQ(report.location, 0x401A2Bu);
  // The text has four address lines, but the first two both give the location, which leaves two
  // callers.
  EXPECT_EQ(report.callers, (std::vector<std::uint64_t>{0x1000, 0x1001}));
}

TEST(ReportText, FindsTheReportAfterTheLinesOfTheRun) {
  const std::string lines = "Scanning using DLL 1.0\r\na:  \tOK\r\n";
  const std::string report = "Runtime error 216 at 0x0000ABCD\r\n  0x0000ABCD\r\n\r\n";
  Report found;
  // The lines before the report do not contain "Runtime error", so the search passes over them,
  // and `at` counts from the start of the whole output.
  EXPECT_TRUE(endsWithReport(lines + report, 216, &found));
  EXPECT_EQ(found.at, lines.size());
  // A broken report still says where it begins.
  EXPECT_FALSE(endsWithReport(lines + report + "x", 216, &found));
  EXPECT_EQ(found.at, lines.size());
  // `found` still holds the offset from the call before, so npos below shows that endsWithReport
  // resets it when there is no report.
  EXPECT_FALSE(endsWithReport(lines, 216, &found));
  EXPECT_EQ(found.at, std::string::npos);
}

}  // namespace
}  // namespace e2e
