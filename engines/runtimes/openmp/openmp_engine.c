// An engine that scans with OpenMP (GCC's libgomp): each file's bytes are
// summed by a parallel region of two threads, the scan's own and a worker
// that libgomp starts and keeps for the next regions.
//
// A scan answers "OK" for a file without a command (after the parallel sum).
// A file whose content starts with "TE:" holds a command on its first line:
//   TE:WORKER-FAULT     the worker thread of the region stores to address 16
//   TE:WORKER-OVERFLOW  the worker thread recurses without end
//   TE:THREADS          "<n> threads": how many threads the region ran on
#include <fcntl.h>
#include <omp.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "tavi_kor.h"

static char verdict[64];

// The address that the faulting store writes, out of the compiler's sight.
static volatile uintptr_t faultAddress = 16;

static void storeToAddress16(void) { *(volatile int*)faultAddress = 1; }

static volatile unsigned recursionSink;

// Recurses until the stack is used up: each frame keeps a buffer that the
// next call reads, so that neither the frames nor the calls can be folded.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winfinite-recursion"
static unsigned recurse(unsigned depth, const volatile unsigned char* above) {
  volatile unsigned char frame[512];
  frame[depth % sizeof frame] = (unsigned char)(above[0] + 1);
  return recurse(depth + 1, frame) + frame[1];
}
#pragma GCC diagnostic pop

enum Command { kSum, kWorkerFault, kWorkerOverflow, kThreads };

static const char* runRegion(enum Command command, const unsigned char* bytes, size_t length) {
  unsigned long sum = 0;
  int threads = 0;
#pragma omp parallel num_threads(2) reduction(+ : sum)
  {
    const int me = omp_get_thread_num();
#pragma omp single
    threads = omp_get_num_threads();
    if (me != 0 && command == kWorkerFault) storeToAddress16();
    if (me != 0 && command == kWorkerOverflow) recursionSink = recurse(0, bytes);
#pragma omp for
    for (size_t i = 0; i < length; ++i) sum += bytes[i];
  }
  if (command == kThreads) {
    snprintf(verdict, sizeof verdict, "%d threads", threads);
    return verdict;
  }
  if (command != kSum) return "fault went by";
  return sum != 0 || length == 0 ? "OK" : "OK (zero bytes)";
}

TAVIKOR_API const char* TAVIKOR_CALL TAVIKOR_Version(void) { return "OpenMP engine 1.0"; }

TAVIKOR_API const char* TAVIKOR_CALL ScanSingleFile(const char* name, int32_t mode) {
  if (mode != 1) return "bad mode";
  int fd = open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return "unreadable";
  static unsigned char content[4096];
  ssize_t n = read(fd, content, sizeof content - 1);
  close(fd);
  size_t length = n > 0 ? (size_t)n : 0;
  content[length] = '\0';
  enum Command command = kSum;
  if (strncmp((const char*)content, "TE:WORKER-FAULT\n", 16) == 0) command = kWorkerFault;
  if (strncmp((const char*)content, "TE:WORKER-OVERFLOW\n", 19) == 0) command = kWorkerOverflow;
  if (strncmp((const char*)content, "TE:THREADS\n", 11) == 0) command = kThreads;
  return runRegion(command, content, length);
}
