// End-to-end tests: the real scanharness runs with this engine beside it in a
// folder of its own, in a scan folder as its working directory, and its
// standard output is compared byte for byte.

#include <clamav.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "clamav_test_files.h"
#include "dir_names.h"
#include "run_process.h"

namespace clamav_test {
namespace {

const std::string kSamples = CLAMAV_TEST_SAMPLES;
// Every sample of clamav-testfiles carries the same small test program,
// plain, packed or archived; the shipped database knows its MD5.
const std::string kTestProgram = "ScanHarness.Test.ClamAV-TestProgram.UNOFFICIAL";
const std::string kEicarPattern = "ScanHarness.Test.EICAR-Pattern.UNOFFICIAL";
const std::string kEicarHash = "ScanHarness.Test.EICAR-Hash.UNOFFICIAL";

using e2e::RunResult;

// How a test wants the harness run, beyond the scan folder.
struct ScanOptions {
  // Variables set (or, with an empty optional, removed) in the child.
  std::map<std::string, std::optional<std::string>> env;
  // When set, the harness runs as this user and the group of the same number.
  std::optional<uid_t> runAsUid;
  // A harness still running then is killed, so a scan that blocks fails the
  // test instead of hanging it.
  std::chrono::seconds timeout{60};
};

std::string harnessPath() {
  // A stand-in harness can be named while the real one is not built.
  const char* fromEnv = getenv("CLAMAV_TEST_HARNESS");
  return (fromEnv != nullptr && fromEnv[0] != '\0') ? fromEnv : CLAMAV_TEST_HARNESS_DEFAULT;
}

// The version line of a set-up that loaded `signatures` from `database`.
std::string versionText(unsigned signatures, const std::string& database) {
  return "libclamav " + std::string(cl_retver()) + ", " + std::to_string(signatures) +
         (signatures == 1 ? " signature" : " signatures") + " from " + database;
}

std::string setUpFailedText(const std::string& why) {
  return "libclamav " + std::string(cl_retver()) + ", set-up failed: " + why;
}

// The output the harness must print for `dir`: the version line, then one
// line per file in readdir order with the verdict looked up by name.
std::string expectedOutput(const std::string& version, const std::string& dir,
                           const std::map<std::string, std::string>& verdicts) {
  std::string text = "Scanning using DLL " + version + "\r\n";
  for (const auto& name : e2e::enumeratedNames(dir)) {
    auto found = verdicts.find(name);
    text += name + ":  \t" + (found != verdicts.end() ? found->second : "<no verdict expected>") +
            "\r\n";
  }
  return text;
}

// Puts scanharness, this engine and its database together in a fresh folder,
// as a user would, so the harness loads this engine through RUNPATH $ORIGIN
// and the engine finds the database beside itself.
class HarnessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(harnessPath().c_str(), X_OK) != 0) {
      GTEST_SKIP() << "scanharness is not built at " << harnessPath();
    }
    copyFile(harnessPath(), install_ / "scanharness", 0755);
    copyFile(CLAMAV_TEST_ENGINE, install_ / "libtavi_kor.so", 0755);
    copyTree(CLAMAV_TEST_DB_DIR, install_ / "clamav-db");
  }

  RunResult scan(const std::string& dir, ScanOptions options = {}) {
    // The engine must not pick up a database or temporary folder from
    // the environment of whoever runs the tests.
    options.env.try_emplace("TAVIKOR_CLAMAV_DB", std::nullopt);
    options.env.try_emplace("TAVIKOR_CLAMAV_TMPDIR", std::nullopt);
    e2e::RunOptions run;
    run.argv = {install_ / "scanharness"};
    run.directory = dir;
    for (const auto& [name, value] : options.env) {
      run.removeEnvironment.push_back(name);
      if (value) run.environment.push_back(name + "=" + *value);
    }
    run.runAsUid = options.runAsUid;
    run.timeoutSeconds = static_cast<int>(options.timeout.count());
    return e2e::runProcess(run);
  }

  // The version line with the project's test database beside the engine.
  std::string testDbVersion() const { return versionText(3, install_ / "clamav-db"); }

  static void expectFinished(const RunResult& run) {
    ASSERT_FALSE(run.timedOut) << "the harness blocked; output so far:\n" << run.out;
    ASSERT_TRUE(run.exited) << "the harness died: " << run.describe();
  }

  TempDir install_;
  TempDir scan_;
};

