// Helpers shared by the ClamAV engine's tests: temporary folders, files made
// at test time, and running a program with a chosen working directory.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace clamav_test {

// The public 68-byte EICAR test string. The file is only ever made at test
// time, so the repository never holds a file that scanners would flag.
std::string EicarText();

// A folder under /tmp that is removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void WriteFile(const std::string& path, const std::string& bytes);
std::string ReadFile(const std::string& path);
void CopyFile(const std::string& from, const std::string& to, mode_t mode);
void CopyTree(const std::string& from, const std::string& to);
bool IsDirectory(const std::string& path);
std::vector<std::string> ListFolder(const std::string& path);

struct RunResult {
  bool timed_out = false;
  int wait_status = 0;
  std::string out;
  std::string err;
};

struct RunOptions {
  std::string working_dir;
  // Variables set (or, with an empty optional, removed) in the child.
  std::map<std::string, std::optional<std::string>> env;
  // When set, the child drops to this user and group before exec.
  std::optional<uid_t> run_as_uid;
  std::chrono::seconds timeout{60};
};

// Runs `argv` with fork and exec, capturing standard output and error. A
// child still running at the timeout is killed and reported as timed out, so
// a scan that blocks fails the test instead of hanging it.
RunResult Run(const std::vector<std::string>& argv, const RunOptions& options);

// The names a non-recursive scan of `dir` reports, in readdir order:
// everything but folders, hidden names included.
std::vector<std::string> ScanOrder(const std::string& dir);

}  // namespace clamav_test
