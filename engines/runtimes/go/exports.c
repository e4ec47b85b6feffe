// The engine calls of the Go engine. Go's run-time expects the floating-point
// exceptions masked (its own code divides by zero and converts out-of-range
// values on purpose), and the harness unmasks invalid operation, division by
// zero and overflow: each call saves the caller's control words, loads the
// masked defaults, calls into Go, and restores the caller's.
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

void storeToAddress16(void) { *(volatile int*)(uintptr_t)16 = 1; }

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
