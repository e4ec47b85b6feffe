// The process entry: start-up, the program, and the exit sequence.
#ifndef SCANHARNESS_RUNTIME_PROCESS_H
#define SCANHARNESS_RUNTIME_PROCESS_H

namespace rt {

using Program = void (*)();

// Normal context. The process's very first step, before the engine
// library's initialisers run (the executable's pre-initialisation, where
// the platform has it).
void earlyEntry();

// Normal context. Runs the platform start-up (fault trap, floating-point
// unit), opens the run-time services, calls `program` once on the program's
// stack, and ends the process through the exit sequence with status 0 when
// it returns.
[[noreturn]] void processEntry(Program program);

}  // namespace rt

#endif
