// The process entry on POSIX. The program runs on a stack of its own, so that
// it has 32 MiB whatever stack limit the process inherited, with a guard area
// that turns exhaustion into a recognisable fault.
#include <sys/mman.h>

#include "../platform.h"
#include "../process.h"
#include "../run_error.h"
#include "scan_stack.h"

#if defined(__x86_64__)
// Calls fn(arg) with the stack pointer at `top` and a null frame pointer, so
// that the called function is the outermost frame of every caller chain.
extern "C" void scanharnessRunOnStack(void* top, void (*fn)(void*), void* arg);
asm(R"(
  .text
  .globl scanharnessRunOnStack
  .hidden scanharnessRunOnStack
  .type scanharnessRunOnStack, @function
scanharnessRunOnStack:
  .cfi_startproc
  pushq %rbp
  .cfi_def_cfa_offset 16
  pushq %rbx
  .cfi_def_cfa_offset 24
  movq %rsp, %rbx
  .cfi_def_cfa_register %rbx
  movq %rdi, %rsp
  movq %rdx, %rdi
  xorl %ebp, %ebp
  callq *%rsi
  movq %rbx, %rsp
  .cfi_def_cfa_register %rsp
  popq %rbx
  .cfi_def_cfa_offset 16
  popq %rbp
  .cfi_def_cfa_offset 8
  ret
  .cfi_endproc
  .size scanharnessRunOnStack, .-scanharnessRunOnStack
)");
#endif

namespace rt {

namespace {

Program theProgram = nullptr;

[[gnu::noinline]] void runProgram(void*) {
  initServices();
  theProgram();
  exitSequence();
}

// Reserves the guard and the stack in one mapping; pages are committed by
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

}  // namespace

void processEntry(Program program) {
  platform::startUp();
  theProgram = program;
#if defined(__x86_64__)
  if (void* top = reserveScanStack()) scanharnessRunOnStack(top, runProgram, nullptr);
#endif
  // Without a stack of its own the program runs on the one it started on,
  // whose end the fault trap finds in the memory map.
  runProgram(nullptr);
  __builtin_unreachable();
}

}  // namespace rt
