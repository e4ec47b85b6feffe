// The scan run: the banner with the engine's version, then one line per file
// of the current directory with the engine's verdict.
#ifndef SCANHARNESS_HARNESS_SCAN_RUN_H
#define SCANHARNESS_HARNESS_SCAN_RUN_H

namespace harness {

// Runs once between start-up and the exit sequence. Stops early only through
// a fatal stop (a failed write, memory exhaustion, a processor fault).
void scanRun();

}  // namespace harness

#endif
