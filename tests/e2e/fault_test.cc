// Processor faults in the engine: each ends the run with its numbered report
// and exit status; the lines before it are complete and the faulting file's
// line is absent.
#include <signal.h>

#include <cstring>
#include <map>

#include "harness_fixture.h"

namespace e2e {
namespace {

// Windows is the x86-64 build under Wine and the i686 build under the i386
// Wine in the emulated VM (tools/i686-vm.sh).
enum Platforms : unsigned {
  kLinux = 1,
  kWine64 = 2,
  kI686 = 4,
  kWindows = kWine64 | kI686,
  kBoth = kLinux | kWindows
};

struct FaultCase {
  const char* kind;  // the test engine's fault
  int code;          // run-time error; 0 when the fault is passed on
  int signal;        // Linux: the signal the process dies of when passed on
  unsigned platforms;
  bool chainIntoHarness = true;  // the caller chain reaches the scan run
  int windowsCode = -1;          // where Windows (Wine) differs from `code`
  bool inEngine = true;          // the faulting instruction is the engine's own
  bool inTheCall = true;         // the fault comes while the scan call runs
};

// "SIGSEGV" for 11 and so on.
std::string sigabbrevName(int signal) { return std::string("SIG") + sigabbrev_np(signal); }

// Wine ends a process whose fault nobody took with the exception code's low
// eight bits as its status.
constexpr int kWineBreakpointStatus = 0x80000003 & 0xFF;

const FaultCase kFaultCases[] = {
    {"segv", 216, 0, kBoth},
    {"hlt", 217, 0, kBoth},
    {"cli", 217, 0, kBoth},
    {"out", 217, 0, kBoth},
    {"ud2", 217, 0, kBoth},
    {"step", 217, 0, kBoth},
    {"bus", 217, 0, kLinux},
    {"intdiv0", 200, 0, kBoth},
    {"intdiv0-memory", 200, 0, kBoth},
    {"intdiv0-byte", 200, 0, kBoth},
    // Wine reports a quotient overflow as a division by zero.
    {"intovf", 215, 0, kBoth, true, 200},
    {"intovf-memory", 215, 0, kBoth, true, 200},
    // The i686 engine computes these with x87 code and stores the result
    // without an explicit wait; the processor raises the pending exception at
    // that store, but QEMU's TCG (7.2) raises one only at an explicit fwait,
    // so in the VM they pass unnoticed. x87div, which waits, is raised there.
    {"fltdiv", 200, 0, kLinux | kWine64},
    {"x87div", 200, 0, kBoth},
    {"fltovf", 205, 0, kLinux | kWine64},
    {"fltinv", 207, 0, kLinux | kWine64},
    // Wine loops on an x87 stack fault, and reports a denormal operand as an
    // underflow.
    {"x87stack", 207, 0, kLinux},
    {"denormal", 216, 0, kLinux},
    // Chains deeper than the 257-line limit end inside the engine.
    {"recurse", 202, 0, kBoth, false},
    {"deep", 216, 0, kBoth, false},
    // A thread of the engine's own, and a frame pointer the engine wrecked:
    // the report is complete, but its chain cannot reach the harness.
    {"thread", 216, 0, kBoth, false},
    // A call through a null pointer faults at address 0, outside every
    // module; the report is owed all the same.
    {"null-call", 216, 0, kBoth, false, -1, false},
    {"thread-recurse", 202, 0, kBoth, false},
    {"thread-big-frames", 202, 0, kBoth, false},
    // Optimised code without frame pointers: the frame register holds
    // anything, here 0. The fault is reported; its chain may be empty.
    {"null-frame", 216, 0, kBoth, false},
    {"thread-null-argument", 216, 0, kBoth, false},
    {"fgets-null", 216, 0, kLinux, false, -1, false},
    // The alignment-check flag stays set into the fault handler, and into the
    // harness when the engine leaves it set.
    {"alignment-check", 217, 0, kLinux},
    {"alignment-left-set", 217, 0, kLinux, false, -1, false, false},
    // The system's dispatcher faults on the wrecked frame chain before the
    // filter sees the fault; the first fault is reported all the same.
    // The test engine makes this fault on x86-64 only; its i686 build
    // answers "unknown fault".
    {"garbage-frame", 216, 0, kLinux | kWine64, false},
    // Fault signals that the engine blocks, or that a thread starts with
    // blocked, stay deliverable; threads that the C library makes for
    // thrd_create and for a timer's callbacks are prepared like any other.
    {"masked-thread", 216, 0, kLinux},
    {"masked-process", 216, 0, kLinux},
    {"masked-setmask", 216, 0, kLinux},
    {"masked-worker", 216, 0, kLinux, false},
    {"timer-thread", 216, 0, kLinux, false},
    {"c11-thread-recurse", 202, 0, kLinux, false},
    {"cxx-thread-recurse", 202, 0, kBoth, false},
    {"deepbind-thread-recurse", 202, 0, kLinux, false, -1, false},
    {"deepbind-masked", 216, 0, kLinux, false, -1, false},
    // The harness rebinds that library's calls to its own: its relocation
    // table is read-only again afterwards.
    {"deepbind-binding-write", 216, 0, kLinux, false, -1, false},
    // Only the divisor, read through a 32-bit address, tells a quotient
    // overflow from a division by zero.
    {"intovf-address32", 215, 0, kLinux},
    // The stack pointer on memory that is no stack of the thread: the
    // engine's own (switched to by hand), read-only, unmapped,
    // inaccessible, or no address at all. The report comes from the trap's
    // own stack where the report step cannot run on that memory. Windows
    // cannot deliver an exception onto a stack it cannot write (Wine dies
    // by the signal), so there only the engine's own stack is a case.
    {"stack-own", 216, 0, kBoth, false},
    {"stack-readonly", 216, 0, kLinux, false},
    {"stack-unmapped", 216, 0, kLinux, false},
    {"stack-guard", 216, 0, kLinux, false},
    {"stack-noncanonical", 216, 0, kLinux, false},
    {"int3", 0, SIGTRAP, kBoth},
    {"sent-segv", 0, SIGSEGV, kLinux},
};

// Each row in both modes: watched from outside, and trapped inside where
// tracing is refused.
class EngineFault : public HarnessTest,
                    public ::testing::WithParamInterface<std::tuple<FaultCase, FaultMode>> {
 protected:
  void SetUp() override {
    HarnessTest::SetUp();
    unsigned platform = !target().windows ? kLinux : target().i686 ? kI686 : kWine64;
    if (!(std::get<0>(GetParam()).platforms & platform)) {
      GTEST_SKIP() << "not raised on this platform";
    }
  }
};

TEST_P(EngineFault, EndsWithItsReport) {
  const FaultCase& c = std::get<0>(GetParam());
  const FaultMode mode = std::get<1>(GetParam());
  // Where the harness is watched, a crash record precedes the module map.
  const bool recorded = mode == FaultMode::kWatched;
  file("before-1");
  file("before-2");
  file("faulting", std::string("TE:FAULT ") + c.kind + "\n");
  file("after-1");
  file("after-2");
  RunOptions options;
  options.output = Output::kFile;
  options.outputFile = (root / (std::string(c.kind) + ".out")).string();
  RunResult result = run(mode, options);

  // Lines before the faulting file are complete; its own line is absent.
  std::vector<std::pair<std::string, std::string>> before;
  std::vector<std::string> expectedLog = {"version"};
  for (const std::string& name : scannedNames(scanDir)) {
    expectedLog.push_back("scan " + name);
    if (name == "faulting") break;
    before.emplace_back(name, "OK");
  }
  std::string head = expectedOutput("Test engine 1.0", before);
  ASSERT_EQ(result.out.substr(0, head.size()), head) << result.describe();
  EXPECT_EQ(engineLog(), expectedLog) << "nothing is scanned after the fault";

  if (c.code == 0) {
    if (target().windows) {
      EXPECT_TRUE(result.exited && result.exitStatus == kWineBreakpointStatus) << result.describe();
    } else {
      EXPECT_FALSE(result.exited) << result.describe();
      EXPECT_EQ(result.signal, c.signal) << result.describe();
    }
    EXPECT_EQ(result.out, head) << "no report for a fault that is passed on";
    if (recorded) {
      // The process ends by the signal, after a crash record that names the
      // file and the signal.
      StandardError err;
      ASSERT_TRUE(parseStandardError(result.err, &err));
      EXPECT_EQ(err.record.end,
                target().windows
                    ? "exception 0x80000003 (breakpoint), left to the system"
                    : "signal " + std::to_string(c.signal) + " (" + sigabbrevName(c.signal) + ")");
      EXPECT_EQ(err.record.file, "faulting");
    } else if (!target().windows) {
      EXPECT_EQ(result.err.find("\r\n"), result.err.size() - 2)
          << "no module map without a report, only the notice:\n"
          << result.err;
    }
    return;
  }
  int code = target().windows && c.windowsCode >= 0 ? c.windowsCode : c.code;
  ASSERT_TRUE(result.exited) << result.describe();
  EXPECT_EQ(result.exitStatus, code);
  Report report;
  ASSERT_TRUE(isReport(result.out.substr(head.size()), code, &report));
  const std::uint64_t location = report.location;
  const std::vector<std::uint64_t>& callers = report.callers;

  std::uint64_t engineLow = 0, engineHigh = 0, programLow = 0, programHigh = 0;
  ASSERT_TRUE(codeRange("engine", &engineLow, &engineHigh));
  ASSERT_TRUE(codeRange("program", &programLow, &programHigh));
  if (c.inEngine) {
    EXPECT_TRUE(location >= engineLow && location < engineHigh) << "the fault lies in the engine";
  }
  // The module map on standard error names the module of every address of
  // the report that lies in the engine or the program, with its range.
  StandardError err;
  ASSERT_TRUE(parseStandardError(result.err, &err));
  const std::vector<MapModule>& modules = err.modules;
  EXPECT_EQ(err.record.present, recorded);
  EXPECT_EQ(err.notice.empty(), mode == FaultMode::kWatched)
      << "the notice says how faults are taken";
  if (recorded) {
    // The crash record before it names the run-time error, the engine call
    // and the file, and begins the faulting thread's stack where the report
    // begins.
    const CrashRecordText& record = err.record;
    ASSERT_TRUE(record.present);
    EXPECT_EQ(record.end, "run-time error " + std::to_string(code));
    if (c.inTheCall) {
      EXPECT_EQ(record.call, "ScanSingleFile");
      EXPECT_EQ(record.file, "faulting");
    } else {
      EXPECT_EQ(record.call, "none");
    }
    EXPECT_FALSE(record.threads[0].frames.empty());
  }
  std::vector<std::uint64_t> named = callers;
  named.push_back(location);
  for (std::uint64_t address : named) {
    bool inEngine = address >= engineLow && address < engineHigh;
    bool inProgram = address >= programLow && address < programHigh;
    if (!inEngine && !inProgram) continue;
    const MapModule* holder = moduleHolding(modules, address);
    ASSERT_NE(holder, nullptr) << std::hex << address << " in no module of\n" << result.err;
    std::string file = fs::path(inEngine ? target().engine : target().harness).filename().string();
    EXPECT_EQ(holder->path.substr(holder->path.size() - std::min(holder->path.size(), file.size())),
              file)
        << result.err;
    EXPECT_TRUE(holder->identity.rfind(target().windows ? "pe:" : "build-id:", 0) == 0)
        << holder->identity;
  }
  bool reachesHarness = false;
  for (std::uint64_t caller : callers) {
    reachesHarness |= caller >= programLow && caller < programHigh;
  }
  if (c.chainIntoHarness) {
    EXPECT_TRUE(reachesHarness) << "the chain reaches the scan run";
    // It ends with the harness's outermost frame, whose caller line is the
    // program's own; the system's start-up code that called the program
    // is never walked into.
    ASSERT_FALSE(callers.empty());
    EXPECT_TRUE(callers.back() >= programLow && callers.back() < programHigh)
        << "the chain ends in the program";
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, EngineFault,
                         ::testing::Combine(::testing::ValuesIn(kFaultCases),
                                            ::testing::Values(FaultMode::kWatched,
                                                              FaultMode::kInside)),
                         [](const auto& info) {
                           return testName(std::string(std::get<0>(info.param).kind) + "_" +
                                           modeName(std::get<1>(info.param)));
                         });

// Code built without frame pointers (the C library's, an optimised
// engine's), or with the frame register wrecked, still has whole stacks in
// the crash record: they are unwound with the modules' unwind tables, from
// the faulting instruction through the engine into the scan run, where the
// report's frame-pointer chain may stop at once.
TEST_F(HarnessTest, TheCrashRecordsStacksAreWholeWithoutFramePointers) {
  if (target().windows) GTEST_SKIP() << "the Linux watcher's record";
  for (const char* kind : {"fgets-null", "null-frame", "garbage-frame", "null-call"}) {
    fs::remove_all(scanDir);
    fs::create_directory(scanDir);
    fs::remove(logPath);
    file("faulting", std::string("TE:FAULT ") + kind + "\n");
    RunResult result = run();
    ASSERT_TRUE(result.exited && result.exitStatus == 216) << kind << ": " << result.describe();
    StandardError err;
    ASSERT_TRUE(parseStandardError(result.err, &err)) << kind;
    ASSERT_TRUE(err.record.present) << kind << ": no crash record";
    EXPECT_EQ(err.record.stacks, "unwind tables") << kind;
    std::uint64_t low = 0, high = 0, engineLow = 0, engineHigh = 0;
    ASSERT_TRUE(codeRange("program", &low, &high));
    ASSERT_TRUE(codeRange("engine", &engineLow, &engineHigh));
    bool throughEngine = false, intoTheScanRun = false;
    for (std::uint64_t frame : err.record.threads[0].frames) {
      throughEngine |= frame >= engineLow && frame < engineHigh;
      intoTheScanRun |= frame >= low && frame < high;
    }
    EXPECT_TRUE(throughEngine) << kind;
    EXPECT_TRUE(intoTheScanRun) << kind << ": the stack stops short of the harness";
  }
}

// Wine's console on a terminal shows and hides the cursor around each write
// and ends lines with an extra CR; what the program wrote lies in between.
std::string withoutWineConsoleControls(std::string text) {
  for (const char* control : {"\x1b[?25l", "\x1b[?25h"}) {
    for (std::size_t at; (at = text.find(control)) != std::string::npos;) {
      text.erase(at, std::strlen(control));
    }
  }
  for (std::size_t at; (at = text.find("\r\r\n")) != std::string::npos;) text.erase(at, 1);
  return text;
}

TEST_F(HarnessTest, CallerLinesStopAt9OnATerminalAnd257Elsewhere) {
  file("deep", "TE:FAULT deep\n");
  struct Case {
    Output output;
    std::size_t callers;
  };
  const Case cases[] = {{Output::kTerminal, 9}, {Output::kFile, 257}, {Output::kPipe, 257}};
  for (const Case& c : cases) {
    RunOptions options;
    options.output = c.output;
    options.outputFile = (root / "deep.out").string();
    RunResult result = run(options);
    EXPECT_TRUE(result.exited && result.exitStatus == 216) << result.describe();
    if (target().windows && c.output == Output::kTerminal) {
      result.out = withoutWineConsoleControls(result.out);
    }
    Report report;
    ASSERT_TRUE(endsWithReport(result.out, 216, &report));
    EXPECT_EQ(report.callers.size(), c.callers);
  }
}

TEST_F(HarnessTest, AFaultInTheVersionCallLeavesOnlyTheReport) {
  file("never-scanned");
  RunOptions options;
  options.environment = {"TAVI_TEST_VERSION=fault:segv"};
  RunResult result = run(options);
  EXPECT_TRUE(result.exited && result.exitStatus == 216) << result.describe();
  // The banner was still in the buffer: it is lost with the stop.
  EXPECT_TRUE(isReport(result.out, 216));
  EXPECT_EQ(engineLog(), std::vector<std::string>{"version"});
}

// The name and separator of a file whose scan faults never reach the
// output, even where they fill the whole buffer before the engine is called.
TEST_F(HarnessTest, NoPartOfAFaultingLineComesBeforeTheReport) {
  for (std::size_t length : {252, 253, 254, 255}) {
    fs::remove_all(scanDir);
    fs::create_directory(scanDir);
    file(std::string(length, 'L'), "TE:FAULT segv\n");
    RunResult result = run();
    ASSERT_TRUE(result.exited && result.exitStatus == 216) << length << ": " << result.describe();
    const std::string banner = "Scanning using DLL Test engine 1.0\r\n";
    ASSERT_EQ(result.out.substr(0, banner.size()), banner) << length;
    EXPECT_TRUE(isReport(result.out.substr(banner.size()), 216)) << length;
  }
}

TEST_F(HarnessTest, MaskedConditionsAndDeepStacksDoNotFault) {
  file("underflow", "TE:CALM underflow\n");
  file("inexact", "TE:CALM inexact\n");
  file("stack", "TE:CALM stack-20mib\n");
  RunOptions options;
  // The program's stack is its own: an inherited 8 MiB limit does not bound
  // it.
  options.stackLimit = 8u << 20;
  RunResult result = run(options);
  EXPECT_TRUE(result.exited && result.exitStatus == 0) << result.describe();
  EXPECT_EQ(result.out, expectedScan({{"underflow", "calm underflow"},
                                      {"inexact", "calm inexact"},
                                      {"stack", "calm stack-20mib"}}));
}

// Faults that somebody handles are no run-time error: the engine's own
// handler, and the system library's, thousands of them, and a later fault
// that the system handles internally is not taken for one of them.
TEST_F(HarnessTest, FaultsThatAreHandledAreNotReported) {
  if (!target().windows) GTEST_SKIP() << "a Windows engine's own exception handling";
  file("handled", "TE:CALM handled-faults\n");
  file("then", "TE:CALM handled-faults\n");
  // Four thousand faults dispatched in the emulated VM take tens of
  // seconds on a busy machine.
  RunOptions options;
  options.timeoutSeconds = target().i686 ? 240 : 60;
  RunResult result = run(options);
  EXPECT_TRUE(result.exited && result.exitStatus == 0) << result.describe();
  EXPECT_EQ(result.out,
            expectedScan({{"handled", "calm handled-faults"}, {"then", "calm handled-faults"}}));
}

// Engine threads that fault together while the program's thread goes on
// scanning: whatever the timing, the output is whole lines, then exactly one
// whole report, and the exit status is that report's number. The threads
// start in the version call and fault a moment later, during the scan; a
// round in which the scan ends first is a plain complete run, or, when a
// thread faults as the process exits, one that the system ends by its
// signal (after the normal end a fault is the system's), with every line.
TEST_F(HarnessTest, ThreadsThatFaultTogetherEndWithOneWholeReport) {
  // Every third line is longer than the buffer and goes out in pieces: a
  // line is whole even then.
  std::map<std::string, std::string> verdicts;
  for (int i = 0; i < 600; ++i) {
    std::string name = "f" + std::to_string(i);
    if (i % 3 == 0) {
      file(name, "TE:LONG 700\n");
      std::string verdict;
      for (int d = 0; d < 700; ++d) verdict += static_cast<char>('0' + d % 10);
      verdicts[name] = verdict;
    } else {
      file(name);
    }
  }
  const std::string complete = expectedScan(verdicts);
  RunOptions options;
  // No log of the engine's calls: nothing here reads it, and in the i686 VM
  // each of its writes crosses to the host.
  options.environment = {"TAVI_TEST_VERSION=fault:threads-race", "TAVI_TEST_LOG="};
  // A hundred rounds in each mode natively; Wine and the VM cost more per
  // run.
  const int rounds = target().launcher.empty() ? 100 : 10;
  for (FaultMode mode : {FaultMode::kWatched, FaultMode::kInside}) {
    int reported = 0;
    for (int round = 0; round < rounds; ++round) {
      RunResult result = run(mode, options);
      SCOPED_TRACE(std::string(modeName(mode)) + " round " + std::to_string(round));
      if (!result.exited || result.exitStatus == 0) {
        EXPECT_TRUE(result.exited || result.signal == SIGSEGV) << result.describe();
        EXPECT_EQ(result.out, complete);
        continue;
      }
      ++reported;
      EXPECT_EQ(result.exitStatus, 216);
      Report report;
      ASSERT_TRUE(endsWithReport(result.out, 216, &report));
      const std::size_t at = report.at;
      EXPECT_EQ(result.out.substr(0, at), complete.substr(0, at)) << "whole lines of the scan";
      EXPECT_TRUE(at == 0 || result.out.compare(at - 2, 2, "\r\n") == 0);
    }
    RecordProperty(std::string(modeName(mode)) + "_reported", reported);
    EXPECT_GT(reported, 0) << modeName(mode) << ": the threads never faulted during a scan";
  }
}

// Processes that the engine starts are not the harness: a helper that faults
// dies by its signal, as it would without the harness, whether it was forked
// or shares the harness's memory (vfork); and a program that the engine
// executes gets the system's signal dispositions, so that a pipeline's
// writer ends quietly when its reader is gone.
TEST_F(HarnessTest, ProcessesTheEngineStartsAreNotTheHarness) {
  if (target().windows) GTEST_SKIP() << "fork and vfork are POSIX";
  file("forked", "TE:FAULT forked-helper\n");
  file("vforked", "TE:FAULT vforked-helper\n");
  file("shell", "TE:SHELL yes | head -c1 >/dev/null\n");
  file("plain");
  RunResult result = run();
  EXPECT_TRUE(result.exited && result.exitStatus == 0) << result.describe();
  const std::string died = "child died by signal " + std::to_string(SIGSEGV);
  EXPECT_EQ(result.out,
            expectedScan({{"forked", died}, {"vforked", died}, {"shell", "shell done"}}));
  EXPECT_EQ(result.err, "");
}

// Privileged instructions and quotient overflows are told apart by reading
// the faulting code and its operands; where a seccomp policy refuses the
// reading call, a read that cannot fault serves instead.
TEST_F(HarnessTest, FaultsAreToldApartWithoutProcessVmReadv) {
  if (!target().launcher.empty()) GTEST_SKIP() << "a seccomp policy of this system";
  struct Case {
    const char* kind;
    int code;
  };
  for (const Case& c : {Case{"hlt", 217}, Case{"intovf", 215}, Case{"intovf-memory", 215}}) {
    fs::remove_all(scanDir);
    fs::create_directory(scanDir);
    file("faulting", std::string("TE:FAULT ") + c.kind + "\n");
    RunOptions options;
    options.refuseProcessVmReadv = true;
    RunResult result = run(options);
    ASSERT_TRUE(result.exited) << c.kind << ": " << result.describe();
    EXPECT_EQ(result.exitStatus, c.code) << c.kind;
    EXPECT_TRUE(endsWithReport(result.out, c.code)) << c.kind;
  }
}

// Under an address-space limit, the program still gets its 32 MiB stack
// where the limit leaves room for it (with a smaller guard), and where it
// does not, stack exhaustion on the stack it started on is still 202.
TEST_F(HarnessTest, StackExhaustionIs202UnderAnAddressSpaceLimit) {
  if (!target().launcher.empty()) GTEST_SKIP() << "address-space limits apply to native builds";
  struct Case {
    const char* what;
    rlim_t addressSpace;
    bool ownStack;  // 20 MiB of stack are there
  };
  const Case cases[] = {
      {"room for the stack but not its large guard", 45u << 20, true},
      {"no room for the stack", 24u << 20, false},
  };
  for (const Case& c : cases) {
    fs::remove_all(scanDir);
    fs::create_directory(scanDir);
    file("a-deep", "TE:CALM stack-20mib\n");
    RunOptions options;
    options.addressSpace = c.addressSpace;
    options.stackLimit = 8u << 20;
    if (c.ownStack) {
      RunResult result = run(options);
      EXPECT_TRUE(result.exited && result.exitStatus == 0) << c.what << ": " << result.describe();
      EXPECT_EQ(result.out, expectedScan({{"a-deep", "calm stack-20mib"}})) << c.what;
    }
    fs::remove(scanDir / "a-deep");
    file("recurse", "TE:FAULT recurse\n");
    RunResult result = run(options);
    ASSERT_TRUE(result.exited) << c.what << ": " << result.describe();
    EXPECT_EQ(result.exitStatus, 202) << c.what;
    Report report;
    EXPECT_TRUE(endsWithReport(result.out, 202, &report)) << c.what;
    EXPECT_FALSE(report.callers.empty()) << c.what;
  }
}

}  // namespace
}  // namespace e2e
