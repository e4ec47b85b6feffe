// The thin platform layer under the run-time support. One implementation per
// platform (posix/, win32/); everything above it is portable.
#ifndef SCANHARNESS_RUNTIME_PLATFORM_H
#define SCANHARNESS_RUNTIME_PLATFORM_H

#include <cstddef>
#include <cstdint>

#include "module_map.h"
#include "report.h"

// Where the caller chain of a report starts, for a function that raises a
// run-time error on behalf of its caller: the caller's frame, where chains
// follow saved frame pointers; the caller's stack pointer at the call, where
// they are unwound (64-bit Windows, whose frame pointer does not lead to the
// saved one). Expands in the raising function itself; callerChain below
// takes it back.
#if defined(_WIN64)
#define SCANHARNESS_CALLER_CHAIN_START() reinterpret_cast<std::uintptr_t>(__builtin_dwarf_cfa())
#else
#define SCANHARNESS_CALLER_CHAIN_START() (*static_cast<std::uintptr_t*>(__builtin_frame_address(0)))
#endif

namespace rt::platform {

// Normal context. The standard output handle of the process.
std::intptr_t standardOutputHandle();

// Fault context safe. One write to `handle`: the bytes taken, 0, or negative
// on failure. Interrupted writes are retried and a momentarily full
// non-blocking handle is waited for; neither is a failure.
long writeOnce(std::intptr_t handle, const char* bytes, std::size_t count);

// Fault context safe. The standard error handle of the process, where the
// module map of a report goes.
std::intptr_t standardErrorHandle();

// Fault context safe. Describes the module that holds `address`, for the
// module map (module_map.h); false when it lies in none.
bool describeModule(std::uintptr_t address, ModuleInfo* module);

// Fault context safe. Whether `handle` is a character device (a console,
// a terminal, the null device).
bool isCharacterDevice(std::intptr_t handle);

// Fault context safe. The caller chain of a report: from `chainStart` (a
// faulting frame, or SCANHARNESS_CALLER_CHAIN_START), on the stack of the
// thread that holds `stackPointer`, reading nothing outside that thread's
// stack. The result refers to static storage.
CallerChain callerChain(std::uintptr_t chainStart, std::uintptr_t stackPointer);

// Normal context. The process's very first step, where the platform has
// one that comes before the engine library's initialisers: the start of a
// watcher outside the process that takes its faults.
void startEarly();

// Fault context safe. Whether a watcher outside the process takes its end:
// a fatal stop then hands its report over (handOverEnd) instead of writing
// it from inside.
bool endIsWatched();

// Fault context. Hands the end of the process to its watcher, which writes
// the report of the recorded error and ends the process. Never returns.
[[noreturn]] void handOverEnd();

// Normal context. Platform set-up that precedes the run-time services (the
// fault trap, the floating-point unit, signal dispositions).
void startUp();

// Normal context. Installs the fault trap and sets the floating-point unit.
void installFaultTrap();

// Normal context. Calls `program` on the program's stack (32 MiB, whatever
// the process inherited) as the outermost frame of every caller chain: with
// no caller frame of its own. `program` ends the process.
[[noreturn]] void runOutermost(void (*program)());

// Fault context safe. Restores the system's default handling of faults.
void removeFaultTrap();

// Fault context safe. Ends the process with `status`. A fatal stop skips the
// process's own clean-up, which may depend on state that the fault left broken.
[[noreturn]] void exitProcess(std::uint16_t status, bool fatal);

}  // namespace rt::platform

#endif
