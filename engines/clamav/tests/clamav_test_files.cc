/*
 * Makes the folders and files that the tests scan. Paths come from a TempDir, joined with a name,
 * and go to the free functions; its destructor then deletes what they left there. A folder that
 * can't be made or a file that can't be opened throws, which stops a test during its setup.
 */
#include "clamav_test_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace clamav_test {

std::string eicarText() {
  return R"(X5O!P%@AP[4\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*)";
}

TempDir::TempDir() {
  char pattern[] = "/tmp/clamav-engine-test.XXXXXX";
  // mkdtemp replaces the six X's in place, so the pattern has to be a writable array.
  if (mkdtemp(pattern) == nullptr) {
    throw std::runtime_error(std::string("mkdtemp: ") + strerror(errno));
  }
  path_ = pattern;
  // Some tests run the harness as an unprivileged user, who must be able to
  // reach the files inside.
  chmod(path_.c_str(), 0755);
}

TempDir::~TempDir() {
  // With an error_code a failed removal doesn't throw, which in a destructor would end the
  // process.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) {
    throw std::runtime_error("cannot write " + path);
  }
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw std::runtime_error("cannot read " + path);
  }
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

void copyFile(const std::string& from, const std::string& to, mode_t mode) {
  writeFile(to, readFile(from));
  // Set after the write, so that the umask doesn't trim the mode and a read-only mode doesn't
  // block the write.
  chmod(to.c_str(), mode);
}

void copyTree(const std::string& from, const std::string& to) {
  std::filesystem::copy(from, to, std::filesystem::copy_options::recursive);
}

bool isDirectory(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::vector<std::string> listFolder(const std::string& path) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(path)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

}  // namespace clamav_test
