// Fault context safe: a pure function.
#include "signal_map.h"

#include <signal.h>

#include "../fault_trap.h"

namespace rt::posix {

// An address inside the guard settles the matter alone; below the guard, or with no guard, the
// stack pointer has to agree. With low at 0x10000000 and the stack pointer at 0x0FFF8000, an
// access at 0x0FFE8000 counts, since adding the reach gives exactly the stack pointer, and one at
// 0x0FFE7FFF does not.
bool isStackExhaustion(std::uintptr_t address, std::uintptr_t stackPointer,
                       const StackBounds& stack) {
  // An all-zero record means no stack is known, so nothing can have run off it.
  if (stack.high == 0 || address >= stack.low) return false;
  if (address >= stack.guardLow) return true;
  return stackPointer < stack.low + kStackReach && address + kStackReach >= stackPointer;
}

std::uint32_t exceptionFor(const SignalFacts& facts) {
  // Codes of zero or below mark signals sent by a process, such as SI_USER and SI_QUEUE; this must
  // come before the switch, or a sent SIGSEGV would pass as an access violation.
  if (facts.code <= 0) return 0;
  switch (facts.signal) {
    case SIGSEGV:
      if (facts.inStackGuard) return exception::kStackOverflow;
      if (facts.code == SI_KERNEL && facts.privilegedInstruction) {
        return exception::kPrivilegedInstruction;
      }
      return exception::kAccessViolation;
    case SIGBUS:
      return exception::kInPageError;
    case SIGILL:
      return exception::kIllegalInstruction;
    case SIGTRAP:
      // An int3 arrives with SI_KERNEL rather than TRAP_BRKPT, so everything but a trace trap
      // counts as a breakpoint.
      return facts.code == TRAP_TRACE ? exception::kSingleStep : exception::kBreakpoint;
    case SIGFPE:
      switch (facts.code) {
        case FPE_INTDIV:
          // The kernel reports a quotient overflow (INT_MIN / -1) like a
          // division by zero; only the divisor tells them apart.
          return facts.divisorKnown && facts.divisor != 0 ? exception::kIntegerOverflow
                                                          : exception::kIntegerDivideByZero;
        case FPE_INTOVF:
          return exception::kIntegerOverflow;
        case FPE_FLTDIV:
          return exception::kFloatDivideByZero;
        case FPE_FLTOVF:
          return exception::kFloatOverflow;
        case FPE_FLTUND:
          // The kernel reports a denormal operand as an underflow.
          return facts.denormalOperand ? exception::kFloatDenormalOperand
                                       : exception::kFloatUnderflow;
        case FPE_FLTINV:
          return facts.x87StackFault ? exception::kFloatStackCheck
                                     : exception::kFloatInvalidOperation;
        case FPE_FLTSUB:
          return exception::kArrayBoundsExceeded;
        case FPE_FLTRES:
          return exception::kFloatInexactResult;
        default:
          return facts.denormalOperand ? exception::kFloatDenormalOperand : 0;
      }
    default:
      return 0;
  }
}

}  // namespace rt::posix
