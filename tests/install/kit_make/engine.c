/* A C engine in two files: the calls here, the verdict in verdict.c. */
#include "tavi_kor.h"
#include "verdict.h"

const char* TAVIKOR_CALL TAVIKOR_Version(void) { return "Make engine 1.0"; }

const char* TAVIKOR_CALL ScanSingleFile(const char* name, int32_t mode) {
  return make_verdict(name, mode);
}
