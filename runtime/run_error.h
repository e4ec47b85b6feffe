// Run-time errors and the single exit sequence of the process.
#ifndef SCANHARNESS_RUNTIME_RUN_ERROR_H
#define SCANHARNESS_RUNTIME_RUN_ERROR_H

#include <cstdint>

namespace rt {

constexpr std::uint16_t kOutOfMemory = 203;

// The process ends with this status.
extern std::uint16_t exitStatus;

// The error record of the current fatal stop. A non-null location means the
// exit sequence prints a report.
struct ErrorRecord {
  std::uint16_t code = 0;
  std::uintptr_t location = 0;
  std::uintptr_t frame = 0;
  // A stack pointer of the thread whose stack holds the caller chain.
  std::uintptr_t stackPointer = 0;
};
extern ErrorRecord errorRecord;

// The frame at which the caller chain of a report starts, for a function that
// raises a run-time error on behalf of its caller: the caller's frame. Where
// caller chains are walked by unwinding (64-bit Windows, whose frame pointer
// does not lead to the saved one) it is the caller's stack pointer at the
// call instead. Expands in the raising function itself.
#if defined(_WIN64)
#define SCANHARNESS_CALLER_FRAME() reinterpret_cast<std::uintptr_t>(__builtin_dwarf_cfa())
#else
#define SCANHARNESS_CALLER_FRAME() (*static_cast<std::uintptr_t*>(__builtin_frame_address(0)))
#endif

// If `ioResult` is set, clears it and stops the run with its code. The
// report's location is the point in the caller just after this call, and its
// caller chain starts at the caller's frame. Must stay an out-of-line call.
void checkIo();

// Records `code` as error code and exit status, with the location and the
// frame that the report starts from, and runs the exit sequence. Fault context
// safe; may run again from within the exit sequence (a second fatal stop).
[[noreturn]] void runError(std::uint16_t code, std::uintptr_t location, std::uintptr_t frame);

// runError for a caller chain on a stack other than the running one (a fault
// reported from a signal stack): `stackPointer` lies on the chain's stack.
[[noreturn]] void runErrorOnStack(std::uint16_t code, std::uintptr_t location, std::uintptr_t frame,
                                  std::uintptr_t stackPointer);

// Opens the run-time services: the output streams on standard output,
// `ioResult` cleared.
void initServices();

// Finalises the services, writes the report when an error is recorded,
// removes the fault trap and ends the process with `exitStatus`.
[[noreturn]] void exitSequence();

}  // namespace rt

#endif
