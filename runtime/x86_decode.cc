// Fault context safe: pure decoding, memory read only through the caller's
// reader.
#include "x86_decode.h"

namespace rt::x86 {

namespace {

// The code this process runs: 64-bit code knows REX prefixes and
// instruction-relative operands, and the address-size prefix makes its
// addresses 32 bits wide; in 32-bit code 0x40-0x4F are instructions, the
// same ModRM form is an absolute address, and the prefix makes 16-bit
// addresses, which nothing here forms.
constexpr bool kLongMode = sizeof(void*) == 8;

struct Prefixes {
  std::size_t length = 0;  // bytes of prefixes, REX included
  bool operandSize = false;
  bool addressSize = false;
  bool segment = false;  // fs or gs: an address the decoder cannot form
  std::uint8_t rex = 0;
};

// Fault context.
Prefixes readPrefixes(const std::uint8_t* code, std::size_t length) {
  Prefixes p;
  while (p.length < length) {
    std::uint8_t b = code[p.length];
    if (b == 0x66) {
      p.operandSize = true;
    } else if (b == 0x67) {
      p.addressSize = true;
    } else if (b == 0x64 || b == 0x65) {
      p.segment = true;
    } else if (b == 0xF0 || b == 0xF2 || b == 0xF3 || b == 0x2E || b == 0x36 || b == 0x3E ||
               b == 0x26) {
      // lock, rep and the null segment overrides change nothing here
    } else {
      break;
    }
    ++p.length;
  }
  // A REX prefix counts only right before the opcode.
  if (kLongMode && p.length < length && (code[p.length] & 0xF0) == 0x40) {
    p.rex = code[p.length++];
  }
  return p;
}

// Fault context.
std::uint64_t truncate(std::uint64_t value, std::size_t size) {
  return size == 8 ? value : value & ((std::uint64_t{1} << (8 * size)) - 1);
}

// Fault context.
std::int64_t signedBytes(const std::uint8_t* bytes, std::size_t count) {
  // No bytes (an operand without displacement) is zero; the sign mask below
  // would otherwise shift by -1.
  if (count == 0) return 0;
  std::uint64_t value = 0;
  for (std::size_t i = count; i-- > 0;) value = value << 8 | bytes[i];
  std::uint64_t sign = std::uint64_t{1} << (8 * count - 1);
  return static_cast<std::int64_t>((value ^ sign) - sign);
}

}  // namespace

// Fault context.
bool decodeDivisor(const std::uint8_t* code, std::size_t length, const Registers& registers,
                   ReadBytesFn readBytes, std::uint64_t* divisor) {
  Prefixes p = readPrefixes(code, length);
  std::size_t at = p.length;
  if (at + 2 > length) return false;
  std::uint8_t opcode = code[at++];
  if (opcode != 0xF6 && opcode != 0xF7) return false;
  std::uint8_t modrm = code[at++];
  unsigned mod = modrm >> 6;
  unsigned reg = (modrm >> 3) & 7;
  unsigned rm = modrm & 7;
  if (reg != 6 && reg != 7) return false;  // /6 div, /7 idiv
  std::size_t size = opcode == 0xF6 ? 1 : (p.rex & 0x8) ? 8 : p.operandSize ? 2 : 4;
  bool rexB = p.rex & 0x1;
  bool rexX = p.rex & 0x2;

  if (mod == 3) {
    std::uint64_t value;
    if (size == 1 && p.rex == 0 && rm >= 4) {
      value = registers.gpr[rm - 4] >> 8;  // ah, ch, dh, bh
    } else {
      value = registers.gpr[rm | (rexB ? 8u : 0u)];
    }
    *divisor = truncate(value, size);
    return true;
  }

  if (p.segment || (p.addressSize && !kLongMode)) return false;
  std::uint64_t address = 0;
  bool ripRelative = false;
  if (rm == 4) {
    if (at >= length) return false;
    std::uint8_t sib = code[at++];
    unsigned scale = 1u << (sib >> 6);
    unsigned index = ((sib >> 3) & 7) | (rexX ? 8u : 0u);
    unsigned base = (sib & 7) | (rexB ? 8u : 0u);
    if (index != 4) address += registers.gpr[index] * scale;
    if ((sib & 7) == 5 && mod == 0) {
      mod = 2;  // disp32 without a base
    } else {
      address += registers.gpr[base];
    }
  } else if (rm == 5 && mod == 0) {
    ripRelative = kLongMode;
    mod = 2;
  } else {
    address += registers.gpr[rm | (rexB ? 8u : 0u)];
  }
  std::size_t displacement = mod == 1 ? 1 : mod == 2 ? 4 : 0;
  if (at + displacement > length) return false;
  address += static_cast<std::uint64_t>(signedBytes(code + at, displacement));
  at += displacement;
  if (ripRelative) address += registers.rip + at;
  if (p.addressSize) address &= 0xFFFFFFFF;

  std::uint8_t bytes[8] = {};
  if (!readBytes(static_cast<std::uintptr_t>(address), bytes, size)) return false;
  std::uint64_t value = 0;
  for (std::size_t i = size; i-- > 0;) value = value << 8 | bytes[i];
  *divisor = value;
  return true;
}

// Fault context.
bool isPrivilegedInstruction(const std::uint8_t* code, std::size_t length) {
  Prefixes p = readPrefixes(code, length);
  std::size_t at = p.length;
  if (at >= length) return false;
  std::uint8_t opcode = code[at++];
  switch (opcode) {
    case 0xF4:  // hlt
    case 0xFA:  // cli
    case 0xFB:  // sti
    // in, out, ins, outs
    case 0xE4:
    case 0xE5:
    case 0xEC:
    case 0xED:
    case 0xE6:
    case 0xE7:
    case 0xEE:
    case 0xEF:
    case 0x6C:
    case 0x6D:
    case 0x6E:
    case 0x6F:
      return true;
    case 0x0F:
      break;
    default:
      return false;
  }
  if (at >= length) return false;
  std::uint8_t second = code[at++];
  switch (second) {
    case 0x06:  // clts
    case 0x07:  // sysret
    case 0x08:  // invd
    case 0x09:  // wbinvd
    // mov to or from control and debug registers
    case 0x20:
    case 0x21:
    case 0x22:
    case 0x23:
    case 0x30:  // wrmsr
    case 0x32:  // rdmsr
    case 0x35:  // sysexit
      return true;
    case 0x00:
    case 0x01:
      break;
    default:
      return false;
  }
  if (at >= length) return false;
  std::uint8_t modrm = code[at];
  unsigned mod = modrm >> 6;
  unsigned reg = (modrm >> 3) & 7;
  if (second == 0x00) return reg == 2 || reg == 3;                    // lldt, ltr
  if (mod != 3) return reg == 2 || reg == 3 || reg == 6 || reg == 7;  // lgdt, lidt, lmsw, invlpg
  return reg == 6 || modrm == 0xF8;                                   // lmsw, swapgs
}

}  // namespace rt::x86
