// Helpers shared by the ClamAV engine's tests: temporary folders and files
// made at test time. Running the harness and listing a folder in scan order
// come from the test-support library that the end-to-end tests use too.
#ifndef SCANHARNESS_ENGINES_CLAMAV_TESTS_CLAMAV_TEST_FILES_H
#define SCANHARNESS_ENGINES_CLAMAV_TESTS_CLAMAV_TEST_FILES_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace clamav_test {

// The public 68-byte EICAR test string. The file is only ever made at test
// time, so the repository never holds a file that scanners would flag.
std::string eicarText();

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

void writeFile(const std::string& path, const std::string& bytes);
std::string readFile(const std::string& path);
void copyFile(const std::string& from, const std::string& to, mode_t mode);
void copyTree(const std::string& from, const std::string& to);
bool isDirectory(const std::string& path);
std::vector<std::string> listFolder(const std::string& path);

}  // namespace clamav_test

#endif
