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

// One line of the module map on standard error.
struct MapModule {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::string identity;
  std::string path;  // as printed
};

// One thread's stack in a crash record.
struct RecordStack {
  std::uint64_t thread = 0;
  bool faulting = false;
  std::vector<std::uint64_t> frames;
};

// A crash record as the harness writes it on standard error (the fields'
// values as printed; empty where the record has none).
struct CrashRecordText {
  bool present = false;
  std::string end;
  std::string call;
  std::string file;
  bool hasFile = false;
  std::string cause;
  std::string registers;
  std::string stacks;
  std::vector<RecordStack> threads;
};

// What the harness writes on standard error after a report or a crash: a
// crash record (where one was written), then the module map; before them,
// where faults are trapped inside the process, the line that says so.
struct StandardError {
  std::string notice;  // the "scanharness: ..." line, without its line end
  CrashRecordText record;
  std::vector<MapModule> modules;
};

// Whether `text` is exactly an optional notice line, an optional crash
// record and a module map with at least one module, every line in its form
// and ended by CR LF.
// On success stores what it holds in `parsed` (which may be null).
::testing::AssertionResult parseStandardError(const std::string& text,
                                              StandardError* parsed = nullptr);

// The module of `modules` that holds `address`, or null.
const MapModule* moduleHolding(const std::vector<MapModule>& modules, std::uint64_t address);

}  // namespace e2e

#endif
