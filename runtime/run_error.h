// Run-time errors and the single exit sequence of the process.
#ifndef SCANHARNESS_RUNTIME_RUN_ERROR_H
#define SCANHARNESS_RUNTIME_RUN_ERROR_H

#include <cstdint>

#include "text_output.h"

namespace rt {

constexpr std::uint16_t kOutOfMemory = 203;

// The process ends with this status.
extern std::uint16_t exitStatus;

// The error record of the current fatal stop, written and read only by the
// thread that owns it (fatal_stop.h).
struct ErrorRecord {
  std::uint16_t code = 0;
  std::uintptr_t location = 0;
  // Where the report's caller chain starts, in the platform's own terms (see
  // SCANHARNESS_CALLER_CHAIN_START in platform.h).
  std::uintptr_t chainStart = 0;
  // A stack pointer of the thread whose stack holds the caller chain.
  std::uintptr_t stackPointer = 0;
};
extern ErrorRecord errorRecord;

// Normal context. Clears `ioResult` and stops the run with its code. The
// report's location is the point in the caller just after this call, and its
// caller chain starts at the caller's frame. Must stay an out-of-line call.
void raiseIoResult();

// Normal context. If `ioResult` is set, stops the run with its code, as
// raiseIoResult does: the report's location lies in the caller. Inline, as
// the scan run checks after every line.
inline void checkIo() {
  if (ioResult != 0) raiseIoResult();
}

// Fault context. Records `code` as error code and exit status, with the
// location and the start of the report's caller chain, and runs the exit
// sequence. May run again from within the exit sequence (a second fatal
// stop).
[[noreturn]] void runError(std::uint16_t code, std::uintptr_t location, std::uintptr_t chainStart);

// Fault context. runError for a caller chain on a stack other than the
// running one (a fault reported from a signal stack): `stackPointer` lies on
// the chain's stack.
[[noreturn]] void runErrorOnStack(std::uint16_t code, std::uintptr_t location,
                                  std::uintptr_t chainStart, std::uintptr_t stackPointer);

// Normal context. Opens the run-time services: the output streams on standard output,
// `ioResult` cleared.
void initServices();

// Fault context. Finalises the services, then ends the process with
// `exitStatus`: after the report when the calling thread owns a fatal stop
// (the fault trap staying to the end), or with the fault trap removed when
// the run ended normally.
[[noreturn]] void exitSequence();

}  // namespace rt

#endif
