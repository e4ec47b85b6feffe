// Standard output as the harness holds it on POSIX.
#ifndef SCANHARNESS_RUNTIME_POSIX_CONSOLE_POSIX_H
#define SCANHARNESS_RUNTIME_POSIX_CONSOLE_POSIX_H

namespace rt::posix {

// Normal context. Takes the harness's own duplicate of standard output, the
// descriptor that every line and report is written to. Run once at start,
// after standard output closed at start has been mended.
void takeStandardOutput();

// The descriptor that the harness's lines go to right now: its duplicate,
// or the one taken again after an engine closed it. The watcher reads it
// from outside, to tell a write of the harness's from one of the engine's.
extern int harnessOutput;

// Normal context. Standard output closed at start stays the harness's: a
// descriptor on which every write fails takes its number, so that the
// banner's write fails (run-time error 101) and no file that the engine
// opens later can take the number and receive the scan.
void mendClosedStandardOutput();

}  // namespace rt::posix

#endif