TEST_F(HarnessTest, DetectsEverySampleOfClamavTestfiles) {
  if (!isDirectory(kSamples)) {
    GTEST_SKIP() << kSamples << " is missing (Debian package clamav-testfiles)";
  }
  std::map<std::string, std::string> verdicts;
  for (const auto& name : e2e::enumeratedNames(kSamples)) {
    verdicts[name] = kTestProgram;
  }
  ASSERT_EQ(verdicts.size(), 44u) << "clamav-testfiles changed: the expected verdicts need a look";

  RunResult run = scan(kSamples);
  expectFinished(run);
  EXPECT_EQ(run.out, expectedOutput(testDbVersion(), kSamples, verdicts));
}

// One entry of the scan folder: how to make it and the verdict it must get.
struct Entry {
  std::string name;
  std::function<void(const std::string& path)> make;
  std::string verdict;
};

void makeFifo(const std::string& path) { ASSERT_EQ(mkfifo(path.c_str(), 0644), 0); }

void makeSocket(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof address.sun_path);
  path.copy(address.sun_path, path.size());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  close(fd);  // The socket file stays after the descriptor is closed.
}

void makeLink(const std::string& target, const std::string& path) {
  ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
}

// Files that need no sample: plain and detected content, and every kind of
// name that must get a verdict without blocking the scan.
TEST_F(HarnessTest, GivesEveryKindOfFileAVerdict) {
  const std::vector<Entry> entries = {
      {"clean.txt", [](auto& p) { writeFile(p, "just some text\n"); }, "OK"},
      {".hidden", [](auto& p) { writeFile(p, "hidden but scanned\n"); }, "OK"},
      {"eicar.com", [](auto& p) { writeFile(p, eicarText()); }, kEicarPattern},
      // Trailing bytes change the MD5, so only the pattern form can match.
      {"eicar-newline.com", [](auto& p) { writeFile(p, eicarText() + "\r\n"); }, kEicarPattern},
      {"empty", [](auto& p) { writeFile(p, ""); }, "OK"},
      // Bigger files take libclamav's own path through the file descriptor.
      {"big-eicar.bin", [](auto& p) { writeFile(p, eicarText() + std::string(2 << 20, '\0')); },
       kEicarPattern},
      {"big-clean.bin", [](auto& p) { writeFile(p, std::string(2 << 20, 'a')); }, "OK"},
      {"fifo", makeFifo, "ERROR: FIFO not scanned"},
      {"socket", makeSocket, "ERROR: socket not scanned"},
      {"device", [](auto& p) { makeLink("/dev/null", p); }, "ERROR: character device not scanned"},
      {"dangling", [](auto& p) { makeLink("no-such-file", p); }, "ERROR: broken symbolic link"},
      {"link-to-eicar", [](auto& p) { makeLink("eicar.com", p); }, kEicarPattern},
      // One byte past libclamav's default file size limit (100 MiB), sparse:
      // not scanned, and answered as such instead of "OK".
      {"past-the-limit.bin",
       [](auto& p) {
         writeFile(p, "");
         ASSERT_EQ(truncate(p.c_str(), (100 << 20) + 1), 0);
       },
       "Heuristics.Limits.Exceeded.MaxFileSize"},
  };
  std::map<std::string, std::string> verdicts;
  for (const auto& entry : entries) {
    ASSERT_NO_FATAL_FAILURE(entry.make(scan_ / entry.name)) << entry.name;
    verdicts[entry.name] = entry.verdict;
  }

  ScanOptions options;
  options.timeout = std::chrono::seconds(30);
  RunResult run = scan(scan_.path(), options);
  expectFinished(run);
  EXPECT_EQ(run.out, expectedOutput(testDbVersion(), scan_.path(), verdicts));
}

