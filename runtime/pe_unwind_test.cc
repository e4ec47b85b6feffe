/*
 * Checks the unwinder against images and stacks built by hand. The fixture writes encoded unwind
 * information into a fake image and registers the function with the fake's lookup; a test then
 * sets the registers, fills the stack slots that the prologue would have filled, unwinds one frame
 * and compares the caller's registers. The function must be described before the unwinding,
 * because an address that the lookup does not know counts as a leaf. The table search has its own
 * test on rows in image memory, and 64-bit Windows builds also walk a real stack beside the
 * system's unwinder.
 */
#include "pe_unwind.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <vector>

#if defined(_WIN64)
#include <windows.h>
#endif

namespace rt::pe {
namespace {

// Memory made of a few regions at made-up addresses: an image with its
// function table and unwind information, and a stack.
struct FakeMemory {
  // Keyed by base address. An access must lie wholly inside one region: two regions that touch are
  // not joined, so a read across their border fails.
  std::map<std::uint64_t, std::vector<std::uint8_t>> regions;
  std::uint64_t imageBase = 0x140000000;
  std::vector<FunctionEntry> functions;  // what find answers

  std::vector<std::uint8_t>& region(std::uint64_t base, std::size_t size) {
    auto& bytes = regions[base];
    // Only ever grows, so asking again for the same base keeps the bytes already written; new
    // bytes are zero.
    if (bytes.size() < size) bytes.resize(size);
    return bytes;
  }
  void put(std::uint64_t address, const void* bytes, std::size_t count) {
    for (auto& [base, data] : regions) {
      if (address >= base && address + count <= base + data.size()) {
        std::memcpy(data.data() + (address - base), bytes, count);
        return;
      }
    }
    // Fails the test without stopping it; nothing has been written.
    ADD_FAILURE() << "no region at " << std::hex << address;
  }
  void put64(std::uint64_t address, std::uint64_t value) { put(address, &value, 8); }

