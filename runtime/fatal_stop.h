// One fatal stop per process, whatever the threads do.
//
// The first thread that begins a fatal stop (a fault, a failed write, memory
// exhaustion) owns it until the process ends. Any other thread that then
// faults, raises a run-time error or writes to standard output waits until
// the owner ends the process: it never returns into the engine or the scan
// run, so the output ends with exactly one whole report and the exit status
// is that report's number.
//
// Fault context safe: lock-free atomics and the platform's own thread
// identity, sleep and wait. Nothing allocates.
#ifndef SCANHARNESS_RUNTIME_FATAL_STOP_H
#define SCANHARNESS_RUNTIME_FATAL_STOP_H

#include <atomic>
#include <cstdint>

namespace rt {

// Who holds the process's end, and who is writing a line: process-wide
// words that the threads of the process claim with atomic operations, and
// that a watcher outside the process reads and claims too, once it has
// stopped every thread (the same addresses in both: the watcher is a copy
// of the process).
struct EndClaims {
  // 0 while the run goes on; otherwise the owner's tag (its thread identity
  // shifted left by one), whose lowest bit tells a normal end from a fatal
  // stop.
  std::atomic<std::uintptr_t> owner{0};
  // The tag of the thread that is writing a line of standard output: from
  // the first byte of the line handed to the system until its line end; 0
  // when no line is under way.
  std::atomic<std::uintptr_t> writer{0};
};
extern EndClaims endClaims;

// Set by claimFatalStop when the line under way was left by a writer that
// the engine killed: the report then starts on a line of its own.
extern bool lineLeftOpen;

constexpr std::uintptr_t kNormalEndBit = 1;

// Fault context safe. The tag of a thread in EndClaims.
constexpr std::uintptr_t stopTag(std::uintptr_t thread) { return thread << 1; }

enum class StopClaim {
  kOwned,      // the calling thread owns the fatal stop (first, or again)
  kNormalEnd,  // the run is ending normally on another thread
};

// Fault context. Makes the calling thread the owner of the process's fatal
// stop, or confirms that it is already (a second fatal stop during its own
// exit sequence). Then waits until no other thread is inside a write to
// standard output, so that the report follows whole lines only (or until
// that thread is found gone: lineLeftOpen). Never
// returns while another thread owns a fatal stop; answers kNormalEnd while
// another thread ends the run normally, and leaves that end alone.
StopClaim claimFatalStop();

// Fault context. Whether the calling thread owns a fatal stop.
bool ownsFatalStop();

// Normal context. The normal end of the run claims the process's end the
// same way: it waits forever if another thread owns a fatal stop, so that
// a run whose engine thread faulted never ends with status 0.
void claimNormalEnd();

// Fault context safe. The calling thread's tag: stopTag of its identity.
std::uintptr_t currentTag();

// Fault context. Waits forever, with no line under way, when `ownerTag`
// (the owner that enterOutput found) is another thread's fatal stop;
// returns at once for the calling thread's own stop or a normal end.
void waitForOtherOwner(std::uintptr_t ownerTag, std::uintptr_t self);

// Fault context. Brackets each line written to standard output, from its
// first write to its line end (or the write that failed); `self` is the
// calling thread's tag (currentTag, or the one its stream keeps). Entering
// waits forever when another thread owns a fatal stop. Inline, as every line
// of the scan run enters and leaves once.
//
// Entering stores, then loads, with sequential consistency, as
// claimFatalStop does the other way round (see there). Leaving needs no
// more than release order: the owner waits until it sees the writer gone,
// and what the line wrote happened before.
inline void enterOutput(std::uintptr_t self) {
  endClaims.writer.store(self);
  const std::uintptr_t owner = endClaims.owner.load();
  if (owner != 0) waitForOtherOwner(owner, self);
}
inline void leaveOutput() { endClaims.writer.store(0, std::memory_order_release); }

namespace platform {

// Fault context safe. A nonzero identity of the calling kernel thread, the
// same on every call from that thread, and different from every other live
// thread's, even one that shares the caller's thread storage. Cheap on the
// scan run's own path (no system call per line).
std::uintptr_t currentThread();

// Fault context safe. Lets another thread run for a short while.
void pause();

// Fault context safe. Whether the thread of `identity` (currentThread()'s
// answer on it) has ended: killed by the engine, it holds nothing.
bool threadGone(std::uintptr_t identity);

// Fault context safe. Blocks the calling thread until the process ends.
[[noreturn]] void waitForProcessEnd();

}  // namespace platform

}  // namespace rt

#endif
