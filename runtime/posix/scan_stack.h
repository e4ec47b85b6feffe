// The stack that the program runs on after start-up: 32 MiB reserved below a
// fresh top, committed page by page as it is touched, with an inaccessible
// guard area below it whatever stack limit the process inherited.
#ifndef SCANHARNESS_RUNTIME_POSIX_SCAN_STACK_H
#define SCANHARNESS_RUNTIME_POSIX_SCAN_STACK_H

#include <cstddef>
#include <cstdint>

#include "../report.h"

namespace rt::posix {

constexpr std::size_t kScanStackSize = 0x2000000;
// Generous, so that a frame larger than a page that skips past the first
// inaccessible pages still lands in the guard.
constexpr std::size_t kGuardSize = 0x1000000;

struct ScanStack {
  std::uintptr_t guardLow = 0;  // [guardLow, low) is the guard area
  std::uintptr_t low = 0;       // [low, high) is the usable stack
  std::uintptr_t high = 0;
};

// Set once by the process entry; all zero while the program still runs on the
// stack it was started on.
extern ScanStack scanStack;

// Fault context safe. Reads `count` bytes at `address` through the kernel,
// which reports an unreadable address as an error instead of a fault.
bool readChecked(std::uintptr_t address, void* bytes, std::size_t count);

// Fault context safe. The stack that holds `stackPointer`, as a caller chain
// may read it: the scan stack, or else the memory mapping that holds it, read
// with calls that cannot fault.
StackWindow stackWindow(std::uintptr_t stackPointer);

}  // namespace rt::posix

#endif
