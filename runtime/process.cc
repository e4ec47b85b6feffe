// The program's life cycle, the same on every platform: the platform's
// start-up, then the program on its own stack between the opening of the
// run-time services and the exit sequence. Normal context: the exit
// sequence that ends it is run_error.cc's.
#include "process.h"

#include "platform.h"
#include "run_error.h"

namespace rt {

namespace {

Program theProgram = nullptr;

// Normal context. The outermost frame of every caller chain: its caller is
// the platform's thunk, which leaves it no caller frame. Kept out of line, so
// that a failed write's report has exactly one caller line, the return into
// this function.
[[gnu::noinline]] void runProgram() {
  initServices();
  theProgram();
  exitSequence();
}

}  // namespace

// Normal context.
void earlyEntry() { platform::startEarly(); }

// Normal context.
void processEntry(Program program) {
  platform::startUp();
  theProgram = program;
  platform::runOutermost(runProgram);
}

}  // namespace rt
