// Unwinding x86-64 Windows code with the unwind tables of its images: one
// frame at a time, from a thread's registers, reading memory and the images'
// function tables through the caller. Portable: the watcher that debugs the
// scan reads another process's memory with it, and the unit tests read fake
// images.
//
// The tables: each image's exception directory holds RUNTIME_FUNCTION
// entries (begin, end, unwind information; image-relative), sorted by begin.
// The unwind information (version 1 or 2) describes, in reverse order of the
// prologue, what the function's prologue pushed, allocated and saved, and
// which register it uses as frame pointer. A function without an entry is a
// leaf: its return location is at the top of the stack.
#ifndef SCANHARNESS_RUNTIME_PE_UNWIND_H
#define SCANHARNESS_RUNTIME_PE_UNWIND_H

#include <cstddef>
#include <cstdint>

namespace rt::pe {

// General registers in encoding order: rax, rcx, rdx, rbx, rsp, rbp, rsi,
// rdi, r8 ... r15; and the instruction pointer.
struct Registers {
  std::uint64_t gpr[16] = {};
  std::uint64_t rip = 0;
};

constexpr int kRsp = 4;

// Reads `count` bytes at `address`; false when they cannot be read.
using ReadMemoryFn = bool (*)(void* context, std::uint64_t address, void* bytes, std::size_t count);

// A function's entry in its image's table, with the image's base.
struct FunctionEntry {
  std::uint64_t imageBase = 0;
  std::uint32_t begin = 0;  // image-relative
  std::uint32_t end = 0;
  std::uint32_t unwindInfo = 0;
};

// Finds the entry of the function that holds `address`: false for a leaf
// function (or an address in no image).
using FindFunctionFn = bool (*)(void* context, std::uint64_t address, FunctionEntry* entry);

struct Memory {
  ReadMemoryFn read = nullptr;
  FindFunctionFn find = nullptr;
  void* context = nullptr;
};

// Unwinds one frame: `registers` of a frame become its caller's (the
// non-volatile registers restored, rsp past the return location, rip the
// return location). False when the frame cannot be unwound (unreadable
// memory, malformed unwind information).
bool unwindOnce(const Memory& memory, Registers* registers);

// Whether the frame at `registers` may be unwound within [low, high): false
// where its function addresses its frame through a frame register that
// points elsewhere (code that broke it), which the chain of a report does
// not read through.
bool frameRegisterWithin(const Memory& memory, const Registers& registers, std::uint64_t low,
                         std::uint64_t high);

// Finds the entry for `address` in a table of `count` entries at
// `tableAddress` (image-relative values, image at `imageBase`): a binary
// search reading the table through `memory`. For a FindFunctionFn.
bool findInTable(const Memory& memory, std::uint64_t imageBase, std::uint64_t tableAddress,
                 std::size_t count, std::uint64_t address, FunctionEntry* entry);

// Where an image's exception directory lies: from its headers at
// `imageBase`. False when the image has no such directory (or is no PE
// image).
bool exceptionDirectory(const Memory& memory, std::uint64_t imageBase, std::uint64_t* table,
                        std::size_t* count, std::uint64_t* imageSize);

}  // namespace rt::pe

#endif
