// An engine library that lacks ScanSingleFile: the harness must not start.
#include "tavi_kor.h"

extern "C" TAVIKOR_API const char* TAVIKOR_CALL TAVIKOR_Version(void) { return "half an engine"; }
