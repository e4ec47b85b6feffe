// Fault context safe: everything here runs while a fault is being taken or
// reported. Static storage only.
#include "fault_trap.h"

#include "run_error.h"

namespace rt {

// Static storage, so the count is 0 before any fault can be taken. The count is also the index of
// the next free entry; what entries at or above it hold has no meaning.
PendingFaults pendingFaults;

// Fault context.
bool mapFault(std::uint32_t exceptionCode, FaultMapping* mapping) {
  struct Row {
    std::uint32_t exceptionCode;
    FaultMapping mapping;
  };
  static const Row kTable[] = {
      {exception::kSingleStep, {217, false}},
      {exception::kAccessViolation, {216, false}},
      {exception::kInPageError, {217, false}},
      {exception::kIllegalInstruction, {217, false}},
      {exception::kArrayBoundsExceeded, {201, false}},
      {exception::kFloatDenormalOperand, {216, true}},
      {exception::kFloatDivideByZero, {200, true}},
      {exception::kFloatInvalidOperation, {207, true}},
      {exception::kFloatOverflow, {205, true}},
      {exception::kFloatStackCheck, {207, true}},
      {exception::kFloatUnderflow, {206, true}},
      {exception::kIntegerDivideByZero, {200, false}},
      {exception::kIntegerOverflow, {215, false}},
      {exception::kPrivilegedInstruction, {217, false}},
      {exception::kStackOverflow, {202, false}},
  };
  // Writes `*mapping` only on a match. When the answer is false the caller's struct is left as it
  // was, so faultTrap reads it only after a true answer.
  for (const Row& row : kTable) {
    if (row.exceptionCode == exceptionCode) {
      *mapping = row.mapping;
      return true;
    }
  }
  return false;
}

// Fault context.
bool faultTrap(std::uint32_t exceptionCode, std::uintptr_t faultAddress) {
  FaultMapping mapping;
  if (!mapFault(exceptionCode, &mapping)) return false;
  // Tested before the append, because the count indexes the array: with 16 entries the last valid
  // index is 15. A refused fault leaves the table unchanged.
  if (pendingFaults.count >= kMaxPendingFaults) return false;
  PendingFault& entry = pendingFaults.entries[pendingFaults.count++];
  entry.location = faultAddress;
  entry.code = mapping.code;
  entry.resetFloatingPoint = mapping.resetFloatingPoint ? 1 : 0;
  return true;
}

// Fault context.
FaultDecision decideFault(StopClaim (*claim)(), void (*gather)(void*, FaultFacts*), void* context) {
  // Starts as kPassOn with no error frame, so each early return below passes the fault on.
  FaultDecision decision;
  if (claim() == StopClaim::kNormalEnd) return decision;
  FaultFacts facts;
  gather(context, &facts);
  // faultTrap appends to the table, so it comes last in this test. Once past it, one entry waits
  // for the report step, and the action must no longer be kPassOn.
  if (facts.exceptionCode == 0 || !faultTrap(facts.exceptionCode, facts.location)) {
    return decision;
  }
  // Optimised code uses the frame register for anything (often 0); the
  // caller chain then starts nowhere, and the fault is reported all the same.
  if (facts.framePointer >= facts.stackLow && facts.framePointer < facts.stackHigh) {
    decision.errorFrame = facts.framePointer;
  }
  // With 128 reserved bytes this is 128 + 16384 = 16512.
  const std::uintptr_t needed = facts.reservedBelow + kReportStepRoom;
  // The lower bound is tested before the subtraction: the values are unsigned, and a stack pointer
  // below writableLow would wrap to a huge difference that looks like ample room.
  const bool room =
      facts.writableLow < facts.writableHigh && facts.stackPointer <= facts.writableHigh &&
      facts.stackPointer >= facts.writableLow && facts.stackPointer - facts.writableLow >= needed;
  decision.action = facts.exceptionCode != exception::kStackOverflow && room
                        ? FaultAction::kResume
                        : FaultAction::kReportHere;
  return decision;
}

// Fault context.
PendingFault takePendingFault() {
  // After the decrement the count is the index of the entry to take. On an empty table it stays 0
  // and entry 0 is returned as it stands.
  if (pendingFaults.count > 0) --pendingFaults.count;
  return pendingFaults.entries[pendingFaults.count];
}

// Fault context.
void reportPendingFault(std::uintptr_t errorFrame, std::uintptr_t stackPointer) {
  PendingFault fault = takePendingFault();
  // Done before the report, which does not return, so that the report runs with the floating-point
  // state set afresh.
  if (fault.resetFloatingPoint) resetFloatingPoint();
  runErrorOnStack(fault.code, fault.location, errorFrame, stackPointer);
}

}  // namespace rt
