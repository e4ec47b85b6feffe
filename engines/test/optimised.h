/* Faults in optimised code without frame pointers (optimised.c). */
#ifndef SCANHARNESS_ENGINES_TEST_OPTIMISED_H
#define SCANHARNESS_ENGINES_TEST_OPTIMISED_H

#ifdef __cplusplus
extern "C" {
#endif

/* Reads a line from a null stream: the C library faults inside fgets. */
int testengineReadNullStream(void);

/* Starts a worker thread that reads through its null argument, and waits
   for it. */
void testengineThreadReadsNull(void);

#ifdef __cplusplus
}
#endif

#endif
