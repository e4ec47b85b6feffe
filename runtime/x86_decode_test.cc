#include "x86_decode.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace rt::x86 {
namespace {

// Memory for operands: a small buffer at a made-up address.
constexpr std::uintptr_t kMemory = 0x10000;
std::uint8_t memory[64];

bool readFake(std::uintptr_t address, void* bytes, std::size_t count) {
  if (address < kMemory || address + count > kMemory + sizeof memory) return false;
  std::memcpy(bytes, memory + (address - kMemory), count);
  return true;
}

enum Reg { rax, rcx, rdx, rbx, rsp, rbp, rsi, rdi, r8, r9, r10, r11, r12, r13, r14, r15 };

TEST(DecodeDivisor, ReadsRegisterAndMemoryOperands) {
  Registers regs = {};
  regs.gpr[rax] = 0x1111;
  regs.gpr[rcx] = 0xFFFFFFFF00000000;  // ecx is 0, rcx is not
  regs.gpr[rbx] = 0x0500;              // bh 5, bl 0
  regs.gpr[rsi] = kMemory;
  regs.gpr[rdi] = 2;
  regs.gpr[r9] = 0;
  regs.gpr[r12] = 0x7;
  // Above 4 GiB as a whole; its low half is the buffer.
  regs.gpr[rbp] = 0xABCD000000000000 | kMemory;
  regs.rip = kMemory + 0x20 - 7;  // for the rip-relative case below
  std::memset(memory, 0, sizeof memory);
  memory[8] = 0x03;                                     // [rsi+8] dword 3
  memory[16] = 0xFF;                                    // [rsi+rdi*4+8] byte 0xFF
  for (int i = 0; i < 8; ++i) memory[0x20 + i] = 0xFF;  // [rip+0] qword -1

  // Rows for the code of one width only: REX prefixes, instruction-relative
  // operands and 32-bit addresses in 64-bit code; absolute addresses in
  // 32-bit code.
  enum Width { kBoth, k64, k32 };
  struct Case {
    const char* what;
    std::vector<std::uint8_t> code;
    bool decoded;
    std::uint64_t divisor;
    Width width = kBoth;
  };
  const Case cases[] = {
      {"div ecx", {0xF7, 0xF1}, true, 0},
      {"div rcx", {0x48, 0xF7, 0xF1}, true, 0xFFFFFFFF00000000, k64},
      {"idiv eax", {0xF7, 0xF8}, true, 0x1111},
      {"div cx (66)", {0x66, 0xF7, 0xF1}, true, 0},
      {"div bh", {0xF6, 0xF7}, true, 5},
      {"div bl", {0xF6, 0xF3}, true, 0},
      {"div sil (rex)", {0x40, 0xF6, 0xF6}, true, 0x00, k64},
      {"idiv r9d", {0x41, 0xF7, 0xF9}, true, 0, k64},
      {"div r12", {0x49, 0xF7, 0xF4}, true, 7, k64},
      {"div dword [rsi+8]", {0xF7, 0x76, 0x08}, true, 3},
      {"idiv dword [rsi]", {0xF7, 0x3E}, true, 0},
      {"div byte [rsi+rdi*4+8]", {0xF6, 0x74, 0xBE, 0x08}, true, 0xFF},
      {"idiv qword [rip+0x0]", {0x48, 0xF7, 0x3D, 0x00, 0x00, 0x00, 0x00}, true, ~0ull, k64},
      {"a segment-override prefix skipped", {0x2E, 0xF7, 0xF1}, true, 0},
      // The address-size prefix forms a 32-bit address: the register's
      // upper half is not part of it.
      {"div dword [ebp+8] (67)", {0x67, 0xF7, 0x75, 0x08}, true, 3, k64},
      {"div dword [rbp+8]: out of reach without 67", {0xF7, 0x75, 0x08}, false, 0, k64},
      {"div dword [0x10008]", {0xF7, 0x35, 0x08, 0x00, 0x01, 0x00}, true, 3, k32},
      {"16-bit addresses (67) are not formed", {0x67, 0xF7, 0x76, 0x08}, false, 0, k32},
      {"fs-relative operand", {0x64, 0xF7, 0x36}, false, 0},
      {"operand out of reach", {0xF7, 0x35, 0x00, 0x00, 0x00, 0x80}, false, 0},
      {"mul is not a division", {0xF7, 0xE1}, false, 0},
      {"not a division", {0x89, 0xC8}, false, 0},
      {"cut short", {0xF7}, false, 0},
  };
  const Width width = sizeof(void*) == 8 ? k64 : k32;
  for (const Case& c : cases) {
    if (c.width != kBoth && c.width != width) continue;
    std::uint64_t divisor = 0xDEAD;
    bool decoded = decodeDivisor(c.code.data(), c.code.size(), regs, readFake, &divisor);
    EXPECT_EQ(decoded, c.decoded) << c.what;
    if (decoded && c.decoded) {
      EXPECT_EQ(divisor, c.divisor) << c.what;
    }
  }
}

TEST(PrivilegedInstruction, IsRecognised) {
  struct Case {
    std::vector<std::uint8_t> code;
    bool privileged;
  };
  const Case cases[] = {
      {{0xF4}, true},               // hlt
      {{0xFA}, true},               // cli
      {{0xFB}, true},               // sti
      {{0xE4, 0x80}, true},         // in al, 0x80
      {{0xEE}, true},               // out dx, al
      {{0xF3, 0x6C}, true},         // rep insb
      {{0x0F, 0x06}, true},         // clts
      {{0x0F, 0x09}, true},         // wbinvd
      {{0x0F, 0x22, 0xD8}, true},   // mov cr3, rax
      {{0x0F, 0x30}, true},         // wrmsr
      {{0x0F, 0x01, 0x10}, true},   // lgdt [rax]
      {{0x0F, 0x01, 0xF8}, true},   // swapgs
      {{0x0F, 0x00, 0xD8}, true},   // ltr ax
      {{0x0F, 0x01, 0xD0}, false},  // xgetbv
      {{0x0F, 0x01, 0xF9}, false},  // rdtscp
      {{0x0F, 0x31}, false},        // rdtsc
      {{0x0F, 0x0B}, false},        // ud2
      {{0xCC}, false},              // int3
      {{0x90}, false},              // nop
      {{0xCD, 0x80}, false},        // int 0x80
      {{}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isPrivilegedInstruction(c.code.data(), c.code.size()), c.privileged)
        << (c.code.empty() ? 0 : int{c.code[0]}) << " " << c.code.size();
  }
}

}  // namespace
}  // namespace rt::x86
