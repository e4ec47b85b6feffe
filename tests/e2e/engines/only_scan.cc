// An engine library that lacks TAVIKOR_Version: the harness must not start.
#include "tavi_kor.h"

extern "C" TAVIKOR_API const char* TAVIKOR_CALL ScanSingleFile(const char*, int32_t) {
  return "OK";
}
