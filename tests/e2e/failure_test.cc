// Write failures and memory exhaustion on the real harness: the numbered
// report, the exit status, and nothing scanned after the failure.
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "harness_fixture.h"

namespace e2e {
namespace {

bool haveStrace() { return access("/usr/bin/strace", X_OK) == 0; }

// Runs the harness under strace, tracing its writes to standard output and
// injecting `inject` (strace's -e inject= argument) when not empty.
class TracedRun : public HarnessTest {
 protected:
  void SetUp() override {
    HarnessTest::SetUp();
    if (!haveStrace()) GTEST_SKIP() << "strace is not installed";
    if (!target().launcher.empty()) GTEST_SKIP() << "system calls are traced on native builds";
  }
  RunResult traced(const std::string& inject, RunOptions options = {}) {
    tracePath = (root / (scanDir.filename().string() + ".trace")).string();
    // Only a traced call can be tampered with: the injected one is traced too.
    std::string traceSet = "trace=write";
    std::string injected = inject.substr(0, inject.find(':'));
    if (!injected.empty() && injected != "write") traceSet += "," + injected;
    std::vector<std::string> argv = {"-f", "-qq",    "-o", tracePath,
                                     "-e", traceSet, "-e", "signal=none"};
    if (!inject.empty()) {
      argv.push_back("-e");
      argv.push_back("inject=" + inject);
    }
    std::vector<std::string> harness =
        command((binDir / fs::path(target().harness).filename()).string());
    argv.insert(argv.end(), harness.begin(), harness.end());
    argv.insert(argv.end(), options.argv.begin(), options.argv.end());
    options.argv = {"/usr/bin/strace"};
    options.argv.insert(options.argv.end(), argv.begin(), argv.end());
    options.directory = scanDir.string();
    options.environment.push_back("TAVI_TEST_LOG=" + logPath.string());
    return runProcess(options);
  }
  // The byte counts handed to each write on standard output (the harness's
  // own duplicate of descriptor 1, high up), and what each returned.
  std::vector<std::pair<long, long>> writes() const {
    std::vector<std::pair<long, long>> found;
    std::ifstream in(tracePath);
    std::string line;
    static const std::regex kWrite(R"(write\([1-9][0-9][0-9], .*, ([0-9]+)\) += (-?[0-9]+))");
    std::smatch match;
    while (std::getline(in, line)) {
      if (std::regex_search(line, match, kWrite)) {
        found.emplace_back(std::stol(match[1]), std::stol(match[2]));
      }
    }
    return found;
  }
  std::string tracePath;
};

std::vector<long> sizes(const std::vector<std::pair<long, long>>& writes) {
  std::vector<long> result;
  result.reserve(writes.size());
  for (const auto& w : writes) result.push_back(w.first);
  return result;
}

TEST_F(TracedRun, EachLineIsOneWriteOrFullBuffersThenTheRest) {
  // Banner: 19 + 15 + 2 = 36 bytes. A line is name + 4 + verdict + 2 bytes.
  struct Case {
    const char* content;
    std::vector<long> writes;
  };
  const Case cases[] = {
      {"plain", {36, 1 + 4 + 2 + 2}},
      {"TE:LONG 249\n", {36, 256}},  // exactly one full buffer at the line end
      {"TE:LONG 248\n", {36, 255}},
      {"TE:LONG 250\n", {36, 256, 1}},  // LF arrives at a full buffer
      {"TE:LONG 251\n", {36, 256, 2}},
      {"TE:LONG 600\n", {36, 256, 256, 95}},
  };
  for (const Case& c : cases) {
    fs::remove_all(scanDir);
    fs::create_directory(scanDir);
    file("x", c.content);
    RunResult result = traced("");
    EXPECT_TRUE(result.exited && result.exitStatus == 0) << result.describe();
    EXPECT_EQ(sizes(writes()), c.writes) << c.content;
  }
}

// A long name's line goes out as every other long line: full buffers once
// the engine has answered, then the rest.
TEST_F(TracedRun, ALongNameGoesOutInFullBuffersThenTheRest) {
  struct Case {
    const char* what;
    std::string name;
    std::vector<long> writes;
  };
  const Case cases[] = {
      // 254 + 4 + 2 + 2 bytes: the name and separator fill the buffer.
      {"254 bytes", std::string(254, 'n'), {36, 256, 6}},
      // 255 control bytes print as 1,020 bytes: 1,020 + 4 + 2 + 2 bytes.
      {"255 escaped bytes", std::string(255, '\x01'), {36, 256, 256, 256, 256, 4}},
  };
  for (const Case& c : cases) {
    fs::remove_all(scanDir);
    fs::create_directory(scanDir);
    file(c.name);
    RunResult result = traced("");
    EXPECT_TRUE(result.exited && result.exitStatus == 0) << c.what << ": " << result.describe();
    EXPECT_EQ(result.out, expectedScan()) << c.what;
    EXPECT_EQ(sizes(writes()), c.writes) << c.what;
  }
}

// An engine thread's fault meets the harness's own work at a moment the
// trace holds open; each time the output is the banner, then the fault's
// whole report, and the status is 216.
TEST_F(TracedRun, AnEngineThreadsFaultIsReportedWhateverItMeets) {
  struct Case {
    const char* what;
    const char* kind;
    const char* inject;
  };
  const Case cases[] = {
      // The line's write takes half a second to fail, and the engine's
      // thread faults in the middle of it (the scan answers after 0.3 s, the
      // thread faults after 0.5 s, its own delayed second write, and 0.1 s
      // more): the failed write must not silence the fault's report, which
      // has a stream of its own.
      {"a failed write not yet checked", "thread-later",
       "write:error=EIO:delay_exit=500000:when=2"},
      // The scan's own thread faults first, and the engine's thread 0.1 s
      // later, while the harness ends the process (every change of a
      // signal's handling takes 0.2 s to return here): it waits for that
      // end instead of ending the process first by the system's crash
      // handling.
      {"the end of another fault's run", "thread-after-owner", "rt_sigaction:delay_exit=200000"},
  };
  const std::string banner = "Scanning using DLL Test engine 1.0\r\n";
  for (const Case& c : cases) {
    fs::remove_all(scanDir);
    fs::create_directory(scanDir);
    file("faulting", std::string("TE:FAULT ") + c.kind + "\n");
    RunResult result = traced(c.inject);
    ASSERT_TRUE(result.exited) << c.what << ": " << result.describe();
    EXPECT_EQ(result.exitStatus, 216) << c.what;
    ASSERT_EQ(result.out.substr(0, banner.size()), banner) << c.what;
    EXPECT_TRUE(isReport(result.out.substr(banner.size()), 216)) << c.what;
  }
}

TEST_F(TracedRun, InterruptedAndBlockedWritesAreRetried) {
  file("a");
  file("b");
  const std::string expected = expectedScan();
  for (const char* inject :
       {"write:error=EINTR:when=1", "write:error=EAGAIN:when=2", "write:error=EINTR:when=1..3"}) {
    RunResult result = traced(inject);
    EXPECT_TRUE(result.exited && result.exitStatus == 0) << inject << ": " << result.describe();
    EXPECT_EQ(result.out, expected) << inject;
  }
}

TEST_F(TracedRun, AShortWriteIsContinued) {
  file("a");
  // The injected count is answered without writing, so the first five bytes
  // of the banner never arrive; the rest must follow in a second write.
  RunResult result = traced("write:retval=5:when=1");
  EXPECT_TRUE(result.exited && result.exitStatus == 0) << result.describe();
  EXPECT_EQ(result.out, expectedScan().substr(5));
  std::vector<std::pair<long, long>> w = writes();
  ASSERT_GE(w.size(), 2u);
  EXPECT_EQ(w[0], std::make_pair(36L, 5L));
  EXPECT_EQ(w[1], std::make_pair(31L, 31L));
}

// A failure at the nth write: the lines before it, the four-line report, 101,
// and no file scanned after the failing line.
struct FailureCase {
  const char* what;
  const char* inject;
  std::size_t linesBefore;  // complete lines that reach the output
};

class WriteFailure : public TracedRun, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(WriteFailure, StopsWithTheReportAnd101) {
  const FailureCase& c = GetParam();
  for (const char* name : {"a", "b", "c", "d"}) file(name);
  RunResult result = traced(c.inject);
  ASSERT_TRUE(result.exited) << result.describe();
  EXPECT_EQ(result.exitStatus, 101);

