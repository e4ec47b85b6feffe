// What callers of the harness rely on, with the watcher outside the scan:
// the harness is the process they started (signals sent to it or to its
// group reach the scan), nothing of the harness outlives the scan or the
// other way round, the engine loads once, what the engine handles stays
// its own, and what it starts is its own.
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "harness_fixture.h"

namespace e2e {
namespace {

// Whether process `pid` has ended (gone, or a zombie nobody reaped yet).
bool ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return true;
  std::size_t close = text.rfind(')');
  return close == std::string::npos || text.compare(close + 2, 1, "Z") == 0;
}

// Waits up to two seconds for `pid` to end.
bool endsSoon(pid_t pid) {
  for (int i = 0; i < 200 && !ended(pid); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return ended(pid);
}

class WatchedHarness : public HarnessTest {
 protected:
  void SetUp() override {
    HarnessTest::SetUp();
    if (target().windows) GTEST_SKIP() << "the Linux watcher";
  }

  // The number after `prefix` in the engine's log, 0 until it is there.
  long logged(const std::string& prefix) const {
    std::ifstream in(logPath);
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind(prefix, 0) == 0) return std::stol(line.substr(prefix.size()));
    }
    return 0;
  }

  // Runs the harness, which logs its process and its watcher's, and once
  // the engine scans `hanging` (which never answers), calls `act` with the
  // two. The run's time limit ends it otherwise.
  RunResult runThenAct(RunOptions options, const std::function<void(pid_t, pid_t)>& act) {
    file("hanging", "TE:HANG\n");
    options.environment.push_back("TAVI_TEST_VERSION=tracer");
    options.timeoutSeconds = 20;
    RunResult result;
    std::thread running([&] { result = run(options); });
    for (int i = 0; i < 2000; ++i) {
      std::ifstream in(logPath);
      std::stringstream text;
      text << in.rdbuf();
      if (text.str().find("scan hanging") != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    harness = static_cast<pid_t>(logged("loaded "));
    watcher = static_cast<pid_t>(logged("tracer "));
    if (harness > 0 && watcher > 0) act(harness, watcher);
    running.join();
    return result;
  }

  pid_t harness = 0;
  pid_t watcher = 0;
};

// Signals that callers send end the scan as they would end any program:
// the harness is the process they started, its process group holds the
// scan, and no signal is taken for a crash. The watcher ends with it.
TEST_F(WatchedHarness, SignalsFromCallersEndTheScanAndTheWatcherWithIt) {
  struct Case {
    const char* what;
    int signal;
    bool toGroup;  // to the process group (as a terminal's Ctrl-C is)
    bool toWatcher;
    int diesBy;
  };
  const Case cases[] = {
      {"a caller's time limit", SIGTERM, false, false, SIGTERM},
      {"Ctrl-C to the process group", SIGINT, true, false, SIGINT},
      {"a hang-up", SIGHUP, false, false, SIGHUP},
      {"SIGKILL of the process group", SIGKILL, true, false, SIGKILL},
      // The watcher cannot outlive the scan, nor the scan the watcher.
      {"SIGKILL of the watcher", SIGKILL, false, true, SIGKILL},
      {"SIGTERM to the watcher, which is the scan's business only", SIGTERM, false, true, 0},
  };
  for (const Case& c : cases) {
    fs::remove_all(scanDir);
    fs::create_directory(scanDir);
    fs::remove(logPath);
    RunOptions options;
    // A terminal gives the harness a session and process group of its own.
    options.output = Output::kTerminal;
    RunResult result = runThenAct(options, [&](pid_t scan, pid_t watching) {
      if (c.toWatcher) {
        kill(watching, c.signal);
        if (c.diesBy == 0) {
          // Still there, still watching: the scan goes on until it is ended.
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          EXPECT_FALSE(ended(watching)) << c.what;
          kill(scan, SIGKILL);
        }
      } else {
        kill(c.toGroup ? -scan : scan, c.signal);
      }
    });
    ASSERT_GT(harness, 0) << c.what << ": the engine never scanned; " << result.describe();
    EXPECT_FALSE(result.exited) << c.what << ": " << result.describe();
    EXPECT_EQ(result.signal, c.diesBy == 0 ? SIGKILL : c.diesBy) << c.what;
    EXPECT_EQ(result.err.find("Crash:"), std::string::npos) << c.what << ": no crash record";
    EXPECT_TRUE(endsSoon(watcher)) << c.what << ": the watcher outlived the scan";
  }
}

// At a shell with job control, as a user runs it: Ctrl-Z stops the scan (the
// shell sees its job stopped), fg lets it go on, Ctrl-C ends it, and the
// shell sees the status of a program ended by SIGINT.
TEST_F(WatchedHarness, JobControlAtAShellWorksAsForAnyProgram) {
  if (access("/bin/bash", X_OK) != 0) GTEST_SKIP() << "bash is not installed";
  file("hanging", "TE:HANG\n");
  int terminal = -1;
  pid_t shell = forkpty(&terminal, nullptr, nullptr, nullptr);
  ASSERT_GE(shell, 0);
  if (shell == 0) {
    // Descriptors 0, 1 and 2 only, and an environment of its own.
    close_range(3, ~0u, 0);
    char path[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
    char prompt[] = "PS1=$ ";
    char* environment[] = {path, prompt, nullptr};
    execle("/bin/bash", "bash", "--norc", "--noprofile", "-i", static_cast<char*>(nullptr),
           environment);
    _exit(127);
  }
  std::string screen;
  // Types `keys`, then reads what the terminal shows for `seconds`.
  auto type = [&](const std::string& keys, double seconds) {
    if (!keys.empty()) {
      ssize_t written = write(terminal, keys.data(), keys.size());
      EXPECT_EQ(written, static_cast<ssize_t>(keys.size()));
    }
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    char buffer[4096];
    while (std::chrono::steady_clock::now() < end) {
      pollfd ready = {terminal, POLLIN, 0};
      if (poll(&ready, 1, 20) <= 0) continue;
      ssize_t n = read(terminal, buffer, sizeof buffer);
      if (n <= 0) break;
      screen.append(buffer, static_cast<std::size_t>(n));
    }
  };
  const std::string harness = (binDir / fs::path(target().harness).filename()).string();
  type("cd '" + scanDir.string() + "' && TAVI_TEST_LOG='" + logPath.string() +
           "' TAVI_TEST_VERSION=tracer '" + harness + "'\n",
       1.5);
  type("\x1a", 1.0);
  EXPECT_NE(screen.find("Stopped"), std::string::npos) << screen;
  type("fg\n", 1.0);
  type("\x03", 1.0);
  type("echo status=$?\n", 1.0);
  EXPECT_NE(screen.find("status=130"), std::string::npos) << screen;
  type("exit\n", 0.5);
  close(terminal);
  kill(shell, SIGKILL);
  waitpid(shell, nullptr, 0);
  EXPECT_GT(logged("tracer "), 0) << "the scan was watched";
  EXPECT_TRUE(endsSoon(static_cast<pid_t>(logged("tracer ")))) << "the watcher ended with it";
}

// A signal that would leave a core behind, sent from outside (a hung run
// being ended), leaves a crash record of where every thread was.
TEST_F(WatchedHarness, ASignalThatDumpsCoreLeavesARecordOfEveryThread) {
  RunResult result = runThenAct({}, [](pid_t scan, pid_t) { kill(scan, SIGQUIT); });
  EXPECT_FALSE(result.exited) << result.describe();
  EXPECT_EQ(result.signal, SIGQUIT);
  StandardError err;
  ASSERT_TRUE(parseStandardError(result.err, &err));
  ASSERT_TRUE(err.record.present) << "no crash record";
  EXPECT_EQ(err.record.end, "signal 3 (SIGQUIT)");
  EXPECT_EQ(err.record.file, "hanging");
  EXPECT_NE(err.record.cause.find("sent by process"), std::string::npos) << err.record.cause;
  EXPECT_FALSE(err.record.threads[0].frames.empty());
}

// The engine's library loads once, in the scan: the watcher, a copy of the
// harness made before the engine's initialisers ran, never runs them. It
// traces the scan, and nothing it starts.
TEST_F(WatchedHarness, TheEngineLoadsOnceAndItsChildrenAreItsOwn) {
  file("child", "TE:CALM child-untraced\n");
  file("forked", "TE:FAULT forked-helper\n");
  RunOptions options;
  options.environment = {"TAVI_TEST_VERSION=tracer"};
  RunResult result = run(options);
  EXPECT_TRUE(result.exited && result.exitStatus == 0) << result.describe();
  EXPECT_EQ(result.out, expectedScan({{"child", "calm child-untraced"},
                                      {"forked", "child died by signal 11"}}));
  std::ifstream in(logPath);
  std::string line;
  int loads = 0;
  long tracer = 0;
  while (std::getline(in, line)) {
    if (line.rfind("loaded ", 0) == 0) ++loads;
    if (line.rfind("tracer ", 0) == 0) tracer = std::stol(line.substr(7));
  }
  EXPECT_EQ(loads, 1);
  EXPECT_NE(tracer, 0) << "the scan is traced";
}

// What the engine handles itself is the engine's: a thousand faults that
// its handler steps over, and a probe whose handler it installed as its
// library loaded, before the harness ran any code. Trapped inside the
// process, the probe's handler is the harness's by the time it runs, and
// its fault is reported.
TEST_F(WatchedHarness, FaultsTheEngineHandlesAreItsOwn) {
  file("handled", "TE:CALM handled-faults\n");
  file("probe", "TE:CALM probe\n");
  RunOptions options;
  options.environment = {"TAVI_TEST_PROBE=1"};
  RunResult result = run(FaultMode::kWatched, options);
  EXPECT_TRUE(result.exited && result.exitStatus == 0) << result.describe();
  EXPECT_EQ(result.out,
            expectedScan({{"handled", "calm handled-faults"}, {"probe", "calm probe"}}));
  EXPECT_EQ(result.err, "");

  result = run(FaultMode::kInside, options);
  EXPECT_TRUE(result.exited && result.exitStatus == 216) << result.describe();
}

// A write to a closed pipe or past a size limit is a failed write (101),
// even where the engine has set SIGPIPE and SIGXFSZ back to the default
// action, which would end the process. Trapped inside the process, the
// process then dies by the signal.
TEST_F(WatchedHarness, FailedWritesStayFailedWritesWhateverTheEngineSet) {
  struct Case {
    const char* what;
    Output output;
    rlim_t fileSizeLimit;
    int signalInside;
  };
  const Case cases[] = {
      {"a closed pipe", Output::kClosedPipe, 0, SIGPIPE},
      {"a file-size limit", Output::kFile, 40, SIGXFSZ},
  };
  file("a");
  file("b");
  for (const Case& c : cases) {
    for (FaultMode mode : {FaultMode::kWatched, FaultMode::kInside}) {
      RunOptions options;
      // The engine's own log must not meet the size limit first.
      options.environment = {"TAVI_TEST_VERSION=default-output-signals", "TAVI_TEST_LOG=/dev/null"};
      options.output = c.output;
      options.outputFile = (root / (scanDir.filename().string() + ".out")).string();
      options.fileSizeLimit = c.fileSizeLimit;
      RunResult result = run(mode, options);
      if (mode == FaultMode::kWatched) {
        EXPECT_TRUE(result.exited && result.exitStatus == 101)
            << c.what << ": " << result.describe();
      } else {
        EXPECT_TRUE(!result.exited && result.signal == c.signalInside)
            << c.what << " inside: " << result.describe();
      }
    }
  }
}

// Traced already (by strace, a debugger), the harness cannot be watched:
// it says so, naming the tracer, and traps faults inside the process.
TEST_F(WatchedHarness, TracedAlreadyItTrapsFaultsInsideAndSaysSo) {
  if (access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
  file("faulting", "TE:FAULT segv\n");
  RunOptions options;
  options.argv = {"/usr/bin/strace", "-o", "/dev/null",
                  (binDir / fs::path(target().harness).filename()).string()};
  options.directory = scanDir.string();
  RunResult result = runProcess(options);
  EXPECT_TRUE(result.exited && result.exitStatus == 216) << result.describe();
  EXPECT_TRUE(endsWithReport(result.out, 216));
  StandardError err;
  ASSERT_TRUE(parseStandardError(result.err, &err));
  EXPECT_NE(err.notice.find("it is traced already, by process "), std::string::npos) << err.notice;
  EXPECT_FALSE(err.record.present);
}

}  // namespace
}  // namespace e2e
