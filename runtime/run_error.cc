// Fault context safe, apart from initServices: runError and the exit sequence
// run after processor faults. Static storage only.
#include "run_error.h"

#include "engine_call.h"
#include "fatal_stop.h"
#include "module_map.h"
#include "platform.h"
#include "report.h"
#include "text_output.h"

namespace rt {

std::uint16_t exitStatus = 0;
ErrorRecord errorRecord;
CallUnderWay callUnderWay;

namespace {

// The report stream's own result: once a write of the report fails, the
// rest of it is skipped, whatever the scan run's stream holds.
std::uint16_t reportResult = 0;

// The module map's stream, on standard error, and its own result.
TextOutput moduleStream;
std::uint16_t moduleResult = 0;

}  // namespace

// Normal context.
void initServices() {
  std::intptr_t handle = platform::standardOutputHandle();
  openOutput(stdOutput, handle, platform::writeOnce);
  openOutput(stdReport, handle, platform::writeOnce, &reportResult);
  ioResult = 0;
}

// Normal context.
[[gnu::noinline]] void raiseIoResult() {
  std::uint16_t code = ioResult;
  ioResult = 0;
  runError(code, reinterpret_cast<std::uintptr_t>(__builtin_return_address(0)),
           SCANHARNESS_CALLER_CHAIN_START());
}

// Fault context.
void runError(std::uint16_t code, std::uintptr_t location, std::uintptr_t chainStart) {
  runErrorOnStack(code, location, chainStart,
                  reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)));
}

// Fault context.
void runErrorOnStack(std::uint16_t code, std::uintptr_t location, std::uintptr_t chainStart,
                     std::uintptr_t stackPointer) {
  // Another thread's stop, or the run's normal end, is already under way:
  // this thread has nothing more to say.
  if (claimFatalStop() != StopClaim::kOwned) platform::waitForProcessEnd();
  errorRecord.code = code;
  exitStatus = code;
  errorRecord.location = location;
  errorRecord.chainStart = chainStart;
  errorRecord.stackPointer = stackPointer;
  exitSequence();
}

// Fault context.
void exitSequence() {
  // The services hold nothing to release, so finalising them is a no-op that
  // is safe to repeat when a second fatal stop runs this sequence again. The
  // scan run's stream is never written out here: a line cut short by a fatal
  // stop is dropped, not completed.
  //
  // The end is claimed before anything of the error record is read: a
  // thread that is recording its fatal stop right now owns the end, and the
  // normal end then waits for the process to end by that stop's report.
  if (!ownsFatalStop()) {
    claimNormalEnd();
    // What runs as the process exits (the engine's own clean-up, and any
    // thread of its that is still busy) is the system's again.
    platform::removeFaultTrap();
    platform::exitProcess(exitStatus, false);
  }
  // A watcher outside the process writes the report, with every thread
  // stopped, on its own copy of standard output.
  if (platform::endIsWatched()) platform::handOverEnd();
  // A fault during start-up comes before the streams were opened.
  if (stdReport.writeOnce == nullptr) {
    openOutput(stdReport, platform::standardOutputHandle(), platform::writeOnce, &reportResult);
  }
  std::size_t limit =
      platform::isCharacterDevice(stdReport.handle) ? kCharDeviceFrameLimit : kFrameLimit;
  if (lineLeftOpen) endLine(stdReport);
  writeReport(stdReport, errorRecord.code, errorRecord.location,
              platform::callerChain(errorRecord.chainStart, errorRecord.stackPointer), limit);
  // What it takes to read the report, on standard error.
  moduleResult = 0;
  openOutput(moduleStream, platform::standardErrorHandle(), platform::writeOnce, &moduleResult);
  writeModuleMap(moduleStream, reportedAddresses.at, reportedAddresses.count,
                 platform::describeModule);
  // The trap stays until the process has ended, which it does at once,
  // running no other code: an engine thread that faults meanwhile then
  // waits for that end, where without the trap its fault would end the
  // process first, by the system's crash handling and with another status.
  platform::exitProcess(exitStatus, true);
}

}  // namespace rt
