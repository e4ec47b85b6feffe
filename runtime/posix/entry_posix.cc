// The program's stack on POSIX: a stack of its own, so that the program has
// 32 MiB whatever stack limit the process inherited, with a guard area that
// turns exhaustion into a recognisable fault.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include "../fault_trap.h"
#include "../platform.h"
#include "console_posix.h"
#include "stack_posix.h"
#include "watch_posix.h"

#if defined(__x86_64__)
// Calls fn() with the stack pointer at `top` and a null frame pointer, so
// that the called function is the outermost frame of every frame-pointer
// chain. Its unwind rules are complete (where each saved register lies, and
// the caller's frame found through %rbx, which holds the old stack pointer),
// so that unwinders (backtrace, exceptions, thread exit and cancellation)
// walk from the program's stack back onto the one it started on.
extern "C" void scanharnessRunOnStack(void* top, void (*fn)());
asm(R"(
  .text
  .globl scanharnessRunOnStack
  .hidden scanharnessRunOnStack
  .type scanharnessRunOnStack, @function
scanharnessRunOnStack:
  .cfi_startproc
  pushq %rbp
  .cfi_def_cfa_offset 16
  .cfi_offset %rbp, -16
  pushq %rbx
  .cfi_def_cfa_offset 24
  .cfi_offset %rbx, -24
  movq %rsp, %rbx
  .cfi_def_cfa_register %rbx
  movq %rdi, %rsp
  xorl %ebp, %ebp
  callq *%rsi
  movq %rbx, %rsp
  .cfi_def_cfa_register %rsp
  popq %rbx
  .cfi_def_cfa_offset 16
  .cfi_restore %rbx
  popq %rbp
  .cfi_def_cfa_offset 8
  .cfi_restore %rbp
  ret
  .cfi_endproc
  .size scanharnessRunOnStack, .-scanharnessRunOnStack
)");
#endif

namespace rt {

namespace {

// Normal context. Reserves the guard and the stack in one mapping; pages are committed by
// the kernel as they are first touched. An address-space limit that has no
// room for the large guard still gets the stack, with the small one. Returns
// the stack's top, or null.
void* reserveScanStack() {
  static const std::size_t kGuards[] = {posix::kGuardSize, posix::kSmallGuardSize};
  for (std::size_t guard : kGuards) {
    const std::size_t total = guard + posix::kScanStackSize;
    void* base =
        mmap(nullptr, total, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (base == MAP_FAILED) continue;
    auto guardLow = reinterpret_cast<std::uintptr_t>(base);
    std::uintptr_t low = guardLow + guard;
    if (mprotect(reinterpret_cast<void*>(low), posix::kScanStackSize, PROT_READ | PROT_WRITE) !=
        0) {
      munmap(base, total);
      continue;
    }
    posix::recordStack({guardLow, low, low + posix::kScanStackSize});
    return reinterpret_cast<void*>(low + posix::kScanStackSize);
  }
  return nullptr;
}

// Does nothing: a signal that would end the process where a write fails (a
// reader that went away, a file-size limit) lets the write fail instead, and
// the failed write ends the run with run-time error 101. A handler rather
// than an ignored disposition, so that programs the engine starts get the
// default back when they are executed.
void letWriteFail(int) {}

}  // namespace

// Normal context.
void platform::startUp() {
  // Where the watcher started before (watch_posix.h), this was done then,
  // so that the watcher's copy of standard output is the same.
  posix::mendClosedStandardOutput();
  posix::takeStandardOutput();

  struct sigaction quiet = {};
  quiet.sa_handler = letWriteFail;
  sigemptyset(&quiet.sa_mask);
  sigaction(SIGPIPE, &quiet, nullptr);
  sigaction(SIGXFSZ, &quiet, nullptr);

  // Watched from outside, the process keeps nothing of a fault trap: only
  // the floating-point unit's setting, which decides what faults at all.
  if (posix::watchState() == posix::Watch::kWatched) {
    resetFloatingPoint();
  } else {
    installFaultTrap();
  }
}

// Normal context.
void platform::startEarly() { posix::startWatch(); }

// Fault context.
bool platform::endIsWatched() { return posix::watchState() == posix::Watch::kWatched; }

// Fault context.
void platform::handOverEnd() { posix::handOverEnd(); }

// Normal context.
void platform::runOutermost(void (*program)()) {
#if defined(__x86_64__)
  if (void* top = reserveScanStack()) scanharnessRunOnStack(top, program);
#endif
  // Without a stack of its own the program runs on the one it started on,
  // whose end the fault trap finds in the memory map.
  program();
  __builtin_unreachable();
}

}  // namespace rt