// Damaged archives must give a verdict and leave the engine able to scan the
// file after them. The verdicts are what libclamav 1.4 reports for them.
TEST_F(HarnessTest, SurvivesCorruptAndTruncatedArchives) {
  auto truncated = [](const std::string& sample, double keep) {
    return [sample, keep](const std::string& path) {
      std::string bytes = readFile(kSamples + "/" + sample);
      writeFile(path,
                bytes.substr(0, static_cast<size_t>(static_cast<double>(bytes.size()) * keep)));
    };
  };
  // A zip local header that promises far more compressed data than follows.
  std::string lyingZip(
      "PK\x03\x04\x14\x00\x00\x00\x08\x00\x00\x00\x00\x00\xde\xad\xbe\xef"
      "\xff\xff\xff\x7f\xff\xff\xff\x7f\x05\x00\x00\x00x.exe",
      35);
  lyingZip += std::string(200, '\xa5');
  std::vector<Entry> entries = {
      {"lying.zip", [&](auto& p) { writeFile(p, lyingZip); }, "OK"},
      {"gzip-header-only.gz", [](auto& p) { writeFile(p, std::string("\x1f\x8b\x08\x00", 4)); },
       "OK"},
      {"after.txt", [](auto& p) { writeFile(p, eicarText()); }, kEicarPattern},
  };
  if (isDirectory(kSamples)) {
    for (const char* sample :
         {"clam.zip", "clam.7z", "clam.tar.gz", "clam.cab", "clam.exe.bz2", "clam.arj"}) {
      entries.push_back({std::string("half-") + sample, truncated(sample, 0.5), "OK"});
    }
  }
  std::map<std::string, std::string> verdicts;
  for (const auto& entry : entries) {
    ASSERT_NO_FATAL_FAILURE(entry.make(scan_ / entry.name)) << entry.name;
    verdicts[entry.name] = entry.verdict;
  }

  ScanOptions options;
  // libclamav's own complaints about the damage may go to stderr, but
  // never to the harness's standard output.
  options.env["TAVIKOR_CLAMAV_VERBOSE"] = "1";
  RunResult run = scan(scan_.path(), options);
  expectFinished(run);
  EXPECT_EQ(run.out, expectedOutput(testDbVersion(), scan_.path(), verdicts));
}

// A database named by the environment variable replaces the one beside the
// library. With the hash line alone, only the exact EICAR file matches.
TEST_F(HarnessTest, UsesTheDatabaseNamedByTheEnvironment) {
  TempDir database;
  writeFile(database / "hash-only.hdb",
            "44d88612fea8a8f36de82e1278abb02f:68:ScanHarness.Test.EICAR-Hash\n");
  writeFile(scan_ / "eicar.com", eicarText());
  writeFile(scan_ / "eicar-newline.com", eicarText() + "\n");

  ScanOptions options;
  options.env["TAVIKOR_CLAMAV_DB"] = database.path();
  RunResult run = scan(scan_.path(), options);
  expectFinished(run);
  EXPECT_EQ(run.out, expectedOutput(versionText(1, database.path()), scan_.path(),
                                    {{"eicar.com", kEicarHash}, {"eicar-newline.com", "OK"}}));
}

