// The facts that tell one processor fault from another, read from a faulting
// thread's registers and code: the same for the fault trap inside the
// process and for the watcher outside it, each reading memory through
// readChecked (stack_posix.h).
#ifndef SCANHARNESS_RUNTIME_POSIX_FAULT_FACTS_POSIX_H
#define SCANHARNESS_RUNTIME_POSIX_FAULT_FACTS_POSIX_H

#include <cstdint>

#include "../x86_decode.h"
#include "signal_map.h"

namespace rt::posix {

// The floating-point state that tells a denormal operand and an x87 stack
// fault apart.
struct FpuState {
  unsigned controlWord = 0;
  unsigned statusWord = 0;
  unsigned mxcsr = 0;
};

// Fault context safe. The facts of `signal` with `code`, at the faulting
// access `address`, for a thread with `registers` (whose rsp lies on
// `stack`) and, where known, `fpu`.
SignalFacts gatherSignalFacts(int signal, int code, std::uintptr_t address,
                              const x86::Registers& registers, const FpuState* fpu,
                              const StackBounds& stack);

}  // namespace rt::posix

#endif
