// The fault trap on Linux x86-64: handlers for the signals that processor
// faults raise, turned into the exception codes of the portable trap.
//
// Fault context: everything in this file except installFaultTrap runs inside a signal
// handler or after one, on whichever thread faulted. Only system calls,
// static storage and the portable fault-safe code.
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstdint>

#include "../fatal_stop.h"
#include "../fault_trap.h"
#include "../platform.h"
#include "../x86_decode.h"
#include "fault_facts_posix.h"
#include "signal_map.h"
#include "stack_posix.h"

#if !defined(__x86_64__)
#error "the POSIX fault trap reads x86-64 signal contexts"
#endif

// The handler's way in. The kernel delivers a signal with the interrupted
// code's alignment-check flag still set, and with it set every misaligned
// access of the handler would fault again: the flag is cleared before any
// compiled code runs.
extern "C" void scanharnessFaultEntry(int, siginfo_t*, void*);
extern "C" void scanharnessOnFault(int, siginfo_t*, void*);
asm(R"(
  .text
  .globl scanharnessFaultEntry
  .hidden scanharnessFaultEntry
  .type scanharnessFaultEntry, @function
scanharnessFaultEntry:
  .cfi_startproc
  pushfq
  .cfi_adjust_cfa_offset 8
  andq $~0x40000, (%rsp)
  popfq
  .cfi_adjust_cfa_offset -8
  jmp scanharnessOnFault
  .cfi_endproc
  .size scanharnessFaultEntry, .-scanharnessFaultEntry
)");

namespace rt {

namespace {

constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP};
constexpr std::uint64_t kTrapFlag = 0x100;
constexpr std::uint64_t kDirectionFlag = 0x400;
constexpr std::uint64_t kAlignmentCheckFlag = 0x40000;
// The red zone below the stack pointer that leaf code may use.
constexpr std::uintptr_t kRedZone = 128;

// The harness's own process. A fault in any other (a child that the engine
// forked, even one that shares this memory) is none of the trap's business.
pid_t harnessProcess = 0;

// Fault context (the fault's thread, outside the handler). Where a taken
// fault resumes: the report step, with the faulting frame still current.
extern "C" [[noreturn]] [[gnu::used]] void scanharnessFaultReport(std::uintptr_t errorFrame,
                                                                  std::uintptr_t stackPointer) {
  reportPendingFault(errorFrame, stackPointer);
}

// Fault context.
x86::Registers registersOf(const mcontext_t& m) {
  static const int kOrder[16] = {REG_RAX, REG_RCX, REG_RDX, REG_RBX, REG_RSP, REG_RBP,
                                 REG_RSI, REG_RDI, REG_R8,  REG_R9,  REG_R10, REG_R11,
                                 REG_R12, REG_R13, REG_R14, REG_R15};
  x86::Registers registers;
  for (int i = 0; i < 16; ++i) registers.gpr[i] = static_cast<std::uint64_t>(m.gregs[kOrder[i]]);
  registers.rip = static_cast<std::uint64_t>(m.gregs[REG_RIP]);
  return registers;
}

// Fault context.
posix::SignalFacts factsOf(int signal, const siginfo_t& info, const ucontext_t& context,
                           const posix::FaultingStack& stack) {
  const mcontext_t& m = context.uc_mcontext;
  posix::FpuState fpu;
  if (m.fpregs != nullptr) fpu = {m.fpregs->cwd, m.fpregs->swd, m.fpregs->mxcsr};
  return posix::gatherSignalFacts(signal, info.si_code,
                                  reinterpret_cast<std::uintptr_t>(info.si_addr), registersOf(m),
                                  m.fpregs != nullptr ? &fpu : nullptr, stack.bounds);
}

// Fault context.
// Hands the signal to the system's default handling, as if no trap were
// installed. A processor fault recurs by itself when the handler returns
// (the instruction runs again); a trap, which resumes after its instruction,
// and a signal sent by a process are raised again.
void passOn(int signal, bool recurs) {
  struct sigaction defaults = {};
  defaults.sa_handler = SIG_DFL;
  sigaction(signal, &defaults, nullptr);
  if (recurs) return;
  // Unblocked straight through the kernel: in this program sigprocmask is
  // the harness's own wrapper (threads_posix.cc), which is no call for a
  // signal handler (its first call looks the system's call up).
  const std::uint64_t only = std::uint64_t{1} << (signal - 1);
  syscall(SYS_rt_sigprocmask, SIG_UNBLOCK, &only, nullptr, sizeof only);
  syscall(SYS_tgkill, syscall(SYS_getpid), syscall(SYS_gettid), signal);
}

// A fault as the handler received it.
struct Delivery {
  int signal;
  const siginfo_t* info;
  const ucontext_t* context;
};

// Fault context. The facts of the fault for decideFault.
void gatherFacts(void* raw, FaultFacts* facts) {
  const auto& delivery = *static_cast<const Delivery*>(raw);
  const mcontext_t& m = delivery.context->uc_mcontext;
  auto rsp = static_cast<std::uintptr_t>(m.gregs[REG_RSP]);
  posix::FaultingStack stack = posix::faultingStack(rsp);
  facts->exceptionCode =
      posix::exceptionFor(factsOf(delivery.signal, *delivery.info, *delivery.context, stack));
  facts->location = static_cast<std::uintptr_t>(m.gregs[REG_RIP]);
  facts->framePointer = static_cast<std::uintptr_t>(m.gregs[REG_RBP]);
  facts->stackPointer = rsp;
  facts->stackLow = stack.window.low;
  facts->stackHigh = stack.window.high;
  facts->writableLow = stack.writableLow;
  facts->writableHigh = stack.writableHigh;
  facts->reservedBelow = kRedZone;
}

}  // namespace

