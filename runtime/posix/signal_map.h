// Which exception code a processor-fault signal stands for on Linux x86-64.
// Pure: the facts are gathered from the signal's context by the handler.
#ifndef SCANHARNESS_RUNTIME_POSIX_SIGNAL_MAP_H
#define SCANHARNESS_RUNTIME_POSIX_SIGNAL_MAP_H

#include <cstdint>

namespace rt::posix {

struct SignalFacts {
  int signal = 0;
  int code = 0;                        // si_code
  bool inStackGuard = false;           // SIGSEGV: the address is a stack's guard area
  bool privilegedInstruction = false;  // SIGSEGV: the faulting instruction is privileged
  bool divisorKnown = false;           // SIGFPE FPE_INTDIV: the divisor was decoded
  std::uint64_t divisor = 0;
  bool denormalOperand = false;  // an unmasked denormal condition in x87 status or MXCSR
  bool x87StackFault = false;    // the x87 status shows a stack fault
};

// A thread's stack as the fault trap knows it: [low, high) is usable, and
// [guardLow, low) is the inaccessible area below it (empty where the stack
// has no guard of its own).
struct StackBounds {
  std::uintptr_t guardLow = 0;
  std::uintptr_t low = 0;
  std::uintptr_t high = 0;
};

// How far below a stack's end an access still counts as the stack's, when
// the stack pointer itself has left the stack: a frame larger than the
// guard jumps past it.
constexpr std::uintptr_t kStackReach = 0x10000;

// Whether an access to `address` that faulted, with the stack pointer at
// `stackPointer`, ran off the end of `stack`: it lies in the guard area, or
// just below the stack where the stack pointer has gone as well.
bool isStackExhaustion(std::uintptr_t address, std::uintptr_t stackPointer,
                       const StackBounds& stack);

// The exception code for a signal, or 0 when it is no processor fault at all
// (a signal sent by a process). Codes that the fault table does not take
// (breakpoints, inexact results) come back as themselves, to be passed on.
std::uint32_t exceptionFor(const SignalFacts& facts);

}  // namespace rt::posix

#endif
