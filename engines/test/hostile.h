// The engine at its most hostile: what it shares with the harness (POSIX:
// signal dispositions, masks and stacks, the threads and namespaces of the
// C library, seccomp, standard error; Windows: filters, vectored and frame
// handlers, the C run-time library's signals, stacks, guard pages, handles,
// threads), used through every route, then a fault.
#ifndef SCANHARNESS_ENGINES_TEST_HOSTILE_H
#define SCANHARNESS_ENGINES_TEST_HOSTILE_H

namespace testengine {

// Raises the hostile fault `kind`; false when the kind is unknown.
bool raiseHostileFault(const char* kind);

// Runs the calm operation `kind` (faults that the engine handles itself and
// the like): 1 when it went as it should, 0 when not, -1 when the kind is
// unknown.
int runHostileCalm(const char* kind);

// POSIX only:
// Installs the engine's probe handler for SIGSEGV, as an engine does while
// its library loads.
void probeAtLoad();

// Sets SIGPIPE and SIGXFSZ to their default actions, which end the process.
void setDefaultOutputSignals();

}  // namespace testengine

#endif
