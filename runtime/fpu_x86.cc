// Fault context safe: a handful of instructions.
#include "fault_trap.h"

namespace rt {

// Fault context.
void resetFloatingPoint() {
#if defined(__i386__) || defined(__x86_64__)
  static const std::uint16_t kControlWord = 0x1332;
  asm volatile("fninit\n\tfldcw %0" : : "m"(kControlWord));
#if defined(__x86_64__) || defined(__SSE2__)
  // Compiled floating point runs in SSE here, which the x87 control word
  // does not govern: the same conditions are unmasked in MXCSR (denormal,
  // underflow and precision stay masked; rounding to nearest).
  static const std::uint32_t kMxcsr = 0x1900;
  asm volatile("ldmxcsr %0" : : "m"(kMxcsr));
#endif
#endif
}

}  // namespace rt
