/*
 * Formats the verdict into one static buffer, overwritten by each call.
 */
#include "verdict.h"

#include <stdio.h>

static char verdict[300];

const char* make_verdict(const char* name, int32_t mode) {
  snprintf(verdict, sizeof verdict, "make saw %s, mode %d", name, (int)mode);
  return verdict;
}
