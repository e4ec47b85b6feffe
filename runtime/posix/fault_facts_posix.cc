// Fault context safe: reads through readChecked and pure decoding only.
#include "fault_facts_posix.h"

#include <signal.h>

#include "stack_posix.h"

namespace rt::posix {

namespace {

// Fault context.
// Reads the instruction bytes at `address`, as many as are readable up to the
// longest x86 instruction.
std::size_t readCode(std::uintptr_t address, std::uint8_t* code) {
  constexpr std::size_t kMaxInstruction = 15;
  std::size_t length = kMaxInstruction;
  while (length > 0 && !readChecked(address, code, length)) --length;
  return length;
}

}  // namespace

// Fault context.
SignalFacts gatherSignalFacts(int signal, int code, std::uintptr_t address,
                              const x86::Registers& registers, const FpuState* fpu,
                              const StackBounds& stack) {
  constexpr int kRsp = 4;
  SignalFacts facts;
  facts.signal = signal;
  facts.code = code;
  std::uint8_t instruction[15];
  if (signal == SIGSEGV) {
    facts.inStackGuard = isStackExhaustion(address, registers.gpr[kRsp], stack);
    if (code == SI_KERNEL) {
      std::size_t length = readCode(registers.rip, instruction);
      facts.privilegedInstruction = x86::isPrivilegedInstruction(instruction, length);
    }
  } else if (signal == SIGFPE) {
    if (code == FPE_INTDIV) {
      std::size_t length = readCode(registers.rip, instruction);
      facts.divisorKnown =
          x86::decodeDivisor(instruction, length, registers, readChecked, &facts.divisor);
    }
    if (fpu != nullptr) {
      facts.denormalOperand = ((fpu->statusWord & 0x02) && !(fpu->controlWord & 0x02)) ||
                              ((fpu->mxcsr & 0x02) && !(fpu->mxcsr & 0x100));
      facts.x87StackFault =
          (fpu->statusWord & 0x01) && !(fpu->controlWord & 0x01) && (fpu->statusWord & 0x40);
    }
  }
  return facts;
}

}  // namespace rt::posix