// Fault context.
extern "C" void scanharnessOnFault(int signal, siginfo_t* info, void* raw) {
  // An engine that set the trap's disposition back with signal(),
  // bsd_signal() or sigset() dropped its SA_SIGINFO: the system then fills
  // in no signal information, and what lies there is whatever the stack held
  // before. Nothing can be told from it, not even whether the signal is a
  // fault: it goes to the system's default handling, every time.
  struct sigaction current = {};
  if (sigaction(signal, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) == 0) {
    passOn(signal, false);
    return;
  }
  // A child process dies by its fault as it would without the harness;
  // nothing of the harness's state is touched in it.
  if (static_cast<pid_t>(syscall(SYS_getpid)) != harnessProcess) {
    passOn(signal, info->si_code > 0 && signal != SIGTRAP);
    return;
  }
  // A signal sent by a process is no processor fault.
  if (info->si_code <= 0) {
    passOn(signal, false);
    return;
  }
  // A report that ran off the end of this thread's signal stack, into the
  // inaccessible page below it, cannot go on: the system delivers a fault
  // there at the top of the signal stack again, over the report's own
  // frames, and the faults would go round for ever. The process dies by
  // the fault instead. The report has run off when the stack pointer is at
  // the bottom of the signal stack or in the page below (a stack pointer
  // equal to the bottom no longer counts as on it), or when the faulting
  // access is in that page (a frame larger than a page).
  stack_t signalStack = {};
  auto faultingRsp =
      static_cast<std::uintptr_t>(static_cast<ucontext_t*>(raw)->uc_mcontext.gregs[REG_RSP]);
  if (sigaltstack(nullptr, &signalStack) == 0 && signalStack.ss_sp != nullptr) {
    auto low = reinterpret_cast<std::uintptr_t>(signalStack.ss_sp);
    auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
    bool stackBelow = faultingRsp <= low && low - faultingRsp <= posix::kPage;
    bool accessBelow = signal == SIGSEGV && address < low && low - address <= posix::kPage;
    if (stackBelow || accessBelow) {
      passOn(signal, signal != SIGTRAP);
      return;
    }
  }
  // Only the first thread to fault reports; another thread waits here for
  // the process to end. A fault after the run has ended normally (the trap
  // is about to go) is left to the system.
  auto& context = *static_cast<ucontext_t*>(raw);
  Delivery delivery = {signal, info, &context};
  FaultDecision decision = decideFault(claimFatalStop, gatherFacts, &delivery);
  if (decision.action == FaultAction::kPassOn) {
    passOn(signal, signal != SIGTRAP);
    return;
  }
  mcontext_t& m = context.uc_mcontext;
  auto rsp = static_cast<std::uintptr_t>(m.gregs[REG_RSP]);
  // No stack to resume on: report from here, on the signal stack.
  if (decision.action == FaultAction::kReportHere) reportPendingFault(decision.errorFrame, rsp);
  // Resume at the report step as if the faulting instruction had called it:
  // an aligned stack below the red zone, the faulting frame pointer
  // untouched. Nothing is written to that stack from here: on a thread
  // without the signal stack, this very context lies there.
  std::uintptr_t top = ((rsp - kRedZone) & ~std::uintptr_t{15}) - 8;
  m.gregs[REG_RSP] = static_cast<greg_t>(top);
  m.gregs[REG_RIP] = reinterpret_cast<greg_t>(&scanharnessFaultReport);
  m.gregs[REG_RDI] = static_cast<greg_t>(decision.errorFrame);
  m.gregs[REG_RSI] = static_cast<greg_t>(rsp);
  // A single-step trap leaves the trap flag set, and the report must not be
  // traced instruction by instruction; the calling convention wants the
  // direction flag clear; the report's own accesses must not fault for
  // alignment.
  m.gregs[REG_EFL] &= ~static_cast<greg_t>(kTrapFlag | kDirectionFlag | kAlignmentCheckFlag);
}

namespace platform {

// Normal context.
void installFaultTrap() {
  harnessProcess = static_cast<pid_t>(syscall(SYS_getpid));
  // The program's thread gets its signal stack the way every other does,
  // with the fault signals unblocked (a parent may have started the program
  // with them blocked); its stack's bounds are recorded once it runs on the
  // program's own stack.
  alignas(posix::kPage) static char signalStack[posix::kSignalStackBlock];
  posix::installSignalStack(signalStack);
  struct sigaction trap = {};
  trap.sa_sigaction = scanharnessFaultEntry;
  // SA_NODEFER: a fault while a report is written from the handler itself
  // is taken like any other.
  trap.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
  sigemptyset(&trap.sa_mask);
  for (int s : kFaultSignals) sigaction(s, &trap, nullptr);

  resetFloatingPoint();
}

// Fault context.
void removeFaultTrap() {
  // Only a trap that was installed goes: the dispositions are otherwise the
  // engine's own.
  if (harnessProcess == 0) return;
  struct sigaction defaults = {};
  defaults.sa_handler = SIG_DFL;
  for (int s : kFaultSignals) sigaction(s, &defaults, nullptr);
}

}  // namespace platform

}  // namespace rt
