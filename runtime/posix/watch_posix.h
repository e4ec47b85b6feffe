// Faults seen from outside the scan: the watcher.
//
// Before anything else of the process runs (the engine library's
// initialisers included), the harness starts a watcher: a copy of itself,
// made by forking twice so that it is no child of the scan's, which traces
// the scan with ptrace (seized: the scan is never stopped for it) and every
// thread that the scan makes. The watcher sees each signal as the system is
// about to deliver it, and decides from what that delivery would do: a
// signal that a handler of the process takes, or that is ignored, goes to
// the process untouched; one that would end the process is the harness's.
// For a processor fault that the fault table names, the watcher stops every
// thread, writes the report of the run-time error on its own copy of
// standard output, the crash record on its own copy of standard error, and
// ends the process with the error's number. Every other end by a signal
// gets its crash record, then the signal. Run-time errors that the harness
// raises itself (101, 203, the listing's) are handed to the watcher the same
// way, once the harness has claimed the end.
//
// Nothing of this lives in the scan process where an engine could undo it:
// no signal handler, mask, signal stack or descriptor of the harness's
// serves it. Where tracing is refused (the harness is traced already, by a
// debugger or strace; a policy forbids ptrace), the run goes on with the
// fault trap inside the process (fault_posix.cc) and says so in one line on
// standard error.
#ifndef SCANHARNESS_RUNTIME_POSIX_WATCH_POSIX_H
#define SCANHARNESS_RUNTIME_POSIX_WATCH_POSIX_H

#include <sys/types.h>

namespace rt::posix {

enum class Watch {
  kNone,     // no watcher was started (a program other than the harness)
  kWatched,  // a watcher traces the process
  kRefused,  // tracing was refused: faults are taken inside the process
};

// Normal context. How faults are taken in this process.
Watch watchState();

// Normal context. Starts the watcher and waits until it traces the process
// or has given up. Runs once, first of all (the executable's
// pre-initialisation), on the only thread.
void startWatch();

// Normal context (in the watcher). Traces `scan`, already attached, until
// it has ended; never returns.
[[noreturn]] void runWatcher(pid_t scan);

// Fault context. Hands the end of the process to the watcher: the error
// record holds the run-time error, and the calling thread owns the end
// (fatal_stop.h). The watcher writes the report and ends the process.
[[noreturn]] void handOverEnd();

}  // namespace rt::posix

#endif
