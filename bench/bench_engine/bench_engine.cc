// The bench engine: answers a constant version and the constant verdict "OK"
// without looking at the file. With it, whatever time a scan run takes is the
// harness's own (directory listing, name copies, output), which is what the
// benchmarks compare against the floor program.
#include <cstdint>

#include "bench_version.h"
#include "tavi_kor.h"

extern "C" TAVIKOR_API const char* TAVIKOR_CALL TAVIKOR_Version(void) {
  return BENCH_ENGINE_VERSION;
}

extern "C" TAVIKOR_API const char* TAVIKOR_CALL ScanSingleFile(const char*, int32_t) {
  return BENCH_ENGINE_VERDICT;
}
