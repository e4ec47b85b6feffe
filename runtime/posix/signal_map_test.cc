/*
 * Checks exceptionFor and isStackExhaustion against tables of hand-built inputs. No signal is
 * raised and no stack is overrun: both functions depend only on their arguments, so each row is an
 * independent call and the order of rows does not matter. Each table is walked by a loop at the
 * end of its test, which prints the row's description when the result differs.
 */
#include "signal_map.h"

#include <gtest/gtest.h>
#include <signal.h>

#include "fault_trap.h"

namespace rt::posix {
namespace {

TEST(SignalMap, FollowsTheFaultTable) {
  struct Case {
    const char* what;
    SignalFacts facts;
    std::uint32_t exceptionCode;
  };
  // Every fact not named here keeps its default of false or zero, so a plain row also checks the
  // result when no extra evidence was gathered.
  auto facts = [](int signal, int code) {
    SignalFacts f;
    f.signal = signal;
    f.code = code;
    return f;
  };
  // Works on its own copy of the facts and returns it, which lets a row set one more flag within
  // the table's initializer.
  auto with = [](SignalFacts f, auto change) {
    change(f);
    return f;
  };
  const Case cases[] = {
      {"null write", facts(SIGSEGV, SEGV_MAPERR), exception::kAccessViolation},
      {"protection", facts(SIGSEGV, SEGV_ACCERR), exception::kAccessViolation},
      {"general protection", facts(SIGSEGV, SI_KERNEL), exception::kAccessViolation},
      {"stack guard",
       with(facts(SIGSEGV, SEGV_ACCERR), [](SignalFacts& f) { f.inStackGuard = true; }),
       exception::kStackOverflow},
      {"privileged",
       with(facts(SIGSEGV, SI_KERNEL), [](SignalFacts& f) { f.privilegedInstruction = true; }),
       exception::kPrivilegedInstruction},
      {"bus", facts(SIGBUS, BUS_ADRERR), exception::kInPageError},
      {"illegal", facts(SIGILL, ILL_ILLOPN), exception::kIllegalInstruction},
      {"single step", facts(SIGTRAP, TRAP_TRACE), exception::kSingleStep},
      {"int3", facts(SIGTRAP, SI_KERNEL), exception::kBreakpoint},
      {"breakpoint", facts(SIGTRAP, TRAP_BRKPT), exception::kBreakpoint},
      {"division, divisor unknown", facts(SIGFPE, FPE_INTDIV), exception::kIntegerDivideByZero},
      {"division by zero",
       with(facts(SIGFPE, FPE_INTDIV), [](SignalFacts& f) { f.divisorKnown = true; }),
       exception::kIntegerDivideByZero},
      {"quotient overflow",
       with(facts(SIGFPE, FPE_INTDIV),
            [](SignalFacts& f) {
              // Both fields are needed: a divisor counts only once it is marked as known. The
              // division by zero row above sets just the flag and relies on the default divisor of
              // 0.
              f.divisorKnown = true;
              // All bits set is -1 as a signed 64-bit value, the divisor that overflows the
              // quotient of the smallest integer; exceptionFor tests only that it is not zero.
              f.divisor = ~0ull;
            }),
       exception::kIntegerOverflow},
      {"integer overflow", facts(SIGFPE, FPE_INTOVF), exception::kIntegerOverflow},
      {"float division", facts(SIGFPE, FPE_FLTDIV), exception::kFloatDivideByZero},
      {"float overflow", facts(SIGFPE, FPE_FLTOVF), exception::kFloatOverflow},
      {"float underflow", facts(SIGFPE, FPE_FLTUND), exception::kFloatUnderflow},
      {"denormal",
       with(facts(SIGFPE, FPE_FLTUND), [](SignalFacts& f) { f.denormalOperand = true; }),
       exception::kFloatDenormalOperand},
      {"invalid", facts(SIGFPE, FPE_FLTINV), exception::kFloatInvalidOperation},
      {"x87 stack", with(facts(SIGFPE, FPE_FLTINV), [](SignalFacts& f) { f.x87StackFault = true; }),
       exception::kFloatStackCheck},
      {"subscript", facts(SIGFPE, FPE_FLTSUB), exception::kArrayBoundsExceeded},
      {"inexact", facts(SIGFPE, FPE_FLTRES), exception::kFloatInexactResult},
      {"unknown float code", facts(SIGFPE, 99), 0},
      {"sent segv", facts(SIGSEGV, SI_USER), 0},
      {"queued segv", facts(SIGSEGV, SI_QUEUE), 0},
      {"sent from the kernel tkill", facts(SIGFPE, SI_TKILL), 0},
      {"another signal", facts(SIGUSR1, 1), 0},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, so one run shows every failing row.
  for (const Case& c : cases) EXPECT_EQ(exceptionFor(c.facts), c.exceptionCode) << c.what;
}

TEST(SignalMap, TellsStackExhaustionFromOtherBadAddresses) {
  // A stack of 1 MiB at 0x10000000 with a 64 KiB guard below it.
  const StackBounds stack = {0x0FFF0000, 0x10000000, 0x10100000};
  // With guardLow equal to low the guard range is empty, so these rows can be decided only by the
  // stack pointer check.
  const StackBounds unguarded = {0x10000000, 0x10000000, 0x10100000};
  struct Case {
    const char* what;
    std::uintptr_t address;
    std::uintptr_t stackPointer;
    // A reference, so the bounds must outlive the table. The two named stacks do, and the
    // temporary in the last row is kept alive as long as the array by its brace initialization.
    const StackBounds& stack;
    bool exhausted;
  };
  // The large frame lies below guardLow, yet counts: its stack pointer 0x0FF00000 is under low
  // plus the reach, 0x10010000, and the access is at the stack pointer itself. The wild pointer
  // has the same address but fails, because 0x10080000 is well inside the stack.
  const Case cases[] = {
      {"a push into the guard", 0x0FFFFFF8, 0x10000000, stack, true},
      {"the guard's lowest byte", 0x0FFF0000, 0x10000000, stack, true},
      {"a large frame past the guard", 0x0FF00000, 0x0FF00000, stack, true},
      {"the inherited stack's end", 0x0FFFFFF8, 0x10000000, unguarded, true},
      {"a frame past an unguarded end", 0x0FFE0000, 0x0FFE0008, unguarded, true},
      // The reach's edges: an access at most kStackReach below the stack
      // pointer, with the stack pointer less than kStackReach past the end.
      {"exactly the reach below the stack pointer", 0x0FFE8000, 0x0FFF8000, unguarded, true},
      {"a byte beyond the reach", 0x0FFE7FFF, 0x0FFF8000, unguarded, false},
      {"the stack pointer a byte short of the reach", 0x0FFFFFFF, 0x1000FFFF, unguarded, true},
      {"the stack pointer the reach above the end", 0x0FFFFFFF, 0x10010000, unguarded, false},
      {"a wild pointer below a healthy stack", 0x0FF00000, 0x10080000, stack, false},
      {"far below the stack pointer", 0x08000000, 0x0FF00000, stack, false},
      {"inside the stack", 0x10000010, 0x10000000, stack, false},
      {"null", 0, 0x10080000, stack, false},
      {"no stack known", 0x0FFFFFF8, 0x10000000, StackBounds{}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isStackExhaustion(c.address, c.stackPointer, c.stack), c.exhausted) << c.what;
  }
}

}  // namespace
}  // namespace rt::posix
