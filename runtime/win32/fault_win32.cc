// The fault trap on Windows: the unhandled-exception filter takes the faults
// of the table; a vectored handler takes stack overflows as well, which some
// systems (Wine) never hand to the filter.
//
// Fault context: everything in this file except startUp runs while an
// exception is dispatched, or after one, on the faulting thread.
#include <windows.h>

#include "../fault_trap.h"
#include "../platform.h"
#include "thread_stack.h"

namespace rt {

namespace {

constexpr DWORD kTrapFlag = 0x100;
constexpr DWORD kDirectionFlag = 0x400;

// The stack identity: the stack segment at start-up.
WORD stackIdentity = 0;
void* overflowHandler = nullptr;

// A stack to report a stack overflow from: the faulting one has none left.
alignas(16) char reserveStack[65536];

}  // namespace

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

[[noreturn]] void reportFromReserve(std::uintptr_t errorFrame, std::uintptr_t stackPointer) {
  // The thread information block must describe the stack in use, or the
  // system's own stack checks fail on the first call.
  auto* tib = static_cast<NT_TIB*>(win32::currentThreadBlock());
  tib->StackLimit = reserveStack;
  tib->StackBase = reserveStack + sizeof reserveStack;
  win32::terminateOnExit = true;
  scanharnessRunOnReserve(reserveStack + sizeof reserveStack, reportPendingFault, errorFrame,
                          stackPointer);
}

LONG takeFault(EXCEPTION_POINTERS* pointers) {
  EXCEPTION_RECORD& record = *pointers->ExceptionRecord;
  CONTEXT& context = *pointers->ContextRecord;
#if defined(__x86_64__)
  std::uintptr_t ip = context.Rip;
  std::uintptr_t sp = context.Rsp;
  std::uintptr_t fp = context.Rbp;
#else
  std::uintptr_t ip = context.Eip;
  std::uintptr_t sp = context.Esp;
  std::uintptr_t fp = context.Ebp;
#endif
  std::uintptr_t errorFrame = context.SegSs == stackIdentity ? fp : 0;
  if (!faultTrap(record.ExceptionCode, ip)) return EXCEPTION_CONTINUE_SEARCH;
  win32::faultingStack = win32::currentThreadStack();
  win32::faultContext = context;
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

LONG WINAPI faultTrapFilter(EXCEPTION_POINTERS* pointers) { return takeFault(pointers); }

LONG CALLBACK stackOverflowHandler(EXCEPTION_POINTERS* pointers) {
  if (pointers->ExceptionRecord->ExceptionCode != EXCEPTION_STACK_OVERFLOW) {
    return EXCEPTION_CONTINUE_SEARCH;
  }
  return takeFault(pointers);
}

}  // namespace

namespace platform {

void startUp() {
  SetUnhandledExceptionFilter(faultTrapFilter);
  overflowHandler = AddVectoredExceptionHandler(1, stackOverflowHandler);
  asm volatile("movw %%ss, %0" : "=r"(stackIdentity));
  // The C run-time's start-up has reset the floating-point unit already;
  // the harness's own setting comes after it.
  resetFloatingPoint();
}

void removeFaultTrap() {
  SetUnhandledExceptionFilter(nullptr);
  if (overflowHandler != nullptr) RemoveVectoredExceptionHandler(overflowHandler);
  overflowHandler = nullptr;
}

}  // namespace platform

}  // namespace rt
