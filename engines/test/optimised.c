/* Faults in code built the way engines are usually built: optimised, without
   frame pointers. The frame register then holds whatever the code put there,
   often 0, and the harness must report the fault all the same. */
#include <stddef.h>
#include <stdio.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <pthread.h>
#endif

#include "optimised.h"

FILE* volatile testengineNoStream = NULL;
int* volatile testengineNoNumber = NULL;
volatile int testengineSink;

int testengineReadNullStream(void) {
  char line[16];
  return fgets(line, sizeof line, testengineNoStream) != NULL;
}

#if defined(_WIN32)

static DWORD WINAPI readArgument(void* argument) {
  testengineSink = *(volatile int*)argument;
  return 0;
}

void testengineThreadReadsNull(void) {
  HANDLE thread = CreateThread(NULL, 0, readArgument, (void*)testengineNoNumber, 0, NULL);
  if (thread != NULL) WaitForSingleObject(thread, INFINITE);
}

#else

static void* readArgument(void* argument) {
  testengineSink = *(volatile int*)argument;
  return NULL;
}

void testengineThreadReadsNull(void) {
  pthread_t thread;
  if (pthread_create(&thread, NULL, readArgument, (void*)testengineNoNumber) == 0) {
    pthread_join(thread, NULL);
  }
}

#endif
