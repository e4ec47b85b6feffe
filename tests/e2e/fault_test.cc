// Processor faults in the engine: each ends the run with its numbered report
// and exit status; the lines before it are complete and the faulting file's
// line is absent.
#include <signal.h>

#include <cstring>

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
};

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
    // Wine's own unwinder fails on the wrecked frame before the trap sees it.
    {"garbage-frame", 216, 0, kLinux, false},
    {"int3", 0, SIGTRAP, kBoth},
    {"sent-segv", 0, SIGSEGV, kLinux},
};

class EngineFault : public HarnessTest, public ::testing::WithParamInterface<FaultCase> {
 protected:
  void SetUp() override {
    HarnessTest::SetUp();
    unsigned platform = !target().windows ? kLinux : target().i686 ? kI686 : kWine64;
    if (!(GetParam().platforms & platform)) GTEST_SKIP() << "not raised on this platform";
  }
};

TEST_P(EngineFault, EndsWithItsReport) {
  const FaultCase& c = GetParam();
  file("before-1");
  file("before-2");
  file("faulting", std::string("TE:FAULT ") + c.kind + "\n");
  file("after-1");
  file("after-2");
  RunOptions options;
  options.output = Output::kFile;
  options.outputFile = (root / (std::string(c.kind) + ".out")).string();
  RunResult result = run(options);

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
    return;
  }
  int code = target().windows && c.windowsCode >= 0 ? c.windowsCode : c.code;
  ASSERT_TRUE(result.exited) << result.describe();
  EXPECT_EQ(result.exitStatus, code);
  std::uint64_t location = 0;
  std::vector<std::uint64_t> callers;
  std::string why;
  ASSERT_TRUE(parseReport(result.out.substr(head.size()), code, &location, &callers, &why))
      << why << "\n"
      << result.out.substr(head.size());

  std::uint64_t engineLow = 0, engineHigh = 0, programLow = 0, programHigh = 0;
  ASSERT_TRUE(codeRange("engine", &engineLow, &engineHigh));
  ASSERT_TRUE(codeRange("program", &programLow, &programHigh));
  EXPECT_TRUE(location >= engineLow && location < engineHigh) << "the fault lies in the engine";
  bool reachesHarness = false;
  for (std::uint64_t caller : callers) {
    reachesHarness |= caller >= programLow && caller < programHigh;
  }
  if (c.chainIntoHarness) {
    EXPECT_TRUE(reachesHarness) << "the chain reaches the scan run";
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, EngineFault, ::testing::ValuesIn(kFaultCases),
                         [](const auto& info) { return testName(info.param.kind); });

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
    std::size_t reportAt = result.out.find("Runtime error");
    ASSERT_NE(reportAt, std::string::npos) << result.out;
    std::uint64_t location = 0;
    std::vector<std::uint64_t> callers;
    std::string why;
    ASSERT_TRUE(parseReport(result.out.substr(reportAt), 216, &location, &callers, &why)) << why;
    EXPECT_EQ(callers.size(), c.callers);
  }
}

TEST_F(HarnessTest, AFaultInTheVersionCallLeavesOnlyTheReport) {
  file("never-scanned");
  RunOptions options;
  options.environment = {"TAVI_TEST_VERSION=fault:segv"};
  RunResult result = run(options);
  EXPECT_TRUE(result.exited && result.exitStatus == 216) << result.describe();
  std::uint64_t location = 0;
  std::vector<std::uint64_t> callers;
  std::string why;
  // The banner was still in the buffer: it is lost with the stop.
  EXPECT_TRUE(parseReport(result.out, 216, &location, &callers, &why)) << why << result.out;
  EXPECT_EQ(engineLog(), std::vector<std::string>{"version"});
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

}  // namespace
}  // namespace e2e
