// An example scanning engine in C++, built against the engine kit.
//
// It answers as the C example does ("Example.Marker" for a regular file that
// begins with "EXAMPLE-MARKER", "OK" for others), and shows what the
// contract in tavi_kor.h asks of C++: no exception leaves a call, and the
// returned text stays valid until the next call (it lives in a static
// string).
#include <sys/stat.h>

#include <exception>
#include <fstream>
#include <string>

#include "tavi_kor.h"

namespace {

const std::string kMarker = "EXAMPLE-MARKER";
std::string verdict;  // the text returned by the last scan

std::string judge(const char* name) {
  struct stat status;
  if (stat(name, &status) != 0) return "cannot stat";
  // FIFOs, sockets and devices are judged by their type, never opened.
  if (!S_ISREG(status.st_mode)) return "not a regular file";
  std::ifstream file(name, std::ios::binary);
  if (!file) return "cannot open";
  std::string head(kMarker.size(), '\0');
  file.read(head.data(), static_cast<std::streamsize>(head.size()));
  return file.gcount() == static_cast<std::streamsize>(head.size()) && head == kMarker
             ? "Example.Marker"
             : "OK";
}

}  // namespace

extern "C" TAVIKOR_API const char* TAVIKOR_CALL TAVIKOR_Version(void) {
  return "Example C++ engine 1.0";
}

extern "C" TAVIKOR_API const char* TAVIKOR_CALL ScanSingleFile(const char* name, int32_t) {
  // Nothing may escape to the harness: whatever goes wrong becomes the
  // verdict.
  try {
    verdict = judge(name);
  } catch (const std::exception& error) {
    verdict = std::string("ERROR: ") + error.what();
  } catch (...) {
    verdict = "ERROR: unknown";
  }
  return verdict.c_str();
}
