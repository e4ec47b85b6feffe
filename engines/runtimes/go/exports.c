// The engine calls of the Go engine. Go's run-time expects the floating-point
// exceptions masked (the garbage collector's pacing converts a value beyond
// the range of uint64 whenever no memory limit is set: an invalid operation),
// and the harness unmasks invalid operation, division by zero and overflow:
// each call saves the caller's control words, loads the masked defaults,
// calls into Go, and restores the caller's. Threads that Go's run-time
// starts inherit the control words of the thread that starts them: those it
// made while the library loaded have the system's defaults, and those it
// makes during a call the defaults loaded here.
//
// With TAVI_GO_FPU=keep in the environment the calls leave the caller's
// control words as they are (to show what then happens).
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "_cgo_export.h"
#include "tavi_kor.h"

struct FpuControl {
  uint32_t mxcsr;
  uint16_t x87;
};

static int keepCallersControl(void) {
  const char* mode = getenv("TAVI_GO_FPU");
  return mode != NULL && strcmp(mode, "keep") == 0;
}

static void enterGo(struct FpuControl* saved) {
  if (keepCallersControl()) return;
  __asm__ volatile("stmxcsr %0" : "=m"(saved->mxcsr));
  __asm__ volatile("fnstcw %0" : "=m"(saved->x87));
  static const uint32_t kMxcsr = 0x1F80;
  static const uint16_t kX87 = 0x037F;
  __asm__ volatile("ldmxcsr %0" : : "m"(kMxcsr));
  __asm__ volatile("fldcw %0" : : "m"(kX87));
}

static void leaveGo(const struct FpuControl* saved) {
  if (keepCallersControl()) return;
  // Flags that Go's work left in the x87 status would fault at the caller's
  // next x87 instruction once its control word unmasks them.
  __asm__ volatile("fnclex");
  __asm__ volatile("fldcw %0" : : "m"(saved->x87));
  __asm__ volatile("ldmxcsr %0" : : "m"(saved->mxcsr));
}

// The address that the faulting store writes, out of the compiler's sight.
static volatile uintptr_t faultAddress = 16;

void storeToAddress16(void) { *(volatile int*)faultAddress = 1; }

TAVIKOR_API const char* TAVIKOR_CALL TAVIKOR_Version(void) {
  struct FpuControl saved;
  enterGo(&saved);
  const char* text = goVersion();
  leaveGo(&saved);
  return text;
}

TAVIKOR_API const char* TAVIKOR_CALL ScanSingleFile(const char* name, int32_t mode) {
  if (mode != 1) return "bad mode";
  struct FpuControl saved;
  enterGo(&saved);
  const char* text = goScan((char*)name);
  leaveGo(&saved);
  return text;
}
