/* The smallest engine: a fixed version and the file's name in the verdict,
 * so that a run shows which engine answered and that the name arrived. */
#include <stdio.h>

#include "tavi_kor.h"

static char verdict[300];

const char* TAVIKOR_CALL TAVIKOR_Version(void) { return "Kit engine 1.0"; }

const char* TAVIKOR_CALL ScanSingleFile(const char* name, int32_t mode) {
  snprintf(verdict, sizeof verdict, "kit saw %s, mode %d", name, (int)mode);
  return verdict;
}

/* Not one of the two engine calls: it must stay out of the export table. */
int kit_engine_helper(void) { return 1; }
