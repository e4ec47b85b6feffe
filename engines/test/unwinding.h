// Unwinders that walk through the harness's frames from inside the engine.
#ifndef SCANHARNESS_ENGINES_TEST_UNWINDING_H
#define SCANHARNESS_ENGINES_TEST_UNWINDING_H

namespace testengine {

// Walks the stack from inside the engine call the way `kind` does
// ("backtrace", "unwind", "exception": thrown and caught in the engine) and
// says how far it got; null when the kind is unknown here.
const char* unwindVerdict(const char* kind);

// Ends the scan thread the way `kind` does: "thread-exit", "cancel", or
// "escape" (an exception that leaves the engine call). False when the kind
// is unknown here.
bool endScanThread(const char* kind);

}  // namespace testengine

#endif