  static bool read(void* raw, std::uint64_t address, void* bytes, std::size_t count) {
    auto* self = static_cast<FakeMemory*>(raw);
    for (auto& [base, data] : self->regions) {
      if (address >= base && address + count <= base + data.size()) {
        std::memcpy(bytes, data.data() + (address - base), count);
        return true;
      }
    }
    return false;
  }
  // Answers from `functions` and not from table bytes in the image, so the unwinding tests do not
  // depend on findInTable. Ranges exclude their end.
  static bool find(void* raw, std::uint64_t address, FunctionEntry* entry) {
    auto* self = static_cast<FakeMemory*>(raw);
    for (const FunctionEntry& f : self->functions) {
      if (address >= f.imageBase + f.begin && address < f.imageBase + f.end) {
        *entry = f;
        return true;
      }
    }
    return false;
  }
  Memory memory() { return {read, find, this}; }
};

// Packs one unwind code: prologue offset in the low byte, operation in bits 8 to 11, its operand
// in bits 12 to 15. code(6, 2, 4) gives 0x4206, a small allocation of 4 x 8 + 8 = 0x28 bytes. An
// `op` above 15 would spill into the operand.
std::uint16_t code(std::uint8_t offset, std::uint8_t op, std::uint8_t info) {
  return static_cast<std::uint16_t>(offset | op << 8 | info << 12);
}

class PeUnwind : public ::testing::Test {
 protected:
  static constexpr std::uint64_t kStack = 0x7000;
  static constexpr std::uint32_t kCode = 0x1000;  // image-relative
  void SetUp() override {
    // Room for code from 0x1000, a table at 0x2000 and unwind information from 0x3000, all zero
    // until a test writes to it.
    fake.region(fake.imageBase, 0x4000);
    fake.region(kStack, 0x1000);
  }
  // A function at kCode (0x100 bytes) whose unwind information, at 0x3000,
  // holds `codes` (in the order they are stored), `prolog` bytes long.
  void function(const std::vector<std::uint16_t>& codes, std::uint8_t prolog = 0x20,
                std::uint8_t frame = 0, std::uint32_t chained = 0) {
    // The version sits in the low three bits and the flags above them: 1 alone, or 0x21 with the
    // chained flag (4).
    std::vector<std::uint8_t> info = {static_cast<std::uint8_t>(1 | (chained != 0 ? 4 << 3 : 0)),
                                      prolog, static_cast<std::uint8_t>(codes.size()), frame};
    for (std::uint16_t c : codes) {
      info.push_back(static_cast<std::uint8_t>(c));
      info.push_back(static_cast<std::uint8_t>(c >> 8));
    }
    // The format stores an even number of code slots, while the count byte keeps the real number.
    // Without the padding a chained entry after an odd count would be read two bytes off.
    if (codes.size() % 2) info.insert(info.end(), {0, 0});
    if (chained != 0) {
      // Only the third value leads to another function's information; `functions` has no entry for
      // the range 0x2000 to 0x2100.
      std::uint32_t entry[3] = {0x2000, 0x2100, chained};
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(entry);
      info.insert(info.end(), bytes, bytes + sizeof entry);
    }
    fake.put(fake.imageBase + 0x3000 + std::uint64_t{infoSlot} * 0x100, info.data(), info.size());
    fake.functions.push_back({fake.imageBase, kCode + infoSlot * 0x100,
                              kCode + infoSlot * 0x100 + 0x100, 0x3000 + infoSlot * 0x100});
    ++infoSlot;
  }
  FakeMemory fake;
  // Next free slot, from 0. Slot n has its code at kCode + n x 0x100 and its information at 0x3000
  // + n x 0x100, so the information must fit in 0x100 bytes.
  std::uint32_t infoSlot = 0;
};

TEST_F(PeUnwind, UndoesWhatThePrologueDid) {
  // push rbx; push rsi; sub rsp, 0x28 (stored last first).
  function({code(6, 2, 4), code(2, 0, 6), code(1, 0, 3)});
  Registers r;
  // Past the 0x20-byte prologue, so every code applies.
  r.rip = fake.imageBase + kCode + 0x40;
  r.gpr[kRsp] = kStack + 0x100;
  fake.put64(kStack + 0x100 + 0x28, 0x6666);  // saved rsi
  fake.put64(kStack + 0x100 + 0x30, 0x3333);  // saved rbx
  fake.put64(kStack + 0x100 + 0x38, 0xCAFE);  // return location
  ASSERT_TRUE(unwindOnce(fake.memory(), &r));
  EXPECT_EQ(r.rip, 0xCAFEu);
  // 0x28 allocated, two pushes and the return location: 0x28 + 3 x 8 = 0x40 above the starting
  // 0x100.
  EXPECT_EQ(r.gpr[kRsp], kStack + 0x140);
  EXPECT_EQ(r.gpr[3], 0x3333u);
  EXPECT_EQ(r.gpr[6], 0x6666u);
}

TEST_F(PeUnwind, InsideThePrologueOnlyWhatRanIsUndone) {
  function({code(6, 2, 4), code(2, 0, 6), code(1, 0, 3)});
  // Two bytes in: rbx is pushed, rsi not yet.
  Registers r;
  // A code's offset is where its instruction ends. At offset 1 the push of rbx is done, and the
  // codes at 2 and 6 must be skipped.
  r.rip = fake.imageBase + kCode + 1;
  r.gpr[kRsp] = kStack + 0x200;
  r.gpr[6] = 0x1111;
  fake.put64(kStack + 0x200, 0x3333);
  fake.put64(kStack + 0x208, 0xBEEF);
  ASSERT_TRUE(unwindOnce(fake.memory(), &r));
  EXPECT_EQ(r.rip, 0xBEEFu);
  EXPECT_EQ(r.gpr[3], 0x3333u);
  EXPECT_EQ(r.gpr[6], 0x1111u) << "rsi was never pushed";
}

TEST_F(PeUnwind, AFramePointerGivesTheStackBack) {
  // push rbp; sub rsp, 0x40; lea rbp, [rsp + 0x20] (frame register rbp,
  // offset 2 x 16), then saves r12 at [rsp + 8 x 2] by a save code.
  function({code(12, 4, 12), 2, code(9, 3, 0), code(5, 2, 7), code(1, 0, 5)}, 0x10,
           static_cast<std::uint8_t>(5 | 2 << 4));
  Registers r;
  r.rip = fake.imageBase + kCode + 0x80;
  // The stack pointer as the prologue left it, which the unwinder has to work out as rbp - 0x20.
  // The saved registers are laid out from here.
  const std::uint64_t rsp = kStack + 0x300;
  r.gpr[kRsp] = kStack + 0x10;  // moved since: the frame register is what counts
  r.gpr[5] = rsp + 0x20;
  fake.put64(rsp + 16, 0x1212);    // saved r12
  fake.put64(rsp + 0x40, 0x5555);  // saved rbp
  fake.put64(rsp + 0x48, 0xF00D);  // return location
  ASSERT_TRUE(unwindOnce(fake.memory(), &r));
  EXPECT_EQ(r.rip, 0xF00Du);
  EXPECT_EQ(r.gpr[kRsp], rsp + 0x50);
  EXPECT_EQ(r.gpr[5], 0x5555u);
  EXPECT_EQ(r.gpr[12], 0x1212u);
}

TEST_F(PeUnwind, LargeAllocationsAndChainedEntries) {
  // The chained entry's information (slot 1): push rdi.
  function({code(1, 0, 7)});
  // This one: sub rsp, 0x10008 (the large form with a 32-bit size), chained
  // to slot 1's information.
  function({code(7, 1, 1), 0x0008, 0x0001}, 0x10, 0, 0x3000);
  // The allocation reaches beyond the fixture's stack: saved rdi lies at 0x7100 + 0x10008 =
  // 0x17108, inside this second region.
  fake.region(kStack + 0x1000, 0x11000);
  Registers r;
  // The second function took slot 1, so its code starts at kCode + 0x100. Its own codes only free
  // the stack; rdi comes back only if the chain is followed.
  r.rip = fake.imageBase + kCode + 0x100 + 0x50;
  r.gpr[kRsp] = kStack + 0x100;
  fake.put64(kStack + 0x100 + 0x10008, 0x7777);  // saved rdi
  fake.put64(kStack + 0x100 + 0x10010, 0xD00D);  // return location
  ASSERT_TRUE(unwindOnce(fake.memory(), &r));
  EXPECT_EQ(r.rip, 0xD00Du);
  EXPECT_EQ(r.gpr[7], 0x7777u);
}

TEST_F(PeUnwind, AMachineFrameGivesRipAndRsp) {
  // Operation 10 with operand 0 is a machine frame without an error code: rip, cs, flags, then rsp
  // at +24. Both values are taken as they stand, with no return location popped afterwards.
  function({code(0, 10, 0)});
  Registers r;
  r.rip = fake.imageBase + kCode + 0x10;
  r.gpr[kRsp] = kStack + 0x400;
  fake.put64(kStack + 0x400, 0xABCD);       // rip
  fake.put64(kStack + 0x400 + 24, 0x7800);  // rsp
  ASSERT_TRUE(unwindOnce(fake.memory(), &r));
  EXPECT_EQ(r.rip, 0xABCDu);
  EXPECT_EQ(r.gpr[kRsp], 0x7800u);
}

TEST_F(PeUnwind, AnEpilogueUnderWayIsRunToItsEnd) {
  function({code(6, 2, 4), code(2, 0, 6), code(1, 0, 3)});
  // add rsp, 0x28; pop rsi; pop rbx; ret, at offset 0x60.
  const std::uint8_t epilogue[] = {0x48, 0x83, 0xC4, 0x28, 0x5E, 0x5B, 0xC3};
  fake.put(fake.imageBase + kCode + 0x60, epilogue, sizeof epilogue);
  struct Case {
    std::size_t at;  // bytes of the epilogue already run
    std::uint64_t rsp;
  };
  const std::uint64_t top = kStack + 0x500;
  fake.put64(top + 0x28, 0x6666);
  fake.put64(top + 0x30, 0x3333);
  fake.put64(top + 0x38, 0xCAFE);
  // Every start must reach the same caller. Undoing the whole prologue from the second one would
  // add 0x40 to top + 0x28 and end at top + 0x68 instead of top + 0x40.
  for (Case c : {Case{0, top}, Case{4, top + 0x28}, Case{5, top + 0x30}, Case{6, top + 0x38}}) {
    Registers r;
    r.rip = fake.imageBase + kCode + 0x60 + c.at;
    r.gpr[kRsp] = c.rsp;
    ASSERT_TRUE(unwindOnce(fake.memory(), &r)) << c.at;
    EXPECT_EQ(r.rip, 0xCAFEu) << c.at;
    EXPECT_EQ(r.gpr[kRsp], top + 0x40) << c.at;
  }
}

TEST_F(PeUnwind, ALeafReturnsFromTheTopOfTheStack) {
  Registers r;
  r.rip = fake.imageBase + 0x2F00;  // in no function of the table
  r.gpr[kRsp] = kStack + 0x600;
  fake.put64(kStack + 0x600, 0x4242);
  ASSERT_TRUE(unwindOnce(fake.memory(), &r));
  EXPECT_EQ(r.rip, 0x4242u);
  EXPECT_EQ(r.gpr[kRsp], kStack + 0x608);
}

TEST_F(PeUnwind, UnreadableOrMalformedStopsTheWalk) {
  function({code(1, 0, 3)});
  Registers r;
  r.rip = fake.imageBase + kCode + 0x40;
  r.gpr[kRsp] = 0x99990000;  // nothing there
  EXPECT_FALSE(unwindOnce(fake.memory(), &r));
  // A version the unwinder does not know.
  const std::uint8_t bad = 7;
  fake.put(fake.imageBase + 0x3000, &bad, 1);
  // Back on readable stack, so that the version alone can make the unwinding fail.
  r.gpr[kRsp] = kStack + 0x100;
  EXPECT_FALSE(unwindOnce(fake.memory(), &r));
}

TEST_F(PeUnwind, TheTableIsSearchedByAddress) {
  const std::uint64_t table = fake.imageBase + 0x2000;
  // The second and third rows touch at 0x1080, and a gap lies between 0x1010 and 0x1020.
  const std::uint32_t rows[][3] = {
      {0x1000, 0x1010, 0x3000}, {0x1020, 0x1080, 0x3010}, {0x1080, 0x1100, 0x3020}};
  fake.put(table, rows, sizeof rows);
  FunctionEntry entry;
  Memory memory = fake.memory();
  ASSERT_TRUE(findInTable(memory, fake.imageBase, table, 3, fake.imageBase + 0x1085, &entry));
  EXPECT_EQ(entry.begin, 0x1080u);
  EXPECT_EQ(entry.unwindInfo, 0x3020u);
  ASSERT_TRUE(findInTable(memory, fake.imageBase, table, 3, fake.imageBase + 0x1000, &entry));
  EXPECT_EQ(entry.begin, 0x1000u);
  // In the gap: the nearest row that begins below it has already ended. The next address is the
  // end of the last row, which is excluded, and the last one lies below the image base.
  EXPECT_FALSE(findInTable(memory, fake.imageBase, table, 3, fake.imageBase + 0x1015, &entry));
  EXPECT_FALSE(findInTable(memory, fake.imageBase, table, 3, fake.imageBase + 0x1100, &entry));
  EXPECT_FALSE(findInTable(memory, fake.imageBase, table, 3, 0x10, &entry));
}

#if defined(_WIN64)
// On the real thing: every frame of this very stack, unwound from its
// images' tables, is the frame that the system's own unwinder gives.
bool readOwn(void*, std::uint64_t address, void* bytes, std::size_t count) {
  MEMORY_BASIC_INFORMATION region;
  // Copying from uncommitted or inaccessible pages would fault, and touching a guard page would
  // also clear its guard.
  if (VirtualQuery(reinterpret_cast<void*>(address), &region, sizeof region) == 0 ||
      region.State != MEM_COMMIT || (region.Protect & (PAGE_NOACCESS | PAGE_GUARD))) {
    return false;
  }
  std::memcpy(bytes, reinterpret_cast<const void*>(address), count);
  return true;
}

bool findOwn(void*, std::uint64_t address, FunctionEntry* entry) {
  MEMORY_BASIC_INFORMATION region;
  if (VirtualQuery(reinterpret_cast<void*>(address), &region, sizeof region) == 0 ||
      region.Type != MEM_IMAGE) {
    return false;
  }
  // For a mapped image the allocation base is the address where its headers start.
  auto base = reinterpret_cast<std::uint64_t>(region.AllocationBase);
  Memory memory = {readOwn, nullptr, nullptr};
  std::uint64_t table = 0, size = 0;
  std::size_t count = 0;
  return exceptionDirectory(memory, base, &table, &count, &size) &&
         findInTable(memory, base, table, count, address, entry);
}

[[gnu::noinline]] int compareAtDepth(int depth) {
  volatile int local = depth;
  if (depth > 0) return compareAtDepth(depth - 1) + local;
  CONTEXT system;
  RtlCaptureContext(&system);
  Registers own;
  // CONTEXT keeps Rax to R15 side by side in encoding order, the order of Registers, so one index
  // serves both.
  const DWORD64* gpr = &system.Rax;
  for (int i = 0; i < 16; ++i) own.gpr[i] = gpr[i];
  own.rip = system.Rip;
  Memory memory = {readOwn, findOwn, nullptr};
  int compared = 0;
  for (int frame = 0; frame < 12; ++frame) {
    DWORD64 imageBase = 0;
    PRUNTIME_FUNCTION function = RtlLookupFunctionEntry(system.Rip, &imageBase, nullptr);
    // No table entry, so RtlVirtualUnwind has nothing to work from and the comparison ends here.
    if (function == nullptr) break;
    void* handlerData = nullptr;
    DWORD64 establisher = 0;
    // Turns `system` into its caller's context in place. `own` takes the same step below, so both
    // stand at the same frame when compared.
    RtlVirtualUnwind(UNW_FLAG_NHANDLER, imageBase, system.Rip, function, &system, &handlerData,
                     &establisher, nullptr);
    if (system.Rip == 0) break;
    // `own` is never reset from `system`, so a wrong register in one frame can carry into later
    // ones; the first reported frame is the one to look at.
    EXPECT_TRUE(unwindOnce(memory, &own)) << "frame " << frame;
    EXPECT_EQ(own.rip, system.Rip) << "frame " << frame;
    EXPECT_EQ(own.gpr[kRsp], system.Rsp) << "frame " << frame;
    EXPECT_EQ(own.gpr[5], system.Rbp) << "frame " << frame;
    ++compared;
  }
  return compared;
}

TEST(PeUnwindOnThisProcess, AgreesWithTheSystemsUnwinder) {
  EXPECT_GE(compareAtDepth(6), 8) << "frames compared";
}
#endif

}  // namespace
}  // namespace rt::pe
