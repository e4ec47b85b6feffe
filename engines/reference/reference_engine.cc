// The reference engine: a small, real engine that serves as the harness's
// default. It reads each regular file, detects the standard anti-malware test
// file (EICAR), and never blocks: special files are judged by their type
// without being opened.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(_WIN32)
#include <io.h>
#endif

#include <cerrno>
#include <cstring>

#include "tavi_kor.h"

namespace {

constexpr char kVersion[] = "Reference engine 1.0";
constexpr char kClean[] = "OK";
constexpr char kDetected[] = "EICAR-Test-File";
constexpr char kSpecial[] = "OK (not a regular file)";

// The test file is the 68-byte string, optionally followed by white space, in
// at most 128 bytes. It is kept in two halves here so that this source and the
// built library are not themselves taken for the test file.
constexpr char kHeadHalf[] = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$";
constexpr char kTailHalf[] = "EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
constexpr std::size_t kHeadLength = sizeof kHeadHalf - 1;
constexpr std::size_t kTailLength = sizeof kTailHalf - 1;
constexpr std::size_t kTestFileMax = 128;

// Read-only, in binary mode, and never blocking or taking a terminal.
#if defined(_WIN32)
constexpr int kOpenFlags = O_RDONLY | O_BINARY;
#else
constexpr int kOpenFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
#endif

char errorVerdict[128];

bool isTestFile(const char* bytes, std::size_t length) {
  if (length < kHeadLength + kTailLength || length > kTestFileMax) return false;
  if (std::memcmp(bytes, kHeadHalf, kHeadLength) != 0) return false;
  if (std::memcmp(bytes + kHeadLength, kTailHalf, kTailLength) != 0) return false;
  for (std::size_t i = kHeadLength + kTailLength; i < length; ++i) {
    char c = bytes[i];
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != 0x1A) return false;
  }
  return true;
}

const char* failure(const char* what, int error) {
  std::size_t n = 0;
  for (const char* p = what; *p != '\0' && n < sizeof errorVerdict - 1; ++p) errorVerdict[n++] = *p;
  for (const char* p = std::strerror(error); *p != '\0' && n < sizeof errorVerdict - 1; ++p) {
    errorVerdict[n++] = *p;
  }
  errorVerdict[n] = '\0';
  return errorVerdict;
}

}  // namespace

extern "C" TAVIKOR_API const char* TAVIKOR_CALL TAVIKOR_Version(void) { return kVersion; }

extern "C" TAVIKOR_API const char* TAVIKOR_CALL ScanSingleFile(const char* name, int32_t) {
  struct stat status;
  if (stat(name, &status) != 0) return failure("Error: ", errno);
  if (!S_ISREG(status.st_mode)) return kSpecial;
  if (status.st_size < static_cast<off_t>(kHeadLength + kTailLength) ||
      status.st_size > static_cast<off_t>(kTestFileMax)) {
    return kClean;
  }
  // O_NONBLOCK: the file may have been replaced by a FIFO since the stat.
  int fd = open(name, kOpenFlags);
  if (fd < 0) return failure("Error: ", errno);
  char bytes[kTestFileMax + 1];
  std::size_t length = 0;
  while (length < sizeof bytes) {
    auto n = read(fd, bytes + length, static_cast<unsigned>(sizeof bytes - length));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    length += static_cast<std::size_t>(n);
  }
  close(fd);
  return isTestFile(bytes, length) ? kDetected : kClean;
}
