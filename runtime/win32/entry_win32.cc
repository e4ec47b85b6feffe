// The program's stack on Windows: the linker gives the main thread its 32 MiB
// stack reserve, and the program runs on it as the outermost frame of every
// caller chain.
#include <windows.h>

#include <csignal>

#include "../fault_trap.h"
#include "../platform.h"
#include "../run_error.h"
#include "console_win32.h"
#include "watch_win32.h"

// The hand-over point: a breakpoint that the watcher knows by its address
// (the rendezvous). Should the thread ever go on, it comes back to it.
extern "C" [[noreturn]] void scanharnessHandOver() asm("scanharnessHandOver");
asm(R"(
  .text
  .globl scanharnessHandOver
scanharnessHandOver:
  int3
  jmp scanharnessHandOver
)");

// Where the watcher sends a thread whose raised exception the system would
// otherwise dispatch through a frame that a handler can break (x86-64 under
// Wine, watcher_win32.cc). The thread comes here as the raising routine
// would return, with its frame intact below the stack pointer: back in that
// frame, the context it captured regains its instruction (the return
// address), and the routine's own call of the dispatcher goes on with the
// record and the context, as it does when no debugger is present.
extern "C" rt::win32::RedispatchSite scanharnessRedispatchAt;
rt::win32::RedispatchSite scanharnessRedispatchAt = {};
extern "C" void scanharnessRedispatch() asm("scanharnessRedispatch");
#if defined(__x86_64__)
asm(R"(
  .text
  .globl scanharnessRedispatch
scanharnessRedispatch:
  movq scanharnessRedispatchAt+8(%rip), %rax
  subq %rax, %rsp
  movq -8(%rsp,%rax), %rax
  movq scanharnessRedispatchAt+16(%rip), %rdx
  addq %rsp, %rdx
  movq %rax, 0xf8(%rdx)
  movq 0x80(%rdx), %rcx
  movl $1, %r8d
  jmpq *scanharnessRedispatchAt(%rip)
)");
#else
asm(R"(
  .text
  .globl scanharnessRedispatch
scanharnessRedispatch:
  int3
)");
#endif

// The C run-time library's settings for the signals of faults, which a
// program's start-up code of that library honours for a fault that nothing
// else handled (the harness has no such start-up code). The watcher sends
// such a fault's thread to scanharnessRunSignal(signal) on its own stack:
// the setting runs as that code runs it (a handler once, reset to the
// default first; an ignored signal stays ignored), and the thread then
// stops at one of the two breakpoints below: scanharnessSignalDone, where
// the watcher resumes the fault (which comes again unless the handler
// mended it), or scanharnessNoSignalSetting, where it reports the fault.
// A handler that leaves by a long jump leaves the fault behind.
extern "C" [[noreturn]] void scanharnessSignalDone() asm("scanharnessSignalDone");
extern "C" [[noreturn]] void scanharnessNoSignalSetting() asm("scanharnessNoSignalSetting");
asm(R"(
  .text
  .globl scanharnessSignalDone
scanharnessSignalDone:
  int3
  jmp scanharnessSignalDone
  .globl scanharnessNoSignalSetting
scanharnessNoSignalSetting:
  int3
  jmp scanharnessNoSignalSetting
)");

extern "C" [[noreturn]] void scanharnessRunSignal(int number) {
  // First the floating-point unit's pending exceptions, which would
  // otherwise come again at its next instruction, wherever that is (the
  // fault's own context comes back whole when the fault is resumed).
  asm volatile("fnclex");
  unsigned int control;
  asm volatile("stmxcsr %0" : "=m"(control));
  control &= ~0x3Fu;
  asm volatile("ldmxcsr %0" : : "m"(control));
  using Handler = void (*)(int);
  const Handler setting = std::signal(number, SIG_DFL);
  if (setting == SIG_DFL || setting == SIG_ERR) scanharnessNoSignalSetting();
  if (setting == SIG_IGN) {
    std::signal(number, SIG_IGN);
  } else {
    setting(number);
  }
  scanharnessSignalDone();
}

// Calls fn() with a null frame pointer.
extern "C" void scanharnessCallOutermost(void (*fn)()) asm("scanharnessCallOutermost");

#if defined(__x86_64__)
// With unwind information: exception dispatch walks every frame of the
// stack, and a frame it cannot unwind stops it.
asm(R"(
  .text
  .globl scanharnessCallOutermost
  .def scanharnessCallOutermost; .scl 2; .type 32; .endef
  .seh_proc scanharnessCallOutermost
scanharnessCallOutermost:
  pushq %rbp
  .seh_pushreg %rbp
  subq $32, %rsp
  .seh_stackalloc 32
  .seh_endprologue
  xorl %ebp, %ebp
  callq *%rcx
  addq $32, %rsp
  popq %rbp
  ret
  .seh_endproc
)");
#elif defined(__i386__)
asm(R"(
  .text
  .globl scanharnessCallOutermost
scanharnessCallOutermost:
  pushl %ebp
  movl 8(%esp), %eax
  xorl %ebp, %ebp
  calll *%eax
  popl %ebp
  ret
)");
#endif

namespace rt::platform {

namespace {

// Normal context.
// Windows refuses to start a program whose engine library lacks an export it
// imports. Some loaders (Wine) bind the missing export to a stub instead and
// start the program anyway; it then stops here, before its first output, as
// the system's loader would have stopped it.
void requireEngineExports() {
  HMODULE engine = GetModuleHandleA("tavi_kor.DLL");
  const char* missing = nullptr;
  if (engine == nullptr || GetProcAddress(engine, "TAVIKOR_Version") == nullptr) {
    missing = "TAVIKOR_Version";
  } else if (GetProcAddress(engine, "ScanSingleFile") == nullptr) {
    missing = "ScanSingleFile";
  }
  if (missing == nullptr) return;
  static const char kPrefix[] = "The procedure entry point ";
  static const char kSuffix[] =
      " could not be located in the dynamic link library tavi_kor.DLL.\r\n";
  HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
  DWORD written;
  WriteFile(error, kPrefix, sizeof kPrefix - 1, &written, nullptr);
  WriteFile(error, missing, static_cast<DWORD>(lstrlenA(missing)), &written, nullptr);
  WriteFile(error, kSuffix, sizeof kSuffix - 1, &written, nullptr);
  ExitProcess(STATUS_ENTRYPOINT_NOT_FOUND);
}

}  // namespace

// Normal context. The step before the engine's initialisers is the early
// library's (watch_win32.h), which the loader runs.
void startEarly() {}

// Fault context.
bool endIsWatched() { return win32::watchState() == win32::Watch::kWatched; }

// Fault context.
void handOverEnd() { scanharnessHandOver(); }

// Normal context.
void startUp() {
  requireEngineExports();
  win32::takeStandardOutput();
  // Debugged from outside, the process keeps nothing of a fault trap: only
  // the floating-point unit's setting, which decides what faults at all.
  if (endIsWatched()) {
    resetFloatingPoint();
  } else {
    installFaultTrap();
  }
}

// Normal context.
void runOutermost(void (*program)()) {
  scanharnessCallOutermost(program);
  __builtin_unreachable();
}

}  // namespace rt::platform
