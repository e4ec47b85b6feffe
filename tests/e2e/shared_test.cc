// What an engine shares with the harness: the unwinders that walk through
// the harness's frames, the ways a thread ends, standard output, and the
// end of the run. Whatever the engine does with them, a processor fault
// ends in exactly one whole report, and a run without one is never
// reported as one.
#include <signal.h>

#include <fstream>
#include <sstream>

#include "harness_fixture.h"

namespace e2e {
namespace {

std::string contentOf(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Unwinders walk from inside the engine call through the harness's frames:
// the C library's backtrace, the unwinder's walk to the end of the stack,
// and C++ exceptions thrown and caught in the engine. None of them faults,
// and the run goes on.
TEST_F(HarnessTest, UnwindersWalkThroughTheHarness) {
  struct Walk {
    const char* kind;
    const char* verdict;
    const char* windowsVerdict;
  };
  const Walk walks[] = {
      {"backtrace", "walked into the program", "walked into the program"},
      {"unwind", "walked to the end", "walked into the program"},
      {"exception", "caught", "caught"},
  };
  std::map<std::string, std::string> verdicts;
  for (const Walk& walk : walks) {
    std::string name = std::string("walk-") + walk.kind;
    file(name, std::string("TE:UNWIND ") + walk.kind + "\n");
    verdicts[name] = target().windows ? walk.windowsVerdict : walk.verdict;
  }
  file("after");
  RunResult result = run();
  EXPECT_TRUE(result.exited && result.exitStatus == 0) << result.describe();
  EXPECT_EQ(result.out, expectedScan(verdicts));
}

// Ways the scan's thread can end inside the engine. None of them is a
// processor fault, so none has a report: the system does what it does
// without the harness, and the harness never faults on the way.
TEST_F(HarnessTest, TheScanThreadEndedByTheEngineHasNoReport) {
  struct Ending {
    const char* kind;
    bool posixOnly;
    int status;  // -1: dies by `signal`
    int signal;
    int windowsStatus;
  };
  const Ending endings[] = {
      // The program's thread exits; the process ends with 0 as its last
      // thread ends, before the rest is scanned.
      {"thread-exit", true, 0, 0, 0},
      {"cancel", true, 0, 0, 0},
      // Nothing catches it: the C++ run-time library aborts the process.
      {"escape", false, -1, SIGABRT, 3},
  };
  for (const Ending& ending : endings) {
    if (ending.posixOnly && target().windows) continue;
    SCOPED_TRACE(ending.kind);
    fs::remove_all(scanDir);
    fs::create_directory(scanDir);
    file("ends", std::string("TE:END ") + ending.kind + "\n");
    RunResult result = run();
    std::vector<std::string> names = scannedNames(scanDir);
    std::vector<std::pair<std::string, std::string>> before;
    for (const std::string& name : names) {
      if (name == "ends") break;
      before.emplace_back(name, "OK");
    }
    EXPECT_EQ(result.out, expectedOutput("Test engine 1.0", before)) << "no report";
    if (target().windows) {
      EXPECT_TRUE(result.exited && result.exitStatus == ending.windowsStatus) << result.describe();
    } else if (ending.status >= 0) {
      EXPECT_TRUE(result.exited && result.exitStatus == ending.status) << result.describe();
    } else {
      EXPECT_TRUE(!result.exited && result.signal == ending.signal) << result.describe();
    }
  }
}

// The harness writes to standard output as it was at start: an engine that
// closes it and opens a file in its place, or duplicates a file over it,
// gets only its own writes in that file, and the scan's lines and any report
// go on where they went.
TEST_F(HarnessTest, StandardOutputTakenByTheEngineStaysTheHarnesss) {
  struct Takeover {
    const char* command;
    bool thenFault;
  };
  const Takeover takeovers[] = {
      {"TAKE-STDOUT", false},
      {"TAKE-STDOUT", true},
      {"DUP-STDOUT", false},
      {"DUP-STDOUT", true},
  };
  int round = 0;
  for (const Takeover& takeover : takeovers) {
    SCOPED_TRACE(std::string(takeover.command) + (takeover.thenFault ? ", then a fault" : ""));
    fs::remove_all(scanDir);
    fs::create_directory(scanDir);
    fs::path engineFile =
        root / (scanDir.filename().string() + ".engine-" + std::to_string(round++));
    // Its name sorts first on every system, so every file after it is scanned
    // with standard output taken.
    file("0-take", std::string("TE:") + takeover.command + " " + engineFile.string() + "\n");
    file("1-a");
    file("2-b");
    if (takeover.thenFault) file("3-faults", "TE:FAULT segv\n");
    RunOptions options;
    options.output = Output::kFile;
    options.outputFile = (root / (scanDir.filename().string() + ".out")).string();
    RunResult result = run(options);
    EXPECT_EQ(contentOf(engineFile), "engine\n") << "only the engine's own write";
    std::vector<std::pair<std::string, std::string>> lines = {
        {"0-take", "took"}, {"1-a", "OK"}, {"2-b", "OK"}};
    std::string head = expectedOutput("Test engine 1.0", lines);
    if (!takeover.thenFault) {
      EXPECT_TRUE(result.exited && result.exitStatus == 0) << result.describe();
      EXPECT_EQ(result.out, head);
      continue;
    }
    EXPECT_TRUE(result.exited && result.exitStatus == 216) << result.describe();
    ASSERT_EQ(result.out.substr(0, head.size()), head);
    EXPECT_TRUE(isReport(result.out.substr(head.size()), 216));
  }
}

// An engine that closes every descriptor at each scan and then opens a file
// of its own, which takes the lowest number free: the scan's lines go on
// where standard output was, never into the engine's file; the listing's
// next read fails as a closed listing does (6), never reading the engine's
// file in its place; and a fault's report follows the lines.
TEST_F(HarnessTest, AnEngineThatSweepsDescriptorsNeverGetsTheScan) {
  if (!target().launcher.empty()) GTEST_SKIP() << "descriptors of this system";
  for (bool thenFault : {false, true}) {
    fs::remove_all(scanDir);
    fs::create_directory(scanDir);
    fs::path engineFile = root / (scanDir.filename().string() + ".engine");
    fs::remove(engineFile);
    const std::string command = "TE:SWEEP-AND-OPEN " + engineFile.string() + "\n";
    for (const char* name : {"a", "b", "c"}) file(name, command);
    if (thenFault) file("faulting", "TE:FAULT segv\n");
    RunOptions options;
    options.output = Output::kFile;
    options.outputFile = (root / (scanDir.filename().string() + ".out")).string();
    RunResult result = run(options);
    SCOPED_TRACE(thenFault ? "then a fault" : "sweeps only");
    // The files the listing delivered before its read failed, or before the
    // fault, in its order.
    std::vector<std::pair<std::string, std::string>> lines;
    for (const std::string& name : scannedNames(scanDir)) {
      if (name == "faulting") break;
      lines.emplace_back(name, "swept");
    }
    const int code = thenFault ? 216 : 6;
    const std::string head = expectedOutput("Test engine 1.0", lines);
    EXPECT_TRUE(result.exited && result.exitStatus == code) << result.describe();
    ASSERT_EQ(result.out.substr(0, head.size()), head);
    EXPECT_TRUE(isReport(result.out.substr(head.size()), code));
    std::string writes;
    for (std::size_t i = 0; i < lines.size(); ++i) writes += "engine\n";
    EXPECT_EQ(contentOf(engineFile), writes) << "only the engine's writes";
  }
}

// An engine that closes every descriptor, the harness's own copy of standard
// output among them, and then puts a file of its own on descriptor 1: the
// harness takes its output again only from descriptor 1 as it was at start,
// so the scan's lines never go into the engine's file, and the run stops
// with 101 as any run does whose output is gone.
TEST_F(HarnessTest, OutputIsTakenAgainOnlyFromTheSameFile) {
  if (!target().launcher.empty()) GTEST_SKIP() << "descriptors of this system";
  fs::path engineFile = root / (scanDir.filename().string() + ".engine");
  file("0-sweep", "TE:SWEEP-AND-DUP " + engineFile.string() + "\n");
  file("1-after");
  // The lines before the sweep, in the listing's order.
  std::vector<std::pair<std::string, std::string>> lines;
  for (const std::string& name : scannedNames(scanDir)) {
    if (name == "0-sweep") break;
    lines.emplace_back(name, "OK");
  }
  const std::string head = expectedOutput("Test engine 1.0", lines);
  for (FaultMode mode : {FaultMode::kWatched, FaultMode::kInside}) {
    SCOPED_TRACE(modeName(mode));
    fs::remove(engineFile);
    RunOptions options;
    options.output = Output::kFile;
    options.outputFile = (root / (scanDir.filename().string() + ".out")).string();
    RunResult result = run(mode, options);
    EXPECT_EQ(contentOf(engineFile), "engine\n") << "only the engine's own write";
    EXPECT_TRUE(result.exited && result.exitStatus == 101) << result.describe();
    // Then the report: written by the watcher on its own copy of standard
    // output, or lost with the harness's.
    ASSERT_EQ(result.out.substr(0, head.size()), head);
    const std::string rest = result.out.substr(head.size());
    EXPECT_TRUE(rest.empty() || isReport(rest, 101)) << rest;
  }
}

// The same on Windows, where the engine closes every handle value of the
// process and then opens a file of its own, which gets the lowest value
// free: the output handle of the harness is protected from being closed,
// so the lines and the report stay on standard output, in both modes.
TEST_F(HarnessTest, AnEngineThatClosesEveryHandleNeverGetsTheScan) {
  if (!target().windows) GTEST_SKIP() << "handles of Windows";
  for (FaultMode mode : {FaultMode::kWatched, FaultMode::kInside}) {
    SCOPED_TRACE(modeName(mode));
    fs::remove_all(scanDir);
    fs::create_directory(scanDir);
    fs::path engineFile = root / (scanDir.filename().string() + ".engine");
    fs::remove(engineFile);
    const std::string command = "TE:SWEEP-AND-OPEN " + engineFile.string() + "\n";
    for (const char* name : {"a", "b", "c"}) file(name, command);
    file("faulting", "TE:FAULT segv\n");
    RunOptions options;
    options.output = Output::kFile;
    options.outputFile = (root / (scanDir.filename().string() + ".out")).string();
    RunResult result = run(mode, options);
    std::vector<std::pair<std::string, std::string>> lines;
    for (const std::string& name : scannedNames(scanDir)) {
      if (name == "faulting") break;
      lines.emplace_back(name, "swept");
    }
    const std::string head = expectedOutput("Test engine 1.0", lines);
    EXPECT_TRUE(result.exited && result.exitStatus == 216) << result.describe();
    ASSERT_EQ(result.out.substr(0, head.size()), head);
    EXPECT_TRUE(isReport(result.out.substr(head.size()), 216));
    EXPECT_EQ(contentOf(engineFile), "engine\nengine\nengine\n") << "only the engine's writes";
  }
}

// The end of the run is one: a thread of the engine's that faults at any
// moment around the scan thread's normal end either owns the end (lines,
// then one whole report, 216) or comes after it (every line, then the
// system's end: 0, or death by the signal once the trap is gone). Swept over
// delays from before the last files to after the end, many runs each.
// `kind` is a thread made by pthread_create, or by a raw clone that shares
// the scan thread's storage (Linux only).
TEST_F(HarnessTest, AThreadFaultingAroundTheEndGivesOneWholeReportOrNone) {
  struct Racer {
    const char* kind;
    bool posixOnly;
  };
  const Racer racers[] = {{"thread-delayed", false}, {"clone-later", true}};
  const int filesAfter = 200;
  // Native runs are cheap: 20 delays x 15 runs; Wine and the VM cost more
  // per run.
  const int delays = target().launcher.empty() ? 20 : 6;
  const int runsEach = target().launcher.empty() ? 15 : 3;
  if (target().i686) GTEST_SKIP() << "seconds per run in the VM; the x86-64 builds sweep it";
  for (const Racer& racer : racers) {
    for (FaultMode mode : {FaultMode::kWatched, FaultMode::kInside}) {
      if (racer.posixOnly && target().windows) continue;
      fs::remove_all(scanDir);
      fs::create_directory(scanDir);
      file("000-start", std::string("TE:FAULT ") + racer.kind + "\n");
      for (int i = 0; i < filesAfter; ++i) file("f" + std::to_string(100 + i));
      const std::string complete = expectedScan({{"000-start", "fault went by"}});
      int reported = 0;
      int ended = 0;
      for (int d = 0; d < delays; ++d) {
        RunOptions options;
        options.environment = {"TAVI_TEST_SPIN=" + std::to_string(d * 20000)};
        for (int r = 0; r < runsEach; ++r) {
          RunResult result = run(mode, options);
          SCOPED_TRACE(std::string(racer.kind) + " " + modeName(mode) + " spin " +
                       std::to_string(d * 20000));
          if (result.out.find("Runtime error") == std::string::npos) {
            ++ended;
            EXPECT_EQ(result.out, complete) << "every line, no report";
            EXPECT_TRUE((result.exited && result.exitStatus == 0) ||
                        (!result.exited && result.signal == SIGSEGV) ||
                        (target().windows && result.exited && result.exitStatus == 5))
                << result.describe();
            continue;
          }
          ++reported;
          EXPECT_TRUE(result.exited && result.exitStatus == 216) << result.describe();
          Report report;
          EXPECT_TRUE(endsWithReport(result.out, 216, &report));
          const std::size_t at = report.at;  // there is a "Runtime error" line
          EXPECT_EQ(result.out.substr(0, at), complete.substr(0, at)) << "whole lines first";
          EXPECT_TRUE(at == 0 || result.out.compare(at - 2, 2, "\r\n") == 0);
          EXPECT_EQ(result.out.find("Runtime error", at + 1), std::string::npos) << "one report";
        }
      }
      const std::string name = std::string(racer.kind) + "_" + modeName(mode);
      RecordProperty(name + "_reported", reported);
      RecordProperty(name + "_ended", ended);
      EXPECT_GT(reported, 0) << name << ": the sweep never faulted during the scan";
    }
  }
}

// The scan's thread killed by the engine at any moment, often inside a write
// of the scan's output, and then a fault on the engine's own thread: the
// fault is reported, whatever the killed thread held; never a hang. The
// lines before are whole, but for the one the killing cut, which the report
// follows on a line of its own. Swept over delays, many runs each.
TEST_F(HarnessTest, TheScanThreadKilledMidWriteNeverHoldsUpAFault) {
  if (!target().windows) GTEST_SKIP() << "TerminateThread is Windows'";
  std::map<std::string, std::string> verdicts = {{"000-kill", "fault went by"}};
  for (int i = 0; i < 300; ++i) {
    std::string name = "f" + std::to_string(100 + i);
    if (i % 3 == 0) {
      file(name, "TE:LONG 700\n");
      std::string verdict;
      for (int d = 0; d < 700; ++d) verdict += static_cast<char>('0' + d % 10);
      verdicts[name] = verdict;
    } else {
      file(name);
    }
  }
  file("000-kill", "TE:FAULT kill-scan-thread\n");
  // However slow the killing thread (a busy machine), the scan never ends
  // before it: a file past the killing one holds the scan thread.
  file("zzz-wait", "TE:FAULT wait-for-kill\n");
  verdicts["zzz-wait"] = "fault went by";
  const std::string complete = expectedScan(verdicts);
  // A hundred runs and more in each mode on x86-64; the VM costs seconds a
  // run.
  const int delays = target().i686 ? 3 : 34;
  const int runsEach = target().i686 ? 1 : 3;
  for (FaultMode mode : {FaultMode::kWatched, FaultMode::kInside}) {
    int cut = 0;
    for (int d = 0; d < delays; ++d) {
      RunOptions options;
      options.timeoutSeconds = 60;
      options.environment = {"TAVI_TEST_SPIN=" + std::to_string(d * 200000)};
      for (int r = 0; r < runsEach; ++r) {
        // The engine's log of this run alone: how far a run that went wrong got.
        fs::remove(logPath);
        RunResult result = run(mode, options);
        SCOPED_TRACE(std::string(modeName(mode)) + " spin " + std::to_string(d * 200000));
        ASSERT_TRUE(result.exited && result.exitStatus == 216)
            << result.describe() << "; standard output ends: "
            << result.out.substr(result.out.size() - std::min<std::size_t>(result.out.size(), 400))
            << "; engine calls made: " << engineLog().size();
        Report report;
        ASSERT_TRUE(endsWithReport(result.out, 216, &report));
        // Whole lines, then perhaps the start of the next, ended.
        const std::string before = result.out.substr(0, report.at);
        std::size_t at = 0;
        while (at < before.size()) {
          const std::size_t end = before.find("\r\n", at);
          ASSERT_NE(end, std::string::npos) << "the report starts on a line of its own";
          const std::string line = before.substr(at, end - at);
          const std::string whole = complete.substr(at, complete.find("\r\n", at) - at);
          if (line != whole) {
            EXPECT_EQ(end + 2, before.size()) << "only the last line is cut";
            EXPECT_EQ(whole.substr(0, line.size()), line) << "the cut line is the start of one";
            ++cut;
            break;
          }
          at = end + 2;
        }
      }
    }
    RecordProperty(std::string(modeName(mode)) + "_cut", cut);
  }
}

// A program started with the fault signals blocked (signal masks pass
// through exec) unblocks them: its fault is reported, not a silent death.
TEST_F(HarnessTest, FaultSignalsBlockedByTheParentAreUnblocked) {
  if (!target().launcher.empty()) GTEST_SKIP() << "signal masks of this system";
  if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "python3 starts the blocked program";
  file("faulting", "TE:FAULT segv\n");
  RunOptions options;
  std::vector<std::string> harness =
      command((binDir / fs::path(target().harness).filename()).string());
  options.argv = {"/usr/bin/python3", "-c",
                  "import os, signal, sys\n"
                  "signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGSEGV, signal.SIGBUS,\n"
                  "    signal.SIGFPE, signal.SIGILL, signal.SIGTRAP})\n"
                  "os.execv(sys.argv[1], sys.argv[1:])\n"};
  options.argv.insert(options.argv.end(), harness.begin(), harness.end());
  options.directory = scanDir.string();
  RunResult result = runProcess(options);
  const std::string banner = "Scanning using DLL Test engine 1.0\r\n";
  EXPECT_TRUE(result.exited && result.exitStatus == 216) << result.describe();
  ASSERT_EQ(result.out.substr(0, banner.size()), banner);
  EXPECT_TRUE(isReport(result.out.substr(banner.size()), 216));
}

}  // namespace
}  // namespace e2e
