// The harness end to end: exact output bytes and exit statuses of real runs.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <regex>

#include "harness_fixture.h"

namespace e2e {
namespace {

using Verdicts = std::map<std::string, std::string>;

struct ScanCase {
  const char* what;
  std::function<void(HarnessTest&, const fs::path&)> setUp;
  Verdicts verdicts;  // names whose verdict is not "OK"
  std::vector<std::string> environment = {};
  std::string version = "Test engine 1.0";
  // Wine turns names and environment bytes that are not valid UTF-8, and
  // control characters in names, into other characters.
  bool linuxOnly = false;
};

class ScanOutput : public HarnessTest, public ::testing::WithParamInterface<ScanCase> {};

TEST_P(ScanOutput, IsExactToTheByte) {
  const ScanCase& c = GetParam();
  if (c.linuxOnly && target().windows) GTEST_SKIP() << "bytes that Wine changes";
  c.setUp(*this, scanDir);
  RunOptions options;
  options.environment = c.environment;
  RunResult result = run(options);
  EXPECT_TRUE(result.exited && result.exitStatus == 0) << result.describe();
  EXPECT_EQ(result.out, expectedScan(c.verdicts, c.version));
  EXPECT_EQ(result.err, "");
}

void nothing(HarnessTest&, const fs::path&) {}

std::string longText(std::size_t length) {
  std::string text;
  for (std::size_t i = 0; i < length; ++i) text.push_back(static_cast<char>('0' + i % 10));
  return text;
}

void make(HarnessTest& test, const std::string& name, const std::string& content = "",
          int mode = 0644) {
  test.file(name, content, mode);
}

const ScanCase kScanCases[] = {
    {"empty directory", nothing, {}},
    {"only subdirectories",
     [](HarnessTest&, const fs::path& dir) {
       fs::create_directories(dir / "sub" / "inner");
       fs::create_directory(dir / ".hidden-sub");
     },
     {}},
    {"null version", nothing, {}, {"TAVI_TEST_VERSION=null"}, ""},
    // The engine's texts are printed as names are: neither a version nor a
    // verdict can end its line early or forge another.
    {"version printed as names are",
     [](HarnessTest& t, const fs::path&) { make(t, "f"); },
     {},
     {"TAVI_TEST_VERSION=text:v\t2.0 \xff\x01\r\nforged:  \tOK\\"},
     "v\\x092.0 \xff\\x01\\x0D\\x0Aforged:  \\x09OK\\x5C",
     true},
    {"verdicts: null, long, exact",
     [](HarnessTest& t, const fs::path&) {
       make(t, "null", "TE:NULL\n");
       make(t, "empty-verdict", "TE:SAY \n");
       make(t, "long", "TE:LONG 300\n");
       make(t, "very-long", "TE:LONG 5000\n");
       make(t, "bytes", "TE:SAY \t\xff\x7f\r odd\n");
       make(t, "backslash", "TE:SAY C:\\x41\\\n");
       make(t, "forging", "TE:REST\nTrojan.X\r\nforged.txt:  \tOK");
       make(t, "escapes-past-the-buffer", "TE:REST\n" + longText(250) + "\n\n" + longText(70));
     },
     {{"null", ""},
      {"empty-verdict", ""},
      {"long", longText(300)},
      {"very-long", longText(5000)},
      {"bytes", "\\x09\xff\\x7F\\x0D odd"},
      {"backslash", "C:\\x5Cx41\\x5C"},
      {"forging", "Trojan.X\\x0D\\x0Aforged.txt:  \\x09OK"},
      {"escapes-past-the-buffer", longText(250) + "\\x0A\\x0A" + longText(70)}}},
    {"file kinds",
     [](HarnessTest& t, const fs::path& dir) {
       make(t, "plain");
       make(t, ".hidden");
       make(t, "readonly", "", 0444);
       make(t, "no-access", "", 0);
       fs::create_directory(dir / "subdir");
       mkfifo((dir / "fifo").c_str(), 0644);
       fs::create_symlink("plain", dir / "link-to-file");
       fs::create_symlink("subdir", dir / "link-to-dir");
       fs::create_symlink("nowhere", dir / "dangling");
     },
     {{"fifo", "special"}, {"dangling", "special"}}},
    {"odd names",
     [](HarnessTest& t, const fs::path&) {
       make(t, "with spaces .txt");
       make(t, "new\nline");
       make(t, "carriage\rreturn");
       make(t, "latin1-\xe9\xff");
       make(t, "-starts-with-dash");
       make(t, "*.*");
       make(t, std::string(255, 'n'));
       make(t, std::string(254, 'm') + "\xc3");
     },
     {},
     {},
     "Test engine 1.0",
     true},
    // Names are hostile input: none can forge a line. Each prints as one
    // line with one separator, and the engine still opens it by its own
    // bytes (it answers from the file's content).
    {"names that could forge lines",
     [](HarnessTest& t, const fs::path&) {
       make(t, "evil\r\nclean.txt:  \tOK", "TE:SAY EICAR-Test-File\n");
       make(t, "tab\there");
       make(t, "sep:  \tinside");
       make(t, "back\\slash\\x41");
       make(t, "del\x7f");
       std::string controls;
       for (int i = 0; i < 255; ++i) controls.push_back(static_cast<char>(1 + i % 31));
       make(t, controls);
     },
     {{"evil\r\nclean.txt:  \tOK", "EICAR-Test-File"}},
     {},
     "Test engine 1.0",
     true},
};

INSTANTIATE_TEST_SUITE_P(Cases, ScanOutput, ::testing::ValuesIn(kScanCases),
                         [](const auto& info) { return testName(info.param.what); });

TEST_F(HarnessTest, ScansASocketWithoutBlocking) {
  int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  std::string path = (scanDir / "sock").string();
  ASSERT_LT(path.size(), sizeof address.sun_path);
  std::strcpy(address.sun_path, path.c_str());
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  RunResult result = run();
  close(sock);
  EXPECT_EQ(result.out, expectedScan({{"sock", "special"}})) << result.describe();
}

TEST_F(HarnessTest, ScansItselfAndItsEngineWhenTheyLieInTheDirectory) {
  const Target& t = target();
  fs::path harness = copyHarness(scanDir);
  fs::copy_file(t.engine, scanDir / fs::path(t.engine).filename());
  RunOptions options;
  options.argv = command(harness.string());
  options.directory = scanDir.string();
  RunResult result = runProcess(options);
  EXPECT_TRUE(result.exited && result.exitStatus == 0) << result.describe();
  EXPECT_EQ(result.out, expectedScan());
  EXPECT_NE(result.out.find(fs::path(t.engine).filename().string() + ":  \tOK\r\n"),
            std::string::npos);
}

TEST_F(HarnessTest, IgnoresItsArguments) {
  file("a");
  file("b");
  RunOptions options;
  options.argv = {"--help", "-x", "/", "*"};
  RunResult result = run(options);
  EXPECT_TRUE(result.exited && result.exitStatus == 0) << result.describe();
  EXPECT_EQ(result.out, expectedScan());
}

TEST_F(HarnessTest, OutputToAFileIsTheSameAsToAPipe) {
  file("one");
  file("two", "TE:LONG 700\n");
  RunResult piped = run();
  RunOptions toFile;
  toFile.output = Output::kFile;
  toFile.outputFile = (root / "out.txt").string();
  RunResult filed = run(toFile);
  EXPECT_EQ(filed.out, piped.out);
  EXPECT_EQ(filed.out, expectedScan({{"two", longText(700)}}));
}

TEST_F(HarnessTest, PassesEachNameAndModeOneToTheEngine) {
  file("first");
  file("second");
  RunResult result = run();
  ASSERT_TRUE(result.exited && result.exitStatus == 0) << result.describe();
  std::vector<std::string> expected = {"version"};
  for (const std::string& name : scannedNames(scanDir)) expected.push_back("scan " + name);
  EXPECT_EQ(engineLog(), expected);
  // The test engine answers "bad mode" to anything but 1.
  EXPECT_EQ(result.out.find("bad mode"), std::string::npos);
}

TEST_F(HarnessTest, StreamsManyEntriesOverSeveralDirectoryReads) {
  // Many entries take several directory reads; each must come out once. In
  // the i686 VM each scan costs tens of milliseconds (the engine opens the
  // file over 9p, under TCG): there the case has 1,000 entries and more
  // time. No log of the engine's calls, whose writes would cross to the
  // host too: nothing here reads it.
  const int count = target().i686 ? 1000 : 20000;
  for (int i = 0; i < count; ++i) {
    std::ofstream(scanDir / ("file-" + std::to_string(i)));
  }
  RunOptions options;
  options.environment = {"TAVI_TEST_LOG="};
  options.output = Output::kFile;
  options.outputFile = (root / "many.txt").string();
  // Under Wine on a busy machine a write takes milliseconds.
  options.timeoutSeconds = target().i686 ? 300 : 240;
  RunResult result = run(options);
  EXPECT_TRUE(result.exited && result.exitStatus == 0) << result.describe();
  EXPECT_TRUE(result.out == expectedScan()) << "output differs";
}

}  // namespace
}  // namespace e2e
