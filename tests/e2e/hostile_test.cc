// An engine that uses everything it shares with the harness (signal
// dispositions, handlers, masks and stacks, the C library's own threads,
// link-map namespaces, seccomp, standard error), through every route, then
// faults. Watched from outside, each fault that would end the process is
// its report, and each end by a signal is that signal after its crash
// record; trapped inside the process, many of these are lost, and the rows
// say which (the README's table of what each mode guarantees).
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "harness_fixture.h"

namespace e2e {
namespace {

struct Outcome {
  enum Kind { kReport, kSignal, kExit, kLost, kNotRun } kind;
  int value;  // the run-time error, the signal, or the exit status
};
constexpr Outcome report(int code) { return {Outcome::kReport, code}; }
constexpr Outcome death(int signal) { return {Outcome::kSignal, signal}; }
constexpr Outcome exitWith(int status) { return {Outcome::kExit, status}; }
// The fault vanishes with its thread, and the scan goes on to a normal end.
constexpr Outcome lost() { return {Outcome::kLost, 0}; }
// Trapped inside the process the run never ends (the trap's handler is
// refused every call and goes round for ever): not run there.
constexpr Outcome hangs() { return {Outcome::kNotRun, 0}; }

struct HostileCase {
  const char* kind;  // the test engine's fault
  Outcome watched;
  Outcome inside;
  bool inTheCall = true;  // the fault is the scan call's, the record names the file
};

const HostileCase kCases[] = {
    // Dispositions set and put back: the old calls cannot give back the
    // flags of a handler installed with sigaction.
    {"signal-restored", report(216), death(SIGSEGV)},
    {"bsd-signal-restored", report(216), death(SIGSEGV)},
    {"sigset-restored", report(216), death(SIGSEGV)},
    // ... over a used stack, where the signal information that the system
    // fills in only for a handler that asks for it holds leftovers.
    {"signal-restored-over-a-used-stack", report(216), death(SIGSEGV)},
    {"ignored-then-restored", report(200), death(SIGFPE)},
    // A fault inside a handler that blocks every signal, and after leaving
    // one by longjmp (the mask stays); siglongjmp and setcontext bring back
    // a mask saved while SIGSEGV was blocked.
    {"fault-in-masked-handler", report(216), death(SIGSEGV)},
    {"fault-after-longjmp", report(216), death(SIGSEGV)},
    {"fault-after-siglongjmp", report(216), report(216)},
    {"fault-after-setcontext", report(216), report(216)},
    // Crash loggers: the fault they took is the one reported, at its place.
    {"logger-raise", report(216), death(SIGSEGV)},
    {"logger-raise-on-return", report(216), death(SIGSEGV)},
    {"logger-return", report(216), death(SIGSEGV)},
    {"logger-abort", report(216), death(SIGABRT)},
    // Stacks: a handler that the system cannot enter on a used-up stack,
    // and a signal stack switched off.
    {"handler-without-signal-stack", report(202), death(SIGSEGV)},
    {"signal-stack-disabled", report(202), death(SIGSEGV)},
    // Masks set by routes around the harness's own calls.
    {"masked-rtld-next", report(216), death(SIGSEGV)},
    {"masked-dlvsym", report(216), death(SIGSEGV)},
    {"masked-sighold", report(216), death(SIGSEGV)},
    {"masked-sigset-hold", report(216), death(SIGSEGV)},
    {"masked-raw", report(216), death(SIGSEGV)},
    // Threads that the C library makes for its own work, with every signal
    // blocked and no signal stack.
    {"aio-callback-recurse", report(202), death(SIGSEGV)},
    {"mq-notify-recurse", report(202), death(SIGSEGV)},
    // Libraries whose thread calls are not the harness's.
    {"dlmopen-thread-recurse", report(202), death(SIGSEGV)},
    {"dlmopen-base-deepbind", report(202), death(SIGSEGV)},
    {"rtld-next-dlopen-deepbind", report(216), death(SIGSEGV)},
    // A helper process that shares the handlers and resets SIGSEGV's.
    {"shared-handlers-reset", report(216), death(SIGSEGV)},
    // Seccomp: a worker in strict mode, a policy that refuses (almost)
    // every call, one that traps a call the trap inside makes.
    {"seccomp-strict-worker", report(216), lost()},
    {"seccomp-refusing", report(216), hangs()},
    {"seccomp-trapping", report(216), death(SIGSYS)},
    // Standard error used up or taken.
    {"no-descriptor-left", report(216), report(216)},
    {"stderr-reopened", report(216), report(216)},
    {"stderr-taken", report(216), report(216)},
    {"stderr-logging-thread", report(216), report(216)},
    // Ends that the C library chooses: by their signal, after a record.
    {"abort", death(SIGABRT), death(SIGABRT)},
    {"abort-with-another-thread", death(SIGABRT), death(SIGABRT)},
    {"assert", death(SIGABRT), death(SIGABRT)},
    {"double-free", death(SIGABRT), death(SIGABRT)},
    // The process becomes another program, whose end is its own.
    {"exec", exitWith(7), exitWith(7), false},
};

std::string signalLine(int signal) {
  return "signal " + std::to_string(signal) + " (SIG" + sigabbrev_np(signal) + ")";
}

class HostileEngine : public HarnessTest,
                      public ::testing::WithParamInterface<std::tuple<HostileCase, FaultMode>> {
 protected:
  void SetUp() override {
    HarnessTest::SetUp();
    if (target().windows) GTEST_SKIP() << "the signal machinery of POSIX systems";
  }
};

TEST_P(HostileEngine, EndsAsIfNothingWereShared) {
  const HostileCase& c = std::get<0>(GetParam());
  const FaultMode mode = std::get<1>(GetParam());
  const Outcome expected = mode == FaultMode::kWatched ? c.watched : c.inside;
  if (expected.kind == Outcome::kNotRun) GTEST_SKIP() << "never ends in this mode";
  file("before-1");
  file("before-2");
  file("faulting", std::string("TE:FAULT ") + c.kind + "\n");
  file("after-1");
  RunOptions options;
  options.timeoutSeconds = 30;
  RunResult result = run(mode, options);

  std::vector<std::pair<std::string, std::string>> before;
  for (const std::string& name : scannedNames(scanDir)) {
    if (name == "faulting") break;
    if (name.rfind("engine", 0) != 0) before.emplace_back(name, "OK");
  }
  const std::string head = expectedOutput("Test engine 1.0", before);
  ASSERT_EQ(result.out.substr(0, head.size()), head) << result.describe();
  switch (expected.kind) {
    case Outcome::kReport:
      ASSERT_TRUE(result.exited) << result.describe();
      EXPECT_EQ(result.exitStatus, expected.value);
      EXPECT_TRUE(isReport(result.out.substr(head.size()), expected.value));
      break;
    case Outcome::kSignal:
      EXPECT_FALSE(result.exited) << result.describe();
      EXPECT_EQ(result.signal, expected.value) << result.describe();
      EXPECT_EQ(result.out, head) << "no report";
      break;
    case Outcome::kExit:
      EXPECT_TRUE(result.exited && result.exitStatus == expected.value) << result.describe();
      EXPECT_EQ(result.out, head);
      break;
    case Outcome::kLost:
      EXPECT_TRUE(result.exited && result.exitStatus == 0) << result.describe();
      EXPECT_EQ(result.out, expectedScan({{"faulting", "fault went by"}}));
      break;
    case Outcome::kNotRun:
      break;
  }
  if (mode != FaultMode::kWatched ||
      (expected.kind != Outcome::kReport && expected.kind != Outcome::kSignal)) {
    return;
  }

  // Watched, the crash record comes whole, after whatever the engine wrote
  // itself, on the standard error the harness had at start.
  const std::size_t record = result.err.find("Crash:\r\n");
  ASSERT_NE(record, std::string::npos) << result.err;
  EXPECT_EQ(result.err.find("Runtime error"), std::string::npos);
  StandardError err;
  ASSERT_TRUE(parseStandardError(result.err.substr(record), &err));
  EXPECT_EQ(err.record.end, expected.kind == Outcome::kReport
                                ? "run-time error " + std::to_string(expected.value)
                                : signalLine(expected.value));
  if (c.inTheCall) {
    EXPECT_EQ(err.record.file, "faulting");
  }
  // An engine's own log on standard error holds the engine's lines only.
  std::ifstream log(scanDir / "engine-stderr.log");
  if (log) {
    std::stringstream text;
    text << log.rdbuf();
    EXPECT_EQ(text.str(), "engine: logging to a file now\n");
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, HostileEngine,
                         ::testing::Combine(::testing::ValuesIn(kCases),
                                            ::testing::Values(FaultMode::kWatched,
                                                              FaultMode::kInside)),
                         [](const auto& info) {
                           return testName(std::string(std::get<0>(info.param).kind) + "_" +
                                           modeName(std::get<1>(info.param)));
                         });

// A crash logger reports the fault it took, not its own signal: the report
// names the faulting instruction in the engine, as a plain fault does.
TEST_F(HarnessTest, ACrashLoggersFaultIsReportedAtItsPlace) {
  if (target().windows) GTEST_SKIP() << "the signal machinery of POSIX systems";
  std::uint64_t plainLocation = 0;
  for (const char* kind :
       {"signal-restored", "logger-raise", "logger-raise-on-return", "logger-abort"}) {
    fs::remove_all(scanDir);
    fs::create_directory(scanDir);
    fs::remove(logPath);
    file("faulting", std::string("TE:FAULT ") + kind + "\n");
    RunResult result = run();
    Report report;
    ASSERT_TRUE(endsWithReport(result.out, 216, &report)) << kind;
    std::uint64_t low = 0, high = 0;
    ASSERT_TRUE(codeRange("engine", &low, &high));
    EXPECT_TRUE(report.location >= low && report.location < high) << kind;
    // The loggers' faults and the plain one are the same store.
    if (plainLocation == 0) plainLocation = report.location - low;
    EXPECT_EQ(report.location - low, plainLocation) << kind;
  }
}

}  // namespace
}  // namespace e2e
