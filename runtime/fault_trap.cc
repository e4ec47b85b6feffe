// Fault context safe: everything here runs while a fault is being taken or
// reported. Static storage only.
#include "fault_trap.h"

#include "run_error.h"

namespace rt {

PendingFaults pendingFaults;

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
  for (const Row& row : kTable) {
    if (row.exceptionCode == exceptionCode) {
      *mapping = row.mapping;
      return true;
    }
  }
  return false;
}

bool faultTrap(std::uint32_t exceptionCode, std::uintptr_t faultAddress) {
  FaultMapping mapping;
  if (!mapFault(exceptionCode, &mapping)) return false;
  if (pendingFaults.count >= kMaxPendingFaults) return false;
  PendingFault& entry = pendingFaults.entries[pendingFaults.count++];
  entry.location = faultAddress;
  entry.code = mapping.code;
  entry.resetFloatingPoint = mapping.resetFloatingPoint ? 1 : 0;
  return true;
}

PendingFault takePendingFault() {
  if (pendingFaults.count > 0) --pendingFaults.count;
  return pendingFaults.entries[pendingFaults.count];
}

void reportPendingFault(std::uintptr_t errorFrame, std::uintptr_t stackPointer) {
  PendingFault fault = takePendingFault();
  if (fault.resetFloatingPoint) resetFloatingPoint();
  runErrorOnStack(fault.code, fault.location, errorFrame, stackPointer);
}

}  // namespace rt
