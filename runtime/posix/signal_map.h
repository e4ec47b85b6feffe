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

// The exception code for a signal, or 0 when it is no processor fault at all
// (a signal sent by a process). Codes that the fault table does not take
// (breakpoints, inexact results) come back as themselves, to be passed on.
std::uint32_t exceptionFor(const SignalFacts& facts);

}  // namespace rt::posix

#endif
