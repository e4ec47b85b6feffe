// The fault trap on Windows: the unhandled-exception filter takes the faults
// of the table; a vectored handler takes stack overflows as well, which some
// systems (Wine) never hand to the filter.
//
// The vectored handler also sees every fault first-hand, before the system
// dispatches it through the engine's own handlers, and records it for its
// thread. An engine may handle its faults itself, so the record alone takes
// nothing; but when the system's dispatcher faults in turn while it walks a
// frame chain that the engine broke, the fault reported is the recorded one,
// not the dispatcher's.
//
// Fault context: everything in this file except installFaultTrap runs while an
// exception is dispatched, or after one, on the faulting thread.
#include <windows.h>

#include "../fatal_stop.h"
#include "../fault_trap.h"
#include "../platform.h"
#include "stack_win32.h"

namespace rt {

namespace win32 {

ThreadStack faultingStack;
CONTEXT faultContext;
bool haveFaultContext = false;

}  // namespace win32

namespace {

constexpr DWORD kTrapFlag = 0x100;
constexpr DWORD kDirectionFlag = 0x400;

// The stack identity: the stack segment at start-up.
WORD stackIdentity = 0;
void* firstChanceHandler = nullptr;

// A stack to report a stack overflow from: the faulting one has none left.
// Only the owner of the fatal stop ever runs on it.
alignas(16) char reserveStack[65536];

// A fault of the table as a thread met it first.
struct FirstFault {
  DWORD code;  // 0: none recorded
  std::uintptr_t stackPointer;
  CONTEXT context;
};

// One record per thread, found by thread identity; a slot, once taken,
// stays its thread's.
constexpr int kRecordedThreads = 64;
LONG volatile recordThreads[kRecordedThreads];
FirstFault firstFaults[kRecordedThreads];

// The system's exception dispatcher and unwinder live in this image.
std::uintptr_t dispatcherLow = 0;
std::uintptr_t dispatcherHigh = 0;

// How far below a fault the system's dispatch of it still runs.
constexpr std::uintptr_t kDispatchReach = 0x10000;

// Fault context.
FirstFault* recordOf(DWORD thread) {
  for (int i = 0; i < kRecordedThreads; ++i) {
    if (recordThreads[i] == static_cast<LONG>(thread)) return &firstFaults[i];
  }
  for (int i = 0; i < kRecordedThreads; ++i) {
    if (InterlockedCompareExchange(&recordThreads[i], static_cast<LONG>(thread), 0) == 0) {
      return &firstFaults[i];
    }
  }
  return nullptr;
}

// Fault context: a context's instruction, stack and frame registers.
#if defined(__x86_64__)
std::uintptr_t instructionOf(const CONTEXT& context) { return context.Rip; }
std::uintptr_t stackPointerOf(const CONTEXT& context) { return context.Rsp; }
std::uintptr_t framePointerOf(const CONTEXT& context) { return context.Rbp; }
#else
std::uintptr_t instructionOf(const CONTEXT& context) { return context.Eip; }
std::uintptr_t stackPointerOf(const CONTEXT& context) { return context.Esp; }
std::uintptr_t framePointerOf(const CONTEXT& context) { return context.Ebp; }
#endif

}  // namespace

// Fault context.
// Where a taken fault resumes: the report step, on the faulting thread with
// the faulting frame still current.
extern "C" [[noreturn]] [[gnu::used]] void scanharnessFaultReport(std::uintptr_t errorFrame,
                                                                  std::uintptr_t stackPointer) {
  reportPendingFault(errorFrame, stackPointer);
}

// The way in: arguments come in registers, so that nothing has to be written
// to the faulting stack while the exception's own records lie there. The
// entry pushes the faulting instruction's address as the report step's
// return address, so that the stack unwinds from the report step into the
// faulting function, as if the fault had called it.
extern "C" void scanharnessFaultResume() asm("scanharnessFaultResume");
#if defined(__x86_64__)
// rcx: error frame, rdx: faulting stack pointer, r8: faulting instruction.
asm(R"(
  .text
  .globl scanharnessFaultResume
scanharnessFaultResume:
  pushq %r8
  jmp scanharnessFaultReport
)");
#else
// ecx: error frame, edx: faulting stack pointer, eax: faulting instruction.
asm(R"(
  .text
  .globl scanharnessFaultResume
scanharnessFaultResume:
  pushl %edx
  pushl %ecx
  pushl %eax
  jmp _scanharnessFaultReport
)");
#endif

// Calls fn(first, second) on the stack whose top is `top`; never returns.
extern "C" [[noreturn]] void scanharnessRunOnReserve(
    void* top, void (*fn)(std::uintptr_t, std::uintptr_t), std::uintptr_t first,
    std::uintptr_t second) asm("scanharnessRunOnReserve");

#if defined(__x86_64__)
asm(R"(
  .text
  .globl scanharnessRunOnReserve
scanharnessRunOnReserve:
  movq %rcx, %rsp
  subq $32, %rsp
  movq %rdx, %rax
  movq %r8, %rcx
  movq %r9, %rdx
  callq *%rax
  ud2
)");
#else
asm(R"(
  .text
  .globl scanharnessRunOnReserve
scanharnessRunOnReserve:
  movl 4(%esp), %eax
  movl 8(%esp), %ecx
  movl 12(%esp), %edx
  movl 16(%esp), %esi
  movl %eax, %esp
  subl $8, %esp
  pushl %esi
  pushl %edx
  calll *%ecx
  ud2
)");
#endif

namespace {

// Fault context.
[[noreturn]] void reportFromReserve(std::uintptr_t errorFrame, std::uintptr_t stackPointer) {
  // The thread information block must describe the stack in use, or the
  // system's own stack checks fail on the first call.
  auto* tib = static_cast<NT_TIB*>(win32::currentThreadBlock());
  tib->StackLimit = reserveStack;
  tib->StackBase = reserveStack + sizeof reserveStack;
  scanharnessRunOnReserve(reserveStack + sizeof reserveStack, reportPendingFault, errorFrame,
                          stackPointer);
}

// Takes the fault of `pointers`, or, where `first` is given, the earlier
// fault that the thread met first, resuming on the current context either
// way.
LONG takeFault(EXCEPTION_POINTERS* pointers, const FirstFault* first) {
  // Only the first thread to fault reports; another waits here for the
  // process to end. After a normal end the fault is the system's.
  if (claimFatalStop() == StopClaim::kNormalEnd) return EXCEPTION_CONTINUE_SEARCH;
  EXCEPTION_RECORD& record = *pointers->ExceptionRecord;
  CONTEXT& context = *pointers->ContextRecord;
  const CONTEXT& faulting = first != nullptr ? first->context : context;
  const DWORD code = first != nullptr ? first->code : record.ExceptionCode;
  const std::uintptr_t ip = instructionOf(faulting);
  const std::uintptr_t sp = stackPointerOf(context);
  // The frame register starts the caller chain where it holds a frame of the
  // faulting stack; the fault is taken whatever it holds.
  std::uintptr_t errorFrame = faulting.SegSs == stackIdentity ? framePointerOf(faulting) : 0;
  if (!faultTrap(code, ip)) return EXCEPTION_CONTINUE_SEARCH;
  win32::faultingStack = win32::currentThreadStack();
  win32::faultContext = faulting;
  win32::haveFaultContext = true;
  if (record.ExceptionCode == EXCEPTION_STACK_OVERFLOW) reportFromReserve(errorFrame, sp);

  // Resume at the report step on the faulting stack, aligned as at a call.
  // Windows keeps no red zone below the stack pointer. A single-step trap
  // leaves the trap flag set, and the report must not run traced.
  std::uintptr_t top = sp & ~std::uintptr_t{15};
#if defined(__x86_64__)
  context.Rsp = top;
  context.Rip = reinterpret_cast<DWORD64>(&scanharnessFaultResume);
  context.Rcx = errorFrame;
  context.Rdx = sp;
  context.R8 = ip;
#else
  context.Esp = top;
  context.Eip = reinterpret_cast<DWORD>(&scanharnessFaultResume);
  context.Ecx = errorFrame;
  context.Edx = sp;
  context.Eax = ip;
#endif
  context.EFlags &= ~(kTrapFlag | kDirectionFlag);
  record.ExceptionCode = 0;
  return EXCEPTION_CONTINUE_EXECUTION;
}

LONG WINAPI faultTrapFilter(EXCEPTION_POINTERS* pointers) { return takeFault(pointers, nullptr); }

// Fault context.
// Sees every exception first, on the thread that raised it.
LONG CALLBACK firstChance(EXCEPTION_POINTERS* pointers) {
  const DWORD code = pointers->ExceptionRecord->ExceptionCode;
  FaultMapping mapping;
  if (!mapFault(code, &mapping)) return EXCEPTION_CONTINUE_SEARCH;
  const CONTEXT& context = *pointers->ContextRecord;
  const std::uintptr_t ip = instructionOf(context);
  const std::uintptr_t sp = stackPointerOf(context);
  FirstFault* first = recordOf(GetCurrentThreadId());
  // A fault of the system's dispatcher just below the thread's recorded
  // fault is a fault in that fault's dispatch: report the recorded one.
  if (first != nullptr && first->code != 0 && ip >= dispatcherLow && ip < dispatcherHigh &&
      sp < first->stackPointer && first->stackPointer - sp <= kDispatchReach) {
    return takeFault(pointers, first);
  }
  if (code == EXCEPTION_STACK_OVERFLOW) return takeFault(pointers, nullptr);
  if (first != nullptr) {
    first->code = code;
    first->stackPointer = sp;
    first->context = context;
  }
  return EXCEPTION_CONTINUE_SEARCH;
}

}  // namespace

namespace platform {

// Normal context.
void installFaultTrap() {
  if (HMODULE dispatcher = GetModuleHandleA("ntdll.dll")) {
    auto base = reinterpret_cast<std::uintptr_t>(dispatcher);
    auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    dispatcherLow = base;
    dispatcherHigh = base + nt->OptionalHeader.SizeOfImage;
  }
  SetUnhandledExceptionFilter(faultTrapFilter);
  firstChanceHandler = AddVectoredExceptionHandler(1, firstChance);
  asm volatile("movw %%ss, %0" : "=r"(stackIdentity));
  // The C run-time's start-up has reset the floating-point unit already;
  // the harness's own setting comes after it.
  resetFloatingPoint();
}

// Fault context.
void removeFaultTrap() {
  SetUnhandledExceptionFilter(nullptr);
  if (firstChanceHandler != nullptr) RemoveVectoredExceptionHandler(firstChanceHandler);
  firstChanceHandler = nullptr;
}

}  // namespace platform

}  // namespace rt