// A set-up failure is reported in the version line and every file gets an
// error verdict, instead of the harness crashing or stopping half-way.
TEST_F(HarnessTest, ReportsASetUpFailureAndStillRunsToTheEnd) {
  writeFile(scan_ / "a.txt", "a");
  writeFile(scan_ / "b.txt", "b");
  const std::string missing = scan_ / "no-such-folder";
  const std::string failed = setUpFailedText("");
  // Folders that other users may write to, without the sticky bit that
  // keeps them from replacing what this run makes there.
  TempDir shared;
  const std::string world = shared / "world", group = shared / "group";
  for (const auto& [folder, mode] : {std::pair{world, 0777}, std::pair{group, 0770}}) {
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(chmod(folder.c_str(), static_cast<mode_t>(mode)), 0);
  }
  const std::string unsafe = " is writable by other users and lacks the sticky bit";
  struct Case {
    std::string variable;
    std::string value;
    std::string version;
  };
  const Case cases[] = {
      {"TAVIKOR_CLAMAV_DB", missing, failed + "loading " + missing + ": " + cl_strerror(CL_ESTAT)},
      // libclamav itself would answer "clean" for every file here.
      {"TAVIKOR_CLAMAV_TMPDIR", missing,
       failed + "temporary folder " + missing + " is not a writable folder"},
      {"TAVIKOR_CLAMAV_TMPDIR", scan_ / "a.txt",
       failed + "temporary folder " + scan_ / "a.txt" + " is not a writable folder"},
      {"TAVIKOR_CLAMAV_TMPDIR", world, failed + "temporary folder " + world + unsafe},
      {"TAVIKOR_CLAMAV_TMPDIR", group, failed + "temporary folder " + group + unsafe},
      // Relative paths would be resolved in the scanned folder.
      {"TAVIKOR_CLAMAV_DB", "db", failed + "TAVIKOR_CLAMAV_DB=db is not an absolute path"},
      {"TAVIKOR_CLAMAV_TMPDIR", "tmp",
       failed + "TAVIKOR_CLAMAV_TMPDIR=tmp is not an absolute path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variable + "=" + c.value);
    ScanOptions options;
    options.env[c.variable] = c.value;
    RunResult run = scan(scan_.path(), options);
    expectFinished(run);
    EXPECT_EQ(run.out, expectedOutput(c.version, scan_.path(),
                                      {{"a.txt", "ERROR: engine not set up"},
                                       {"b.txt", "ERROR: engine not set up"}}));
  }
}

// Each run unpacks under a folder of its own, scanharness-clamav.<pid>.<start
// time>, in the temporary folder. A run killed midway leaves that folder
// behind; the next set-up removes the folders whose process is gone (or whose
// id now belongs to a process that started at another time) and leaves those
// of live runs and anything else alone. A shared folder with the sticky bit,
// such as /tmp, is accepted.
TEST_F(HarnessTest, RemovesTheFoldersOfRunsThatAreGone) {
  TempDir temporary;
  ASSERT_EQ(chmod(temporary.path().c_str(), 01777), 0);
  pid_t gone = fork();
  ASSERT_GE(gone, 0);
  if (gone == 0) _exit(0);
  ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
  // This test's own process, with its real start time and with another one.
  std::string stat = readFile("/proc/self/stat");
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  for (int number = 3; number <= 22; ++number) fields >> field;
  const std::string live = "scanharness-clamav." + std::to_string(getpid()) + "." + field;
  const std::string reused = "scanharness-clamav." + std::to_string(getpid()) + ".1";
  const std::string dead = "scanharness-clamav." + std::to_string(gone) + "." + field;
  for (const auto& name : {live, reused, dead, std::string("scanharness-clamav.other")}) {
    ASSERT_EQ(mkdir((temporary / name).c_str(), 0700), 0);
    writeFile(temporary / name + "/unpacked", "left over");
  }
  writeFile(scan_ / "clean.txt", "text");

  ScanOptions options;
  options.env["TAVIKOR_CLAMAV_TMPDIR"] = temporary.path();
  RunResult run = scan(scan_.path(), options);
  expectFinished(run);
  EXPECT_EQ(run.out, expectedOutput(testDbVersion(), scan_.path(), {{"clean.txt", "OK"}}));
  std::vector<std::string> left = listFolder(temporary.path());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{live, "scanharness-clamav.other"}));
}

// Root can open any file, so a file that the engine cannot open only exists
// for an unprivileged user: when the tests run as root, the harness is run as
// "nobody" for this case.
TEST_F(HarnessTest, ReportsAFileItCannotOpen) {
  constexpr uid_t kNobody = 65534;
  writeFile(scan_ / "locked.txt", "secret");
  writeFile(scan_ / "open.txt", "public");
  ASSERT_EQ(chmod((scan_ / "locked.txt").c_str(), 0), 0);
  ASSERT_EQ(chmod((scan_ / "open.txt").c_str(), 0644), 0);

  ScanOptions options;
  if (geteuid() == 0) {
    options.runAsUid = kNobody;
  }
  RunResult run = scan(scan_.path(), options);
  expectFinished(run);
  EXPECT_EQ(run.out,
            expectedOutput(testDbVersion(), scan_.path(),
                           {{"locked.txt", "ERROR: Permission denied"}, {"open.txt", "OK"}}));
}

