// The watcher's unwinder: the stacks of a stopped, traced process, walked
// with each module's unwind tables (.eh_frame, .debug_frame), so that a
// stack is whole for code built without frame pointers. It uses elfutils'
// libdw, loaded only when a crash record is written: a run that does not
// crash never loads it, and a system without it still gets its records,
// with stacks from the frame pointers.
#ifndef SCANHARNESS_RUNTIME_POSIX_UNWIND_POSIX_H
#define SCANHARNESS_RUNTIME_POSIX_UNWIND_POSIX_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace rt::posix {

// Normal context (the watcher). Unwinds the stack of thread `thread` of
// process `process`, which the caller traces and holds stopped: at most
// `limit` frame locations into `frames` (the first where the thread is, the
// rest return locations). Returns how many, or -1 when libdw cannot be
// used at all.
long unwindThread(pid_t process, pid_t thread, std::uintptr_t* frames, std::size_t limit);

}  // namespace rt::posix

#endif
