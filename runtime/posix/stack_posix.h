// The stacks that faults are taken on: the program's own 32 MiB stack, the
// stacks of the engine's threads, and the calls that read them without
// faulting.
#ifndef SCANHARNESS_RUNTIME_POSIX_STACK_POSIX_H
#define SCANHARNESS_RUNTIME_POSIX_STACK_POSIX_H

#include <cstddef>
#include <cstdint>

#include "../report.h"
#include "signal_map.h"

namespace rt::posix {

// The stack that the program runs on after start-up: 32 MiB reserved below a
// fresh top, committed page by page as it is touched, with an inaccessible
// guard area below it whatever stack limit the process inherited.
constexpr std::size_t kScanStackSize = 0x2000000;
// Generous, so that a frame larger than a page that skips past the first
// inaccessible pages still lands in the guard. Where an address-space limit
// leaves no room for it, the smaller guard serves, and a frame that jumps
// past it is still told by the stack pointer that followed it.
constexpr std::size_t kGuardSize = 0x1000000;
constexpr std::size_t kSmallGuardSize = 0x10000;

// Normal context. Records the calling thread's stack, for the fault trap and
// the caller chains of its reports.
void recordStack(const StackBounds& stack);

// Fault context safe. The calling kernel thread's number, without a system
// call while it runs on its recorded stack.
std::uintptr_t threadIdentity();

// Fault context safe. Reads `count` bytes at `address` of the inspected
// process without faulting: false when any of them cannot be read.
bool readChecked(std::uintptr_t address, void* bytes, std::size_t count);

// Normal context. Makes `process` the one that readChecked and
// forEachMapping look at (its memory and its memory map): the watcher
// inspects the scan this way. 0, the default, is the calling process.
void inspectProcess(int process);

// A line of /proc/self/maps: "start-end perms offset device inode   path".
struct MapLine {
  std::uintptr_t start = 0;
  std::uintptr_t end = 0;
  bool readable = false;
  bool writable = false;
  std::uintptr_t offset = 0;
  const char* path = nullptr;  // not NUL-terminated; empty for anonymous memory
  std::size_t pathLength = 0;
};

// Fault context safe. Reads the inspected process's memory map, in address order, and
// calls `visit` with each line until it answers false. The line lies in
// static storage, valid during the call. False when the map cannot be read.
// Only the owner of a fatal stop calls it after a fault.
bool forEachMapping(bool (*visit)(void* context, const MapLine& line), void* context);

// The stack that holds a faulting thread's stack pointer.
struct FaultingStack {
  StackBounds bounds;  // all zero when no stack could be found
  // The same stack as a caller chain may read it: a plain reader for a
  // recorded stack, a checked one for a stack found in the memory map.
  StackWindow window;
  // The mapped, writable memory that holds the stack pointer; empty where
  // it lies anywhere else (below the stack, unmapped, read-only).
  std::uintptr_t writableLow = 0;
  std::uintptr_t writableHigh = 0;
};

// Fault context safe. The calling thread's recorded stack when it holds
// `stackPointer` (or the stack pointer ran off its end); otherwise the memory
// mapping that holds it, or the nearest one above it (a stack pointer that
// left a stack without a guard of its own).
FaultingStack faultingStack(std::uintptr_t stackPointer);

// A signal stack: an inaccessible page, then the stack.
constexpr std::size_t kPage = 4096;
constexpr std::size_t kSignalStackSize = 65536;
constexpr std::size_t kSignalStackBlock = kPage + kSignalStackSize;

// Normal context. Gives the calling thread the signal stack in `block`
// (kSignalStackBlock bytes, page-aligned) and unblocks the fault signals:
// the one routine that does it, for the program's thread at start and for
// every other as it starts. False when the system refused the stack.
bool installSignalStack(char* block);

// Normal context. Prepares a thread that the process creates for faults: a
// signal stack of its own (installSignalStack), released when the thread
// ends, and its stack's bounds recorded.
void prepareThread();

}  // namespace rt::posix

#endif
