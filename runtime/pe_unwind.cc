// Fault context safe: pure functions over the caller's memory reader.
#include "pe_unwind.h"

namespace rt::pe {

namespace {

enum Op : std::uint8_t {
  kPushNonvolatile = 0,
  kAllocLarge = 1,
  kAllocSmall = 2,
  kSetFramePointer = 3,
  kSaveNonvolatile = 4,
  kSaveNonvolatileFar = 5,
  kEpilog = 6,  // version 2: where the epilogues lie; nothing to undo
  kSpare = 7,
  kSaveXmm128 = 8,
  kSaveXmm128Far = 9,
  kPushMachineFrame = 10,
};

constexpr std::uint8_t kChainInfo = 4;

// Fault context.
bool read64(const Memory& memory, std::uint64_t address, std::uint64_t* value) {
  return memory.read(memory.context, address, value, sizeof *value);
}

// Fault context.
bool read32(const Memory& memory, std::uint64_t address, std::uint32_t* value) {
  return memory.read(memory.context, address, value, sizeof *value);
}

// Fault context. How many 16-bit slots the code takes, its own included.
int slotsOf(std::uint8_t op, std::uint8_t info) {
  switch (op) {
    case kAllocLarge:
      return info == 0 ? 2 : 3;
    case kSaveNonvolatile:
    case kSaveXmm128:
    case kEpilog:
      return 2;
    case kSaveNonvolatileFar:
    case kSaveXmm128Far:
    case kSpare:
      return 3;
    default:
      return 1;
  }
}

// Fault context. Undoes the prologue of the function whose unwind
// information is at `infoAddress`, as far as `offset` bytes into it have run
// (every code of a chained entry counts as run). Sets `machineFrame` when a
// machine frame gave the caller's rip and rsp already.
bool undoPrologue(const Memory& memory, std::uint64_t imageBase, std::uint32_t infoAddress,
                  std::uint64_t offset, Registers* registers, bool* machineFrame, int depth) {
  if (depth > 32) return false;  // a chain that goes round
  std::uint8_t head[4];
  if (!memory.read(memory.context, imageBase + infoAddress, head, sizeof head)) return false;
  const std::uint8_t version = head[0] & 0x07;
  const std::uint8_t flags = head[0] >> 3;
  if (version != 1 && version != 2) return false;
  const std::uint8_t prologSize = head[1];
  const std::uint8_t count = head[2];
  const std::uint8_t frameRegister = head[3] & 0x0F;
  const std::uint64_t frameOffset = static_cast<std::uint64_t>(head[3] >> 4) * 16;
  std::uint16_t codes[256];
  if (count > 0 &&
      !memory.read(memory.context, imageBase + infoAddress + 4, codes, count * sizeof codes[0])) {
    return false;
  }
  std::uint64_t* gpr = registers->gpr;
  // Saved registers lie at offsets from the fixed frame: the stack pointer
  // as the prologue left it, which a function with a frame register gives
  // back through that register once the prologue has set it, whatever the
  // stack pointer did since.
  std::uint64_t frame = gpr[kRsp];
  if (frameRegister != 0) {
    bool set = offset >= prologSize;
    for (int i = 0; i < count;
         i += slotsOf((codes[i] >> 8) & 0x0F, static_cast<std::uint8_t>(codes[i] >> 12))) {
      if (((codes[i] >> 8) & 0x0F) == kSetFramePointer && (codes[i] & 0xFF) <= offset) set = true;
    }
    if (set) frame = gpr[frameRegister] - frameOffset;
  }
  for (int i = 0; i < count;) {
    const std::uint8_t at = codes[i] & 0xFF;
    const std::uint8_t op = (codes[i] >> 8) & 0x0F;
    const std::uint8_t info = static_cast<std::uint8_t>(codes[i] >> 12);
    const int slots = slotsOf(op, info);
    if (i + slots > count) return false;
    // A code of the prologue applies once the prologue has run past it.
    const bool done = offset >= prologSize || at <= offset;
    if (done) {
      switch (op) {
        case kPushNonvolatile:
          if (!read64(memory, gpr[kRsp], &gpr[info])) return false;
          gpr[kRsp] += 8;
          break;
        case kAllocLarge:
          gpr[kRsp] += info == 0 ? static_cast<std::uint64_t>(codes[i + 1]) * 8
                                 : (static_cast<std::uint64_t>(codes[i + 2]) << 16 | codes[i + 1]);
          break;
        case kAllocSmall:
          gpr[kRsp] += static_cast<std::uint64_t>(info) * 8 + 8;
          break;
        case kSetFramePointer:
          gpr[kRsp] = gpr[frameRegister] - frameOffset;
          break;
        case kSaveNonvolatile:
          if (!read64(memory, frame + static_cast<std::uint64_t>(codes[i + 1]) * 8, &gpr[info])) {
            return false;
          }
          break;
        case kSaveNonvolatileFar:
          if (!read64(memory,
                      frame + (static_cast<std::uint64_t>(codes[i + 2]) << 16 | codes[i + 1]),
                      &gpr[info])) {
            return false;
          }
          break;
        case kPushMachineFrame: {
          const std::uint64_t base = gpr[kRsp] + (info != 0 ? 8 : 0);
          if (!read64(memory, base, &registers->rip) || !read64(memory, base + 24, &gpr[kRsp])) {
            return false;
          }
          *machineFrame = true;
          break;
        }
        default:  // xmm registers, epilogue records: nothing of the GPRs
          break;
      }
    }
    i += slots;
  }
  if (flags & kChainInfo) {
    const std::uint64_t chained =
        imageBase + infoAddress + 4 + std::uint64_t{(count + 1) & ~1u} * 2;
    std::uint32_t entry[3];
    if (!memory.read(memory.context, chained, entry, sizeof entry)) return false;
    return undoPrologue(memory, imageBase, entry[2], ~std::uint64_t{0}, registers, machineFrame,
                        depth + 1);
  }
  return true;
}

// Fault context. Whether the instructions at rip are an epilogue under way:
// "add rsp, n" or "lea rsp, [reg + n]" at most once, then pops, then ret.
// If so, runs them on `registers` and answers true.
bool finishEpilogue(const Memory& memory, Registers* registers) {
  std::uint8_t code[48];
  std::size_t length = sizeof code;
  while (length > 0 && !memory.read(memory.context, registers->rip, code, length)) length /= 2;
  if (length == 0) return false;
  Registers after = *registers;
  std::uint64_t* gpr = after.gpr;
  std::size_t at = 0;
  auto has = [&](std::size_t n) { return at + n <= length; };
  // add rsp, imm8 / imm32
  if (has(4) && code[at] == 0x48 && code[at + 1] == 0x83 && code[at + 2] == 0xC4) {
    gpr[kRsp] += static_cast<std::uint64_t>(
        static_cast<std::int64_t>(static_cast<std::int8_t>(code[at + 3])));
    at += 4;
  } else if (has(7) && code[at] == 0x48 && code[at + 1] == 0x81 && code[at + 2] == 0xC4) {
    std::int32_t n =
        static_cast<std::int32_t>(code[at + 3] | code[at + 4] << 8 | code[at + 5] << 16 |
                                  static_cast<std::uint32_t>(code[at + 6]) << 24);
    gpr[kRsp] += static_cast<std::uint64_t>(static_cast<std::int64_t>(n));
    at += 7;
  } else if (has(4) && (code[at] & 0xFE) == 0x48 && code[at + 1] == 0x8D &&
             (code[at + 2] & 0x38) == 0x20) {
    // lea rsp, [base + disp8/disp32]
    const std::uint8_t modrm = code[at + 2];
    const int base = (modrm & 0x07) | ((code[at] & 0x01) << 3);
    std::size_t next = at + 3;
    if ((modrm & 0x07) == 4) ++next;  // a SIB byte
    std::int64_t displacement = 0;
    if ((modrm >> 6) == 1 && has(next - at + 1)) {
      // A signed byte.
      displacement = code[next] < 0x80 ? code[next] : std::int64_t{code[next]} - 0x100;
      next += 1;
    } else if ((modrm >> 6) == 2 && has(next - at + 4)) {
      displacement =
          static_cast<std::int32_t>(code[next] | code[next + 1] << 8 | code[next + 2] << 16 |
                                    static_cast<std::uint32_t>(code[next + 3]) << 24);
      next += 4;
    } else {
      return false;
    }
    gpr[kRsp] = gpr[base] + static_cast<std::uint64_t>(displacement);
    at = next;
  }
  for (;;) {
    if (has(1) && code[at] >= 0x58 && code[at] <= 0x5F) {
      if (!read64(memory, gpr[kRsp], &gpr[code[at] - 0x58])) return false;
      gpr[kRsp] += 8;
      at += 1;
    } else if (has(2) && code[at] == 0x41 && code[at + 1] >= 0x58 && code[at + 1] <= 0x5F) {
      if (!read64(memory, gpr[kRsp], &gpr[8 + code[at + 1] - 0x58])) return false;
      gpr[kRsp] += 8;
      at += 2;
    } else {
      break;
    }
  }
  if (!has(1) || code[at] != 0xC3) return false;
  if (!read64(memory, gpr[kRsp], &after.rip)) return false;
  gpr[kRsp] += 8;
  *registers = after;
  return true;
}

}  // namespace

// Fault context.
bool unwindOnce(const Memory& memory, Registers* registers) {
  FunctionEntry entry;
  if (!memory.find(memory.context, registers->rip, &entry)) {
    // A leaf function: the return location is on top of the stack.
    std::uint64_t* rsp = &registers->gpr[kRsp];
    if (!read64(memory, *rsp, &registers->rip)) return false;
    *rsp += 8;
    return true;
  }
  if (finishEpilogue(memory, registers)) return true;
  Registers unwound = *registers;
  bool machineFrame = false;
  const std::uint64_t offset = registers->rip - entry.imageBase - entry.begin;
  if (!undoPrologue(memory, entry.imageBase, entry.unwindInfo, offset, &unwound, &machineFrame,
                    0)) {
    return false;
  }
  if (!machineFrame) {
    if (!read64(memory, unwound.gpr[kRsp], &unwound.rip)) return false;
    unwound.gpr[kRsp] += 8;
  }
  *registers = unwound;
  return true;
}

// Fault context.
bool frameRegisterWithin(const Memory& memory, const Registers& registers, std::uint64_t low,
                         std::uint64_t high) {
  FunctionEntry entry;
  if (!memory.find(memory.context, registers.rip, &entry)) return true;
  std::uint8_t head[4];
  if (!memory.read(memory.context, entry.imageBase + entry.unwindInfo, head, sizeof head)) {
    return false;
  }
  const unsigned frameRegister = head[3] & 0x0F;
  if (frameRegister == 0) return true;
  const std::uint64_t value = registers.gpr[frameRegister];
  return value >= low && value + 8 <= high;
}

// Fault context.
bool findInTable(const Memory& memory, std::uint64_t imageBase, std::uint64_t tableAddress,
                 std::size_t count, std::uint64_t address, FunctionEntry* entry) {
  if (address < imageBase) return false;
  const std::uint64_t relative = address - imageBase;
  std::size_t low = 0;
  std::size_t high = count;
  while (low < high) {
    std::size_t middle = low + (high - low) / 2;
    std::uint32_t row[3];
    if (!memory.read(memory.context, tableAddress + middle * sizeof row, row, sizeof row)) {
      return false;
    }
    if (relative < row[0]) {
      high = middle;
    } else if (relative >= row[1]) {
      low = middle + 1;
    } else {
      *entry = {imageBase, row[0], row[1], row[2]};
      return true;
    }
  }
  return false;
}

// Fault context.
bool exceptionDirectory(const Memory& memory, std::uint64_t imageBase, std::uint64_t* table,
                        std::size_t* count, std::uint64_t* imageSize) {
  std::uint32_t headerAt = 0;
  std::uint16_t magic = 0;
  if (!memory.read(memory.context, imageBase, &magic, sizeof magic) || magic != 0x5A4D ||
      !read32(memory, imageBase + 0x3C, &headerAt)) {
    return false;
  }
  std::uint32_t signature = 0;
  std::uint16_t optionalMagic = 0;
  const std::uint64_t nt = imageBase + headerAt;
  if (!read32(memory, nt, &signature) || signature != 0x4550 ||
      !memory.read(memory.context, nt + 24, &optionalMagic, sizeof optionalMagic) ||
      optionalMagic != 0x20B) {
    return false;
  }
  // The PE32+ optional header: SizeOfImage at 56, the data directories from
  // 112, eight bytes each; the exception directory is the fourth.
  std::uint32_t size = 0;
  std::uint32_t directory[2];
  if (!read32(memory, nt + 24 + 56, &size) ||
      !memory.read(memory.context, nt + 24 + 112 + std::uint64_t{3} * 8, directory,
                   sizeof directory)) {
    return false;
  }
  *imageSize = size;
  if (directory[0] == 0 || directory[1] < 12) return false;
  *table = imageBase + directory[0];
  *count = directory[1] / 12;
  return true;
}

}  // namespace rt::pe
