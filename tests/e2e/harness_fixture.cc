#include "harness_fixture.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>

namespace e2e {

namespace {

std::string fromEnvironment(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  // A variable set to an empty string counts as unset.
  return value != nullptr && *value != '\0' ? value : fallback;
}

}  // namespace

const Target& target() {
  // The environment is read on the first call only; changing it later in the process has no
  // effect.
  static const Target cached = [] {
    Target t;
    std::string wineBuild = fromEnvironment("SCANHARNESS_E2E_WINE_BUILD", "");
    std::string i686Build = fromEnvironment("SCANHARNESS_E2E_I686_BUILD", "");
    t.i686 = !i686Build.empty();
    // When both variables are set, the i686 build wins.
    if (t.i686) wineBuild = i686Build;
    if (!wineBuild.empty()) {
      t.harness = wineBuild + "/bin/scanharness.exe";
      t.engine = wineBuild + "/engines/test/tavi_kor.DLL";
      t.onlyVersion = wineBuild + "/engines/only_version/tavi_kor.DLL";
      t.onlyScan = wineBuild + "/engines/only_scan/tavi_kor.DLL";
      t.launcher = t.i686 ? SCANHARNESS_E2E_I686_LAUNCHER : "/usr/lib/wine/wine64";
    } else {
      t.harness = SCANHARNESS_E2E_HARNESS;
      t.engine = SCANHARNESS_E2E_ENGINE;
      t.onlyVersion = SCANHARNESS_E2E_ONLY_VERSION;
      t.onlyScan = SCANHARNESS_E2E_ONLY_SCAN;
    }
    // Decided by the file's suffix, not by the branch above. The length check comes first because
    // size() - 4 would wrap round for a shorter path and make substr throw.
    t.windows = t.harness.size() > 4 && t.harness.substr(t.harness.size() - 4) == ".exe";
    return t;
  }();
  return cached;
}

fs::path copyHarness(const fs::path& folder) {
  const fs::path harness = target().harness;
  fs::create_directories(folder);
  fs::copy_file(harness, folder / harness.filename(), fs::copy_options::overwrite_existing);
  for (const char* companion : {"scanharness-early.dll", "scanharness-watcher.exe"}) {
    fs::path beside = harness.parent_path() / companion;
    // A companion that was not built is skipped without an error.
    if (target().windows && fs::exists(beside)) {
      fs::copy_file(beside, folder / companion, fs::copy_options::overwrite_existing);
    }
  }
  return folder / harness.filename();
}

std::string printedName(const std::string& name) {
  std::string printed;
  // The byte must be unsigned: as a signed char, 0xE9 would be negative, pass the test for control
  // characters and give a negative index into kHex. Byte 0x1B becomes "\x1B", and a backslash
  // "\x5C".
  for (unsigned char byte : name) {
    if (byte < 0x20 || byte == 0x7F || byte == '\\') {
      static const char kHex[] = "0123456789ABCDEF";
      printed += "\\x";
      printed += kHex[byte >> 4];
      printed += kHex[byte & 0xF];
    } else {
      printed += static_cast<char>(byte);
    }
  }
  return printed;
}

std::string expectedOutput(const std::string& version,
                           const std::vector<std::pair<std::string, std::string>>& lines) {
  std::string text = "Scanning using DLL " + version + "\r\n";
  for (const auto& [name, verdict] : lines)
    text.append(printedName(name)).append(":  \t").append(verdict).append("\r\n");
  return text;
}

std::string testName(const std::string& description) {
  std::string name = description;
  for (char& c : name) {
    // Descriptions that differ only in punctuation give the same name, which googletest refuses
    // within one suite. The cast keeps isalnum defined for bytes above 0x7F.
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
}

std::vector<std::string> scannedNames(const fs::path& directory) {
  std::vector<std::string> names = enumeratedNames(directory);
  if (target().windows) {
    // Wine does not list links that lead nowhere.
    std::erase_if(names, [&](const std::string& name) {
      struct stat status;
      // stat follows links, so a dangling one fails here and is dropped.
      return stat((directory / name).c_str(), &status) != 0;
    });
    // Wine's enumeration delivers names sorted without regard to ASCII case.
    auto folded = [](const std::string& name) {
      std::string key = name;
      // Folding to upper case matters for '_' (0x5F): it sorts after 'Z' (0x5A), but would come
      // before 'z' if folded to lower case.
      for (char& c : key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      return key;
    };
    std::stable_sort(names.begin(), names.end(), [&](const std::string& a, const std::string& b) {
      return folded(a) < folded(b);
    });
  }
  return names;
}

// Shared by every suite derived from this fixture; each suite's set-up assigns them anew.
fs::path HarnessTest::root;
fs::path HarnessTest::binDir;

void HarnessTest::SetUpTestSuite() {
  // A writable array, since mkdtemp replaces the X's in place.
  char templ[] = "/tmp/scanharness-e2e-XXXXXX";
  ASSERT_NE(mkdtemp(templ), nullptr);
  root = templ;
  binDir = root / "bin";
  fs::create_directories(binDir);
  const Target& t = target();
  copyHarness(binDir);
  fs::copy_file(t.engine, binDir / fs::path(t.engine).filename());
  // The libraries that the test engine opens itself, in the folder its run
  // path names.
  fs::path helpers = fs::path(t.engine).parent_path() / "helpers";
  // Without the recursive option, only the files directly in the folder are copied.
  if (fs::is_directory(helpers)) fs::copy(helpers, binDir / "helpers");
}

void HarnessTest::TearDownTestSuite() { fs::remove_all(root); }

void HarnessTest::SetUp() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(info->test_suite_name()) + "." + info->name();
  for (char& c : name) {
    // Parameterized tests have slashes in their names, which would otherwise make nested
    // directories.
    if (c == '/') c = '_';
  }
  scanDir = root / name;
  fs::create_directories(scanDir);
  // Beside the scan directory, not in it, so that the harness does not scan the log.
  logPath = root / (name + ".log");
}

void HarnessTest::TearDown() {
  // Special files and modes left behind must not stop the clean-up.
  std::error_code ignored;
  fs::permissions(scanDir, fs::perms::all, ignored);
}

void HarnessTest::file(const std::string& name, const std::string& content, int mode) {
  fs::path path = scanDir / name;
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << name;
  ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  close(fd);
  // Set after writing, so that a mode without write permission still allows the content to be
  // written, and the umask does not trim it.
  chmod(path.c_str(), static_cast<mode_t>(mode));
}

std::vector<std::string> HarnessTest::command(const std::string& harnessPath) const {
  std::vector<std::string> argv;
  if (!target().launcher.empty()) argv.push_back(target().launcher);
  argv.push_back(harnessPath);
  return argv;
}

RunResult HarnessTest::run(RunOptions base) {
  std::vector<std::string> argv =
      command((binDir / fs::path(target().harness).filename()).string());
  argv.insert(argv.end(), base.argv.begin(), base.argv.end());
  base.argv = argv;
  base.directory = scanDir.string();
  // The engine's log, unless the test gave it a place of its own.
  bool logGiven = false;
  for (const std::string& entry : base.environment)
    logGiven |= entry.rfind("TAVI_TEST_LOG=", 0) == 0;
  if (!logGiven) base.environment.push_back("TAVI_TEST_LOG=" + logPath.string());
  // The VM's own limit for the run, inside the test's.
  if (target().i686) {
    base.environment.push_back("SCANHARNESS_I686_TIMEOUT=" +
                               std::to_string(std::max(base.timeoutSeconds - 10, 10)));
  }
  std::error_code ignored;
  const auto logged = [&] { return logGiven ? 0 : fs::file_size(logPath, ignored); };
  const std::uintmax_t before = logged();
  RunResult result = runProcess(base);
  // Under Wine a program now and then never starts: it ends with status 1
  // before any code of its own has run (no output, nothing on standard
  // error, not even the early library's word where it has one to say, and
  // no call of the engine). Seen about once in four thousand runs on this
  // project's machines: the emulator's start, not the program's. Such a
  // run is made once more, and counted in the test's properties.
  const bool neverStarted = result.exited && result.exitStatus == 1 && result.out.empty() &&
                            result.err.empty() && logged() == before;
  if (target().windows && !target().i686 && neverStarted) {
    RecordProperty("runs_that_wine_never_started", ++wineRestarts);
    result = runProcess(base);
  }
  return result;
}

const char* modeName(FaultMode mode) { return mode == FaultMode::kWatched ? "watched" : "inside"; }

RunResult HarnessTest::run(FaultMode mode, RunOptions base) {
  base.refusePtrace = mode == FaultMode::kInside && !target().windows;
  // On Windows the harness traps faults inside when it finds no watcher to
  // start beside it.
  const fs::path watcher = binDir / "scanharness-watcher.exe";
  const fs::path aside = binDir / "scanharness-watcher.exe.aside";
  const bool moved = mode == FaultMode::kInside && target().windows && fs::exists(watcher);
  if (moved) fs::rename(watcher, aside);
  RunResult result = run(std::move(base));
  // Put back because later tests of the suite use the same binDir.
  if (moved) fs::rename(aside, watcher);
  return result;
}

std::vector<std::string> HarnessTest::engineLog() const {
  std::vector<std::string> lines;
  std::ifstream in(logPath);
  std::string line;
  while (std::getline(in, line)) {
    // The calls only: not the addresses, the loading or the tracer.
    bool call = line.find("-code ") == std::string::npos && line.rfind("loaded ", 0) != 0 &&
                line.rfind("tracer ", 0) != 0;
    if (call) lines.push_back(line);
  }
  return lines;
}

bool HarnessTest::codeRange(const std::string& which, std::uint64_t* low,
                            std::uint64_t* high) const {
  std::ifstream in(logPath);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(which + "-code ", 0) != 0) continue;
    // Skips the name and the six characters of "-code ", leaving two hexadecimal numbers. The
    // first matching line decides: if it does not parse, the result is false.
    std::istringstream fields(line.substr(which.size() + 6));
    fields >> std::hex >> *low >> *high;
    return static_cast<bool>(fields);
  }
  return false;
}

std::string HarnessTest::expectedScan(const std::map<std::string, std::string>& verdicts,
                                      const std::string& version) const {
  std::vector<std::pair<std::string, std::string>> lines;
  for (const std::string& name : scannedNames(scanDir)) {
    // Keys are names as they are on disk, before printedName() escapes them. A key that matches no
    // scanned file is ignored.
    auto found = verdicts.find(name);
    lines.emplace_back(name, found != verdicts.end() ? found->second : "OK");
  }
  return expectedOutput(version, lines);
}

}  // namespace e2e