  std::string expected = expectedScan();
  std::size_t cut = 0;
  for (std::size_t i = 0; i < c.linesBefore; ++i) cut = expected.find("\r\n", cut) + 2;
  ASSERT_EQ(result.out.substr(0, cut), expected.substr(0, cut));
  Report report;
  EXPECT_TRUE(isReport(result.out.substr(cut), 101, &report));
  EXPECT_EQ(report.callers.size(), 1u);

  // The version call and one scan per line that was attempted: the failing
  // line's file was scanned, none after it.
  std::vector<std::string> log = engineLog();
  EXPECT_EQ(log.size(), c.linesBefore == 0 ? 1 : c.linesBefore + 1) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Injected, WriteFailure,
    ::testing::Values(FailureCase{"banner fails", "write:error=EIO:when=1", 0},
                      FailureCase{"third line fails", "write:error=ENOSPC:when=3", 2},
                      FailureCase{"broken pipe", "write:error=EPIPE:when=2", 1},
                      FailureCase{"nothing taken", "write:retval=0:when=2", 1}),
    [](const auto& info) { return testName(info.param.what); });

// Output that takes nothing from the first write ends the run with 101
// (not by a signal, for a reader that is gone) before any file is scanned.
TEST_F(HarnessTest, OutputThatTakesNothingEndsWith101) {
  struct Case {
    const char* what;
    Output output;
  };
  const Case cases[] = {{"a full device", Output::kDevFull},
                        {"a reader that is gone", Output::kClosedPipe}};
  file("a");
  for (const Case& c : cases) {
    fs::remove(logPath);
    RunOptions options;
    options.output = c.output;
    RunResult result = run(options);
    EXPECT_TRUE(result.exited && result.exitStatus == 101) << c.what << ": " << result.describe();
    EXPECT_EQ(engineLog(), std::vector<std::string>{"version"}) << c.what;
  }
}

TEST_F(HarnessTest, MemoryExhaustionEndsWith203) {
  if (!target().launcher.empty()) GTEST_SKIP() << "address-space limits apply to native builds";
  // Both files exhaust memory, so whichever comes first, the name of the
  // other cannot be held.
  file("first", "TE:OOM\n");
  file("second", "TE:OOM\n");
  RunOptions options;
  options.addressSpace = 512u << 20;
  RunResult result = run(options);
  ASSERT_TRUE(result.exited) << result.describe();
  EXPECT_EQ(result.exitStatus, 203);

  Report report;
  ASSERT_TRUE(endsWithReport(result.out, 203, &report));
  EXPECT_EQ(result.out.substr(0, report.at), "Scanning using DLL Test engine 1.0\r\n" +
                                                 scannedNames(scanDir).front() + ":  \tOK\r\n");
  EXPECT_FALSE(report.callers.empty());
}

// A listing that cannot start, or that fails part-way, is no success: the
// run ends with the listing's error number as run-time error, with its
// report, and that number as exit status.
struct ListingCase {
  const char* what;
  std::vector<std::string> environment;
  std::vector<std::pair<std::string, std::string>> files;  // name, content
  int code;
  bool linesScanned;  // the files' lines come before the report
  rlim_t addressSpace = 0;
  std::map<std::string, std::string> verdicts = {};  // of the scanned files, where not "OK"
};

class ListingFailure : public HarnessTest, public ::testing::WithParamInterface<ListingCase> {};

TEST_P(ListingFailure, EndsWithTheListingsErrorNumber) {
  const ListingCase& c = GetParam();
  if (!target().launcher.empty()) GTEST_SKIP() << "limits and descriptors of this system";
  for (const auto& [name, content] : c.files) file(name, content);
  // Taken before the run: the run may remove the folder.
  std::string head = "Scanning using DLL Test engine 1.0\r\n";
  if (c.linesScanned) head = expectedScan(c.verdicts);
  RunOptions options;
  options.environment = c.environment;
  options.addressSpace = c.addressSpace;
  RunResult result = run(options);
  ASSERT_TRUE(result.exited) << result.describe();
  EXPECT_EQ(result.exitStatus, c.code);
  ASSERT_EQ(result.out.substr(0, head.size()), head);
  Report report;
  EXPECT_TRUE(isReport(result.out.substr(head.size()), c.code, &report));
  EXPECT_EQ(report.callers.size(), 1u) << "the scan run's caller";
}

INSTANTIATE_TEST_SUITE_P(Listing, ListingFailure,
                         ::testing::Values(
                             // With no memory left, the directory cannot be opened for listing.
                             ListingCase{"no memory to open the directory",
                                         {"TAVI_TEST_VERSION=oom"},
                                         {{"never-scanned", ""}},
                                         8,
                                         false,
                                         512u << 20},
                             ListingCase{"no descriptor to open the directory",
                                         {"TAVI_TEST_VERSION=exhaust-fds"},
                                         {{"never-scanned", ""}},
                                         4,
                                         false},
                             // The engine closes the listing's descriptor under it: the next read
                             // of the directory fails.
                             ListingCase{"the engine closes the listing",
                                         {},
                                         {{"closer", "TE:CLOSE-FDS\n"}, {"other", ""}},
                                         6,
                                         true,
                                         0,
                                         {{"closer", "closed"}}},
                             // The current folder removed while the listing runs: the system
                             // ends the listing with "path not found", not with its end.
                             ListingCase{"the folder removed during the listing",
                                         {},
                                         {{"remover", "TE:SHELL /bin/rm -rf \"$(pwd)\"\n"}},
                                         3,
                                         true,
                                         0,
                                         {{"remover", "shell done"}}}),
                         [](const auto& info) { return testName(info.param.what); });

// Standard output closed at start stays closed to the engine: a file that
// the engine opens cannot take its place and receive the scan.
TEST_F(HarnessTest, AClosedStandardOutputIsNotTheEnginesFile) {
  if (!target().launcher.empty()) GTEST_SKIP() << "descriptors of this system";
  file("a");
  fs::path engineFile = root / (scanDir.filename().string() + ".engine-file");
  RunOptions options;
  options.output = Output::kClosed;
  options.environment = {"TAVI_TEST_VERSION=open-file:" + engineFile.string()};
  RunResult result = run(options);
  EXPECT_TRUE(result.exited && result.exitStatus == 101) << result.describe();
  EXPECT_EQ(fs::file_size(engineFile), 0u) << "the scan went into the engine's file";
  EXPECT_EQ(engineLog(), std::vector<std::string>{"version"});
}

// A file-size limit is a failed write like any other, not a death by signal:
// the output is cut at the limit and the run ends with 101 (the report finds
// no room left).
TEST_F(HarnessTest, AFileSizeLimitIsAFailedWrite) {
  if (!target().launcher.empty()) GTEST_SKIP() << "a limit of this system";
  for (int i = 0; i < 400; ++i) file("a-file-with-a-longer-name-" + std::to_string(i));
  const std::string complete = expectedScan();
  ASSERT_GT(complete.size(), 8192u);
  RunOptions options;
  options.output = Output::kFile;
  options.outputFile = (root / (scanDir.filename().string() + ".out")).string();
  options.fileSizeLimit = 8192;
  RunResult result = run(options);
  ASSERT_TRUE(result.exited) << result.describe();
  EXPECT_EQ(result.exitStatus, 101);
  EXPECT_EQ(result.out, complete.substr(0, 8192));
}

// The system ends the listing of a removed directory with "path not found"
// (3), which is no end of the listing: the run stops with 3 after the
// banner. (Removed during the listing: the table above.)
TEST_F(HarnessTest, ARemovedWorkingDirectoryEndsWithPathNotFound) {
  // Wine starts a program whose directory is gone in its Windows folder.
  if (target().windows) GTEST_SKIP() << "Wine replaces a missing working directory";
  fs::path gone = scanDir / "gone";
  fs::create_directory(gone);
  std::string inner = gone.string();
  // The child starts in the directory, which is removed under it before it
  // lists: the shell removes it, then starts the harness there.
  RunOptions options;
  std::vector<std::string> harness =
      command((binDir / fs::path(target().harness).filename()).string());
  std::string line = "cd '" + inner + "' && rmdir '" + inner + "' && exec";
  for (const std::string& part : harness) line += " '" + part + "'";
  options.argv = {"/bin/sh", "-c", line};
  RunResult result = runProcess(options);
  EXPECT_TRUE(result.exited && result.exitStatus == 3) << result.describe();
  const std::string banner = "Scanning using DLL Test engine 1.0\r\n";
  ASSERT_EQ(result.out.substr(0, banner.size()), banner);
  EXPECT_TRUE(isReport(result.out.substr(banner.size()), 3));
}

}  // namespace
}  // namespace e2e
