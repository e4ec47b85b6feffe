// The end-to-end fixture: the real harness with the test engine beside it,
// run in a fresh scan directory per test.
//
// The target is the build of this platform by default. With
// SCANHARNESS_E2E_WINE_BUILD naming the folder of a Windows x86-64 build, it
// is that build, run under Wine; with SCANHARNESS_E2E_I686_BUILD naming the
// folder of a Windows i686 build, that build, run in the VM of
// tools/i686-vm.sh through its launcher.
#ifndef SCANHARNESS_TESTS_E2E_HARNESS_FIXTURE_H
#define SCANHARNESS_TESTS_E2E_HARNESS_FIXTURE_H

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "dir_names.h"
#include "report_text.h"
#include "run_process.h"

namespace e2e {

namespace fs = std::filesystem;

struct Target {
  std::string harness;      // path of the built harness
  std::string engine;       // path of the built test engine
  std::string launcher;     // empty: run directly
  std::string onlyVersion;  // an engine without ScanSingleFile
  std::string onlyScan;     // an engine without TAVIKOR_Version
  bool windows = false;     // a Windows build (CR LF names, .exe and .DLL)
  bool i686 = false;        // the Windows i686 build, in the emulated VM
};

const Target& target();

// Copies the target's harness into `folder`, with the programs it needs
// beside it (on Windows, the early library and the watcher), and returns
// the copy's path.
fs::path copyHarness(const fs::path& folder);

// How the harness prints a file's name: bytes 0x01-0x1F, 0x7F and the
// backslash as "\x" and two upper-case hex digits, every other byte as it is.
std::string printedName(const std::string& name);

// The bytes the harness prints for a scan: the banner, then one line for each
// (name, verdict), in the given order.
std::string expectedOutput(const std::string& version,
                           const std::vector<std::pair<std::string, std::string>>& lines);

// The entries of `directory` that are not directories (links followed), in
// the order the target's system enumerates them.
std::vector<std::string> scannedNames(const fs::path& directory);

// A test name made from a case's description: every character that a test
// name may not hold becomes '_'.
std::string testName(const std::string& description);

// How the harness takes faults in a run: watched from outside the process
// (where it can be traced), or trapped inside it (where tracing is refused:
// here by a seccomp policy that answers ptrace with EPERM, as a container's
// may). Linux only; elsewhere every run is kWatched as far as the tests go.
enum class FaultMode { kWatched, kInside };

// "watched" or "inside", for test names.
const char* modeName(FaultMode mode);

class HarnessTest : public ::testing::Test {
 public:
  // Writes a file into the scan directory.
  void file(const std::string& name, const std::string& content = "", int mode = 0644);

 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;
  void TearDown() override;

  // Runs the harness in the scan directory. `extra` options are taken from
  // `base`, whose argv and directory are filled in here.
  RunResult run(RunOptions base = {});

  // run() in `mode`.
  RunResult run(FaultMode mode, RunOptions base = {});

  // The argv that starts the harness installed at `harnessPath`.
  std::vector<std::string> command(const std::string& harnessPath) const;

  // The engine's log of calls, one entry per line (without what it logs of
  // its loading and its addresses).
  std::vector<std::string> engineLog() const;

  // The code addresses of "engine" or "program", as the test engine logged
  // them at its version call.
  bool codeRange(const std::string& which, std::uint64_t* low, std::uint64_t* high) const;

  // The verdicts for every scanned name, "OK" unless listed.
  std::string expectedScan(const std::map<std::string, std::string>& verdicts = {},
                           const std::string& version = "Test engine 1.0") const;

  static fs::path root;
  static fs::path binDir;
  fs::path scanDir;
  fs::path logPath;
  int wineRestarts = 0;  // runs that Wine never started (run())
};

}  // namespace e2e

#endif