// The engine unpacks archives into its temporary folder; nothing of that may
// be left behind after the scan, or a big scan would fill the tmpfs.
TEST_F(HarnessTest, LeavesNothingInItsTemporaryFolder) {
  if (!isDirectory(kSamples)) {
    GTEST_SKIP() << kSamples << " is missing (Debian package clamav-testfiles)";
  }
  std::map<std::string, std::string> verdicts;
  for (const char* sample : {"clam.zip", "clam.tar.gz", "clam.7z", "clam-upx.exe", "clam.pdf"}) {
    copyFile(kSamples + "/" + sample, scan_ / sample, 0644);
    verdicts[sample] = kTestProgram;
  }
  TempDir temporary;

  ScanOptions options;
  options.env["TAVIKOR_CLAMAV_TMPDIR"] = temporary.path();
  RunResult run = scan(scan_.path(), options);
  expectFinished(run);
  EXPECT_EQ(run.out, expectedOutput(testDbVersion(), scan_.path(), verdicts));
  EXPECT_EQ(listFolder(temporary.path()), std::vector<std::string>{});
}

// Without a variable and without a database beside the engine, the engine
// takes the system's database folder, and only while it holds signatures: an
// empty or missing folder (freshclam never ran, or ClamAV is not installed)
// stops the set-up, and the project's test database is never taken instead.
// The system folder is replaced for the harness alone, in a mount namespace
// of its own (as root, or as the root of a user namespace).
TEST_F(HarnessTest, TakesTheSystemFolderOnlyWhileItHoldsSignatures) {
  const std::string system = cl_retdbdir();
  const std::string parent = system.substr(0, system.rfind('/'));
  std::filesystem::remove_all(install_ / "clamav-db");
  writeFile(scan_ / "eicar.com", eicarText());
  writeFile(scan_ / "a.txt", "a");
  const std::map<std::string, std::string> notSetUp = {{"eicar.com", "ERROR: engine not set up"},
                                                       {"a.txt", "ERROR: engine not set up"}};
  struct Case {
    std::string what;
    std::string prepare;  // shell commands run in the namespace first
    std::string version;
    std::map<std::string, std::string> verdicts;
  };
  // The system folder's parent is a fresh tmpfs in the namespace, so the
  // folder is there or not whatever this machine has installed.
  const std::string withSystem = "mkdir \"$SYSTEM\" && ";
  const std::string notFilled = setUpFailedText(
      "no signatures in " + system + " (run freshclam, or name a database in TAVIKOR_CLAMAV_DB)");
  const Case cases[] = {
      {"signatures in the system folder",
       withSystem + "cp \"$TEST_DB\"/* \"$SYSTEM\"/",
       versionText(3, system),
       {{"eicar.com", kEicarPattern}, {"a.txt", "OK"}}},
      {"an empty system folder", withSystem + "true", notFilled, notSetUp},
      {"freshclam's state file alone", withSystem + "echo state > \"$SYSTEM\"/freshclam.dat",
       notFilled, notSetUp},
      {"no system folder", "true",
       setUpFailedText("no database: " + system +
                       " is missing (install clamav-freshclam), or name one in TAVIKOR_CLAMAV_DB"),
       notSetUp},
  };
  // unshare(1): as root a mount namespace; otherwise a user namespace too.
  if (access("/usr/bin/unshare", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/unshare (util-linux)";
  std::vector<std::string> unshare = {"/usr/bin/unshare", "--mount", "--propagation", "private"};
  if (geteuid() != 0) unshare.insert(unshare.begin() + 1, "--map-root-user");
  auto inNamespace = [&](const std::string& commands) {
    e2e::RunOptions run;
    run.argv = unshare;
    for (const std::string& word : {std::string("/bin/sh"), std::string("-c"),
                                    "mount -t tmpfs scanharness-test \"$PARENT\" && " + commands}) {
      run.argv.push_back(word);
    }
    run.directory = scan_.path();
    run.removeEnvironment = {"TAVIKOR_CLAMAV_DB", "TAVIKOR_CLAMAV_TMPDIR"};
    run.environment = {"SYSTEM=" + system, "PARENT=" + parent, "TEST_DB=" CLAMAV_TEST_DB_DIR,
                       "HARNESS=" + install_ / "scanharness"};
    return e2e::runProcess(run);
  };
  RunResult probe = inNamespace("true");
  if (!probe.exited || probe.exitStatus != 0) {
    GTEST_SKIP() << "no mount namespace here: " << probe.describe() << " " << probe.err;
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RunResult result = inNamespace(c.prepare + " && exec \"$HARNESS\"");
    expectFinished(result);
    EXPECT_EQ(result.out, expectedOutput(c.version, scan_.path(), c.verdicts)) << result.err;
  }
}

}  // namespace
}  // namespace clamav_test
