// Tests of the engine through its two exports, without the harness: what a
// caller other than scanharness could do that the harness never does.
//
// The engine sets itself up once per process, so each case runs in a forked
// child that starts from a library that was never called.

#include <fenv.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "clamav_test_files.h"
#include "run_process.h"
#include "tavi_kor.h"

namespace clamav_test {
namespace {

// Runs `body` in a forked child (the shared runner's, with a time limit
// below the test's own) and returns what it returned as the exit status,
// 100 + the signal for a child killed by one, or 99 for one that outlived
// its time; gtest assertions in the parent then report the outcome, and
// what the child wrote is shown when it did not end with 0.
int inChild(const std::function<int()>& body) {
  e2e::RunOptions options;
  options.timeoutSeconds = 30;
  e2e::RunResult run = e2e::runInChild([&] { _exit(body()); }, options);
  int result = run.timedOut ? 99 : run.exited ? run.exitStatus : 100 + run.signal;
  if (result != 0) {
    fprintf(stderr, "child: %s\n%s%s", run.describe().c_str(), run.out.c_str(), run.err.c_str());
  }
  return result;
}

std::string Text(const char* text) { return text != nullptr ? text : "<null>"; }

// The harness asks for the version first, but the engine must also set
// itself up when a scan is the first call.
TEST(ClamavEngine, SetsUpOnAFirstCallThatIsAScan) {
  TempDir scan;
  writeFile(scan / "eicar.com", eicarText());
  int result = inChild([&] {
    unsetenv("TAVIKOR_CLAMAV_DB");
    if (chdir(scan.path().c_str()) != 0) return 2;
    if (Text(ScanSingleFile("eicar.com", 1)) != "ScanHarness.Test.EICAR-Pattern.UNOFFICIAL")
      return 3;
    if (Text(TAVIKOR_Version()).find(", 3 signatures") == std::string::npos) return 4;
    return 0;
  });
  EXPECT_EQ(result, 0);
}

// A missing name is a caller's mistake, yet it must get an error text: a
// null return would leave the harness nothing to print.
TEST(ClamavEngine, AnswersAMissingNameWithAnErrorText) {
  int result = inChild([] {
    if (Text(ScanSingleFile(nullptr, 1)) != "ERROR: no file name") return 2;
    if (Text(ScanSingleFile("", 1)) != "ERROR: no file name") return 3;
    return 0;
  });
  EXPECT_EQ(result, 0);
}

// libclamav reports a temporary folder that vanished during the run only as
// an error message and answers "clean"; the verdict must be an error, never
// an OK that hides an unscanned file.
TEST(ClamavEngine, TurnsAnErrorBehindACleanAnswerIntoAnError) {
  TempDir scan;
  TempDir temporary;
  writeFile(scan / "a.txt", "some text");
  const std::string vanished = temporary / "gone";
  ASSERT_EQ(mkdir(vanished.c_str(), 0700), 0);
  int result = inChild([&] {
    setenv("TAVIKOR_CLAMAV_TMPDIR", vanished.c_str(), 1);
    if (chdir(scan.path().c_str()) != 0) return 2;
    if (Text(ScanSingleFile("a.txt", 1)) != "OK") return 3;
    // The folder and the run's own folder in it, which the engine made.
    std::filesystem::remove_all(vanished);
    std::string verdict = Text(ScanSingleFile("a.txt", 1));
    if (verdict.rfind("ERROR: Can't create temporary directory for scan: " + vanished + "/", 0) !=
        0) {
      fprintf(stderr, "verdict: %s\n", verdict.c_str());
      return 4;
    }
    return 0;
  });
  EXPECT_EQ(result, 0);
}

// The harness unmasks invalid operation, division by zero and overflow, so
// that they fault, while libxml2 under libclamav makes NaN on purpose. The engine must survive that
// and hand the caller's setting back.
TEST(ClamavEngine, SurvivesAHostWithFloatingPointExceptionsUnmasked) {
  TempDir scan;
  writeFile(scan / "eicar.com", eicarText());
  int result = inChild([&] {
    if (chdir(scan.path().c_str()) != 0) return 2;
    const int unmasked = FE_INVALID | FE_DIVBYZERO | FE_OVERFLOW;
    feenableexcept(unmasked);
    if (Text(TAVIKOR_Version()).rfind("libclamav ", 0) != 0) return 3;
    if (fegetexcept() != unmasked) return 4;
    if (Text(ScanSingleFile("eicar.com", 1)) != "ScanHarness.Test.EICAR-Pattern.UNOFFICIAL")
      return 5;
    if (fegetexcept() != unmasked) return 6;
    return 0;
  });
  EXPECT_EQ(result, 0) << "above 100: killed by signal " << result - 100;
}

}  // namespace
}  // namespace clamav_test
