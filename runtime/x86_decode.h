// Just enough x86-64 instruction decoding for the fault trap: the divisor of
// a faulting div or idiv, and whether an instruction is a privileged one.
// Portable: registers and memory come in through the caller.
#ifndef SCANHARNESS_RUNTIME_X86_DECODE_H
#define SCANHARNESS_RUNTIME_X86_DECODE_H

#include <cstddef>
#include <cstdint>

namespace rt::x86 {

// General registers in encoding order: rax, rcx, rdx, rbx, rsp, rbp, rsi,
// rdi, r8 ... r15.
struct Registers {
  std::uint64_t gpr[16];
  std::uint64_t rip;
};

// Reads `count` bytes at `address` without faulting; false when it cannot.
using ReadBytesFn = bool (*)(std::uintptr_t address, void* bytes, std::size_t count);

// Decodes the instruction at `code` (64-bit mode). When it is div or idiv,
// stores its divisor (the operand, zero-extended from its size) and returns
// true; returns false for any other instruction or an operand that cannot be
// read (a segment-relative one, say).
bool decodeDivisor(const std::uint8_t* code, std::size_t length, const Registers& registers,
                   ReadBytesFn readBytes, std::uint64_t* divisor);

// Whether the instruction at `code` is one that user mode may not execute
// (hlt, cli, sti, in, out, ins, outs, and the system-register instructions).
bool isPrivilegedInstruction(const std::uint8_t* code, std::size_t length);

}  // namespace rt::x86

#endif
