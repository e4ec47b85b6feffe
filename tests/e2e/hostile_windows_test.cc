// A Windows engine that uses everything it shares with the harness in the
// exception machinery (unhandled-exception filters, vectored and frame
// handlers, the C run-time library's signal(), stacks, guard pages, its
// library's entry point, threads, handles), through every route, then
// faults or handles its fault. Watched from outside, what nothing in the
// process handles is its report, what the engine handles stays handled, and
// the other ends come after a crash record; trapped inside the process (no
// watcher beside the harness), the rows say what is lost.
#include <fstream>
#include <sstream>

#include "harness_fixture.h"

namespace e2e {
namespace {

enum Platform : unsigned { kWine64 = 1, kI686 = 2, kWindows = kWine64 | kI686 };

struct Outcome {
  enum Kind { kReport, kExit, kHandled, kAny, kNotRun } kind;
  int value;  // the run-time error or the exit status
};
constexpr Outcome report(int code) { return {Outcome::kReport, code}; }
constexpr Outcome exitWith(int status) { return {Outcome::kExit, status}; }
// The engine took its fault and went on: its own verdict, and the rest.
constexpr Outcome handled() { return {Outcome::kHandled, 0}; }
// Trapped inside, a race decides between the report and a silent end.
constexpr Outcome either() { return {Outcome::kAny, 0}; }
// Trapped inside the run never ends (a handler goes round for ever).
constexpr Outcome hangs() { return {Outcome::kNotRun, 0}; }

struct WindowsCase {
  const char* name;
  const char* command;  // the faulting file's first line
  const char* load;     // what the engine does as its library loads, or null
  unsigned platforms;
  Outcome watched;
  Outcome inside;
  // Watched, the crash record's end line begins so (null: the report's, or
  // no record where the outcome is an exit).
  const char* recordEnd = nullptr;
};

const WindowsCase kCases[] = {
    // The C run-time library's SIGSEGV ignored: the fault comes back for
    // ever, and is reported after a bounded number of rounds.
    {"crt_signal_ignored", "TE:FAULT crt-signal-ignored", nullptr, kWindows, report(216),
     report(216)},
    // Unhandled-exception filters that do not chain, set at the fault or as
    // the library loads; the system calls none while a debugger watches.
    {"filter_executes", "TE:FAULT filter-executes", nullptr, kWindows, report(216), exitWith(5)},
    {"filter_searches", "TE:FAULT filter-searches", nullptr, kWindows, report(216), exitWith(5)},
    {"filter_continues", "TE:FAULT filter-continues", nullptr, kWindows, report(216), hangs()},
    {"filter_null", "TE:FAULT filter-null", nullptr, kWindows, report(216), exitWith(5)},
    {"filter_set_at_load", "TE:FAULT segv", "filter-executes", kWindows, report(216), report(216)},
    // Vectored handlers that continue without mending anything, first or
    // last; one added and removed.
    {"vectored_continues_first", "TE:FAULT vectored-continues-first", nullptr, kWindows,
     report(216), hangs()},
    {"vectored_continues_last", "TE:FAULT vectored-continues-last", nullptr, kWindows, report(216),
     hangs()},
    {"vectored_removed", "TE:FAULT vectored-removed", nullptr, kWindows, report(216), report(216)},
    // A stack buffer overrun over the frames of the callers (i686: over a
    // frame handler's record too, which the system then calls, again and
    // again, as it dispatches the fault: the fault is reported once its
    // dispatch calls the handler).
    {"stack_overrun", "TE:FAULT stack-overrun", nullptr, kWine64, report(216), report(216)},
    {"stack_overrun", "TE:FAULT stack-overrun", nullptr, kI686, report(216), hangs()},
    // A thread that the library's entry point starts, faulting at once
    // (the system runs it once the loading is over, however late that is:
    // the faulting file waits for it).
    {"thread_fault_at_load", "TE:FAULT wait-for-load-thread", "thread-fault", kWindows, report(216),
     either()},
    // Faults that the engine handles: its own stack overflow, under a frame
    // handler, twice (Wine for x86-64 has too little stack left to dispatch
    // an overflow, and ends the process even without the harness); a fault
    // on a stack of its own, under its vectored handler added last; a
    // handler of the C run-time library's signal() that leaves by a long
    // jump.
    {"frame_handler_stack_overflow", "TE:CALM frame-handler-stack-overflow", nullptr, kWine64,
     report(202), report(202)},
    {"frame_handler_stack_overflow", "TE:CALM frame-handler-stack-overflow", nullptr, kI686,
     handled(), report(202)},
    {"own_stack_last_vectored", "TE:CALM own-stack-last-vectored", nullptr, kWine64, handled(),
     report(216)},
    {"own_stack_last_vectored", "TE:CALM own-stack-last-vectored", nullptr, kI686, handled(),
     handled()},
    {"crt_signal_handler", "TE:CALM crt-signal-handler", nullptr, kWindows, handled(), report(216)},
    // Ends that are no fault of the table: after a crash record, as the
    // system or the C run-time library ends them. Wine shows heap
    // corruption as an access violation in its heap; it ends a raised
    // fail-fast at once, showing a debugger nothing; and its i386 build
    // takes the fail-fast instruction for an access violation.
    {"guard_page", "TE:FAULT guard-page", nullptr, kWindows, exitWith(1), exitWith(1),
     "exception 0x80000001 (guard page violation), left to the system"},
    {"heap_corruption", "TE:FAULT heap-corruption", nullptr, kWindows, report(216), report(216)},
    {"fail_fast", "TE:FAULT fail-fast", nullptr, kWine64, exitWith(9), exitWith(9),
     "exception 0xC0000409"},
    {"fail_fast", "TE:FAULT fail-fast", nullptr, kI686, report(216), report(216)},
    {"stack_cookie", "TE:FAULT stack-cookie", nullptr, kWine64, exitWith(9), exitWith(9),
     "exception 0xC0000409"},
    {"stack_cookie", "TE:FAULT stack-cookie", nullptr, kI686, report(216), report(216)},
    {"fail_fast_raised", "TE:FAULT fail-fast-raised", nullptr, kWindows, exitWith(2), exitWith(2)},
    {"abort", "TE:FAULT abort", nullptr, kWindows, exitWith(3), exitWith(3),
     "abort() of msvcrt.dll, which ends the process"},
    {"escaping_exception", "TE:END escape", nullptr, kWindows, exitWith(3), exitWith(3),
     "abort() of msvcrt.dll, which ends the process"},
    // A fault in the library's entry point: the system ends the start.
    {"fault_at_load", "TE:SAY unreached", "fault", kWindows, exitWith(5), exitWith(5),
     "the system ended the start for it"},
};

class HostileWindowsEngine
    : public HarnessTest,
      public ::testing::WithParamInterface<std::tuple<WindowsCase, FaultMode>> {
 protected:
  void SetUp() override {
    HarnessTest::SetUp();
    if (!target().windows) GTEST_SKIP() << "the exception machinery of Windows";
    if (!(std::get<0>(GetParam()).platforms & (target().i686 ? kI686 : kWine64))) {
      GTEST_SKIP() << "not this platform's row";
    }
  }
};

TEST_P(HostileWindowsEngine, EndsAsIfNothingWereShared) {
  const WindowsCase& c = std::get<0>(GetParam());
  const FaultMode mode = std::get<1>(GetParam());
  const Outcome expected = mode == FaultMode::kWatched ? c.watched : c.inside;
  if (expected.kind == Outcome::kNotRun) GTEST_SKIP() << "never ends in this mode";
  file("before-1");
  file("before-2");
  file("faulting", std::string(c.command) + "\n");
  file("after-1");
  RunOptions options;
  options.timeoutSeconds = 60;
  if (c.load != nullptr) options.environment.push_back(std::string("TAVI_TEST_LOAD=") + c.load);
  RunResult result = run(mode, options);

  std::map<std::string, std::string> verdicts;
  if (expected.kind == Outcome::kHandled)
    verdicts["faulting"] = std::string("calm ") + (c.command + 8);
  const std::string complete = expectedScan(verdicts);
  switch (expected.kind) {
    case Outcome::kReport: {
      ASSERT_TRUE(result.exited) << result.describe();
      EXPECT_EQ(result.exitStatus, expected.value) << result.describe();
      Report report;
      ASSERT_TRUE(endsWithReport(result.out, expected.value, &report));
      EXPECT_EQ(result.out.substr(0, report.at), complete.substr(0, report.at))
          << "whole lines of the scan, then the report";
      break;
    }
    case Outcome::kExit:
      EXPECT_TRUE(result.exited && result.exitStatus == expected.value) << result.describe();
      EXPECT_EQ(result.out, complete.substr(0, result.out.size())) << "whole lines, no report";
      EXPECT_TRUE(result.out.empty() || result.out.compare(result.out.size() - 2, 2, "\r\n") == 0);
      EXPECT_EQ(result.out.find("Runtime error"), std::string::npos);
      break;
    case Outcome::kHandled:
      EXPECT_TRUE(result.exited && result.exitStatus == 0) << result.describe();
      EXPECT_EQ(result.out, complete);
      break;
    case Outcome::kAny:
    case Outcome::kNotRun:
      break;
  }
  if (mode != FaultMode::kWatched) return;
  const bool recorded = expected.kind == Outcome::kReport || c.recordEnd != nullptr;
  // The record comes whole, after whatever else was written there.
  const std::size_t at = result.err.find("Crash:\r\n");
  EXPECT_EQ(at != std::string::npos, recorded) << result.err;
  if (!recorded || at == std::string::npos) return;
  StandardError err;
  ASSERT_TRUE(parseStandardError(result.err.substr(at), &err));
  const std::string end = expected.kind == Outcome::kReport
                              ? "run-time error " + std::to_string(expected.value)
                              : std::string(c.recordEnd);
  EXPECT_EQ(err.record.end.substr(0, end.size()), end) << result.err;
}

INSTANTIATE_TEST_SUITE_P(Kinds, HostileWindowsEngine,
                         ::testing::Combine(::testing::ValuesIn(kCases),
                                            ::testing::Values(FaultMode::kWatched,
                                                              FaultMode::kInside)),
                         [](const auto& info) {
                           const WindowsCase& c = std::get<0>(info.param);
                           return std::string(c.name) +
                                  (c.platforms == kI686     ? "_i686"
                                   : c.platforms == kWine64 ? "_x86_64"
                                                            : "") +
                                  "_" + modeName(std::get<1>(info.param));
                         });

}  // namespace
}  // namespace e2e
