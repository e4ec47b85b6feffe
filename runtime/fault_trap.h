// The fault trap's portable core: which processor faults become which
// run-time errors, and the table of faults taken but not yet reported.
//
// Platform layers turn what the system delivers (an exception record, a
// signal) into one of the exception codes below and call faultTrap; when it
// takes the fault they resume the faulting thread at the report step.
#ifndef SCANHARNESS_RUNTIME_FAULT_TRAP_H
#define SCANHARNESS_RUNTIME_FAULT_TRAP_H

#include <cstddef>
#include <cstdint>

#include "fatal_stop.h"

namespace rt {

// The Windows exception codes, the common language of every platform layer.
namespace exception {
constexpr std::uint32_t kBreakpoint = 0x80000003;
constexpr std::uint32_t kSingleStep = 0x80000004;
constexpr std::uint32_t kAccessViolation = 0xC0000005;
constexpr std::uint32_t kInPageError = 0xC0000006;
constexpr std::uint32_t kIllegalInstruction = 0xC000001D;
constexpr std::uint32_t kArrayBoundsExceeded = 0xC000008C;
constexpr std::uint32_t kFloatDenormalOperand = 0xC000008D;
constexpr std::uint32_t kFloatDivideByZero = 0xC000008E;
constexpr std::uint32_t kFloatInexactResult = 0xC000008F;
constexpr std::uint32_t kFloatInvalidOperation = 0xC0000090;
constexpr std::uint32_t kFloatOverflow = 0xC0000091;
constexpr std::uint32_t kFloatStackCheck = 0xC0000092;
constexpr std::uint32_t kFloatUnderflow = 0xC0000093;
constexpr std::uint32_t kIntegerDivideByZero = 0xC0000094;
constexpr std::uint32_t kIntegerOverflow = 0xC0000095;
constexpr std::uint32_t kPrivilegedInstruction = 0xC0000096;
constexpr std::uint32_t kStackOverflow = 0xC00000FD;
}  // namespace exception

struct FaultMapping {
  std::uint8_t code;  // the run-time error
  bool resetFloatingPoint;
};

// The run-time error for an exception code; false for codes that are passed
// on to the system (breakpoints, inexact results, anything unknown).
bool mapFault(std::uint32_t exceptionCode, FaultMapping* mapping);

struct PendingFault {
  std::uintptr_t location;  // the faulting instruction
  std::uint8_t code;        // the run-time error
  std::uint8_t resetFloatingPoint;
};

constexpr std::size_t kMaxPendingFaults = 16;

struct PendingFaults {
  PendingFault entries[kMaxPendingFaults];
  std::size_t count;
};

// Faults taken and not yet reported. Plain process-wide data: the first
// report ends the process.
extern PendingFaults pendingFaults;

// Fault context. Decides on one fault: maps the code, and takes the fault
// (appending it to pendingFaults) unless the code is passed on or the table
// is full. Returns whether it was taken. What the frame register holds plays
// no part: code without frame pointers uses it for anything, and its fault
// is reported all the same, with the caller chain that can be found.
bool faultTrap(std::uint32_t exceptionCode, std::uintptr_t faultAddress);

// What a platform layer reads from the context of a fault, for decideFault.
struct FaultFacts {
  std::uint32_t exceptionCode = 0;  // 0: no processor fault at all
  std::uintptr_t location = 0;      // the faulting instruction
  std::uintptr_t framePointer = 0;  // the frame register
  std::uintptr_t stackPointer = 0;
  // The faulting thread's stack, [stackLow, stackHigh); empty when unknown.
  std::uintptr_t stackLow = 0;
  std::uintptr_t stackHigh = 0;
  // The mapped, writable memory that holds the stack pointer,
  // [writableLow, writableHigh); empty when there is none.
  std::uintptr_t writableLow = 0;
  std::uintptr_t writableHigh = 0;
  // What below the stack pointer may still be in use (a red zone).
  std::uintptr_t reservedBelow = 0;
};

enum class FaultAction {
  kPassOn,      // the system's own handling: no report
  kReportHere,  // report now, from the stack the trap runs on
  kResume,      // resume the faulting thread at the report step
};

struct FaultDecision {
  FaultAction action = FaultAction::kPassOn;
  // Where the report's caller chain starts: the frame register where it
  // holds a frame of the faulting thread's stack, otherwise 0.
  std::uintptr_t errorFrame = 0;
};

// What the report step needs below the stack pointer to run there.
constexpr std::uintptr_t kReportStepRoom = 16384;

// Fault context. The decision that every platform makes after a fault:
// claims the process's end (`claim`, claimFatalStop outside tests), or
// passes the fault on when the run is ending normally on another thread;
// then reads the fault's facts (`gather`, only once the end is claimed: it
// may use the trap's static storage), takes the fault into pendingFaults or
// passes it on, and says where the report runs. The report step resumes on
// the faulting stack only where the memory there is mapped and writable with
// room for it; a stack overflow, and a stack pointer anywhere else
// (unmapped, read-only, a guard, not even an address), is reported from the
// trap's own stack.
FaultDecision decideFault(StopClaim (*claim)(), void (*gather)(void* context, FaultFacts* facts),
                          void* context);

// Fault context. The report step's first move: the most recent pending fault,
// removed from the table (the count never goes below 0).
PendingFault takePendingFault();

// Fault context. Resets the floating-point unit and loads the control word
// 0x1332 (64-bit precision, rounding to nearest, invalid operation, division
// by zero and overflow unmasked); on x86-64 MXCSR gets the same meaning.
void resetFloatingPoint();

// Fault context. The report step: reports the most recent pending fault,
// with its caller chain starting at `errorFrame`, and ends the process.
[[noreturn]] void reportPendingFault(std::uintptr_t errorFrame, std::uintptr_t stackPointer);

}  // namespace rt

#endif
