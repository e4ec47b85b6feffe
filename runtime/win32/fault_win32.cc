// The fault trap on Windows: the unhandled-exception filter takes the faults
// of the table; a vectored handler takes stack overflows as well, which some
// systems (Wine) never hand to the filter.
//
// The vectored handler also sees every fault first-hand, before the system
// dispatches it through the engine's own handlers, and records it for its
// thread. An engine may handle its faults itself, so the record alone takes
// nothing; but when the system's dispatcher faults in turn while it walks a
// frame chain that the engine broke, the fault reported is the recorded one,
// not the dispatcher's. A recorded fault counts only while its dispatch is
// still under way: once a handler has dealt with it (execution continues,
// or the stack was unwound to the handler and used again), it is forgotten.
//
// On 64-bit Windows the system dispatches no fault whose stack pointer lies
// outside the thread's stack (a stack that the engine switched to by hand)
// to frame-based handlers or to the filter; the vectored handler takes it.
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

void* firstChanceHandler = nullptr;
void* handledHandler = nullptr;

// A stack to report a stack overflow from: the faulting one has none left.
// Only the owner of the fatal stop ever runs on it.
alignas(16) char reserveStack[65536];

// A fault of the table as a thread met it first.
struct FirstFault {
  DWORD code;  // 0: none recorded
  std::uintptr_t stackPointer;
  CONTEXT context;
  // Where the system keeps the fault's context while it dispatches it: on
  // the faulting thread's stack, unchanged until the dispatch ends.
  const CONTEXT* dispatched;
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
// Its unwind information says what it pushed, so that an unwinder walks
// from the report step into the faulting function.
asm(R"(
  .text
  .globl scanharnessFaultResume
  .def scanharnessFaultResume; .scl 2; .type 32; .endef
  .seh_proc scanharnessFaultResume
scanharnessFaultResume:
  pushq %r8
  .seh_stackalloc 8
  .seh_endprologue
  jmp scanharnessFaultReport
  .seh_endproc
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
// A null return location at the reserve stack's top ends every walk there;
// the unwind information says where it lies. The called function finds the
// stack aligned as after any call (the system's own code relies on it).
asm(R"(
  .text
  .globl scanharnessRunOnReserve
  .def scanharnessRunOnReserve; .scl 2; .type 32; .endef
  .seh_proc scanharnessRunOnReserve
scanharnessRunOnReserve:
  movq %rcx, %rsp
  pushq $0
  subq $40, %rsp
  .seh_stackalloc 40
  .seh_endprologue
  movq %rdx, %rax
  movq %r8, %rcx
  movq %r9, %rdx
  callq *%rax
  ud2
  .seh_endproc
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
  xorl %ebp, %ebp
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

// Fault context.
// The thread's stack: from the bottom of its reserve up to its base.
win32::ThreadStack wholeThreadStack() {
  win32::ThreadStack stack = win32::currentThreadStack();
  MEMORY_BASIC_INFORMATION region;
  if (stack.high != 0 &&
      VirtualQuery(reinterpret_cast<void*>(stack.high - 1), &region, sizeof region) != 0) {
    stack.low = reinterpret_cast<std::uintptr_t>(region.AllocationBase);
  }
  return stack;
}

#if defined(__x86_64__)
// Fault context.
bool onThreadStack(std::uintptr_t stackPointer) {
  win32::ThreadStack stack = wholeThreadStack();
  return stackPointer >= stack.low && stackPointer < stack.high;
}
#endif

// A fault as the filter or the vectored handler received it.
struct Delivery {
  EXCEPTION_POINTERS* pointers;
  const FirstFault* first;  // the fault that the thread met first, or null
};

// Fault context. The facts of the fault for decideFault: the first fault's
// where it is given, on the current stack either way.
void gatherFacts(void* raw, FaultFacts* facts) {
  const auto& delivery = *static_cast<const Delivery*>(raw);
  const CONTEXT& context = *delivery.pointers->ContextRecord;
  const CONTEXT& faulting = delivery.first != nullptr ? delivery.first->context : context;
  facts->exceptionCode = delivery.first != nullptr
                             ? delivery.first->code
                             : delivery.pointers->ExceptionRecord->ExceptionCode;
  facts->location = instructionOf(faulting);
  facts->framePointer = framePointerOf(faulting);
  facts->stackPointer = stackPointerOf(context);
  win32::ThreadStack stack = wholeThreadStack();
  facts->stackLow = stack.low;
  facts->stackHigh = stack.high;
  // The report step resumes only on the thread's own stack, which grows on
  // demand below its committed part: the system's own checks need the
  // thread's information block to describe the stack in use. Anywhere else
  // it runs on the reserve stack.
  if (facts->stackPointer >= stack.low && facts->stackPointer < stack.high) {
    facts->writableLow = stack.low + 3 * 4096;
    facts->writableHigh = stack.high;
  }
}

// Fault context.
// Takes the fault of `pointers`, or, where `first` is given, the earlier
// fault that the thread met first, resuming on the current context either
// way.
LONG takeFault(EXCEPTION_POINTERS* pointers, const FirstFault* first) {
  // Only the first thread to fault reports; another waits here for the
  // process to end. After a normal end the fault is the system's.
  Delivery delivery = {pointers, first};
  FaultDecision decision = decideFault(claimFatalStop, gatherFacts, &delivery);
  if (decision.action == FaultAction::kPassOn) return EXCEPTION_CONTINUE_SEARCH;
  EXCEPTION_RECORD& record = *pointers->ExceptionRecord;
  CONTEXT& context = *pointers->ContextRecord;
  const std::uintptr_t sp = stackPointerOf(context);
  win32::faultingStack = win32::currentThreadStack();
  win32::faultContext = first != nullptr ? first->context : context;
  win32::haveFaultContext = true;
  if (decision.action == FaultAction::kReportHere) reportFromReserve(decision.errorFrame, sp);

  // Resume at the report step on the faulting stack, aligned as at a call.
  // Windows keeps no red zone below the stack pointer. A single-step trap
  // leaves the trap flag set, and the report must not run traced.
  const std::uintptr_t ip = instructionOf(win32::faultContext);
  std::uintptr_t top = sp & ~std::uintptr_t{15};
#if defined(__x86_64__)
  context.Rsp = top;
  context.Rip = reinterpret_cast<DWORD64>(&scanharnessFaultResume);
  context.Rcx = decision.errorFrame;
  context.Rdx = sp;
  context.R8 = ip;
#else
  context.Esp = top;
  context.Eip = reinterpret_cast<DWORD>(&scanharnessFaultResume);
  context.Ecx = decision.errorFrame;
  context.Edx = sp;
  context.Eax = ip;
#endif
  context.EFlags &= ~(kTrapFlag | kDirectionFlag);
  record.ExceptionCode = 0;
  return EXCEPTION_CONTINUE_EXECUTION;
}

// What the GNU tools' C++ run-time raises for a throw: one that no handler
// takes goes back to the thrower, whose run-time then ends the process as
// for an exception that nothing catches (the watcher does the same).
constexpr DWORD kGnuThrow = 0x20474343;

// Fault context.
LONG WINAPI faultTrapFilter(EXCEPTION_POINTERS* pointers) {
  if (pointers->ExceptionRecord->ExceptionCode == kGnuThrow) return EXCEPTION_CONTINUE_EXECUTION;
  return takeFault(pointers, nullptr);
}

// Fault context.
// Whether the thread's recorded fault is still being dispatched: its context
// lies where the system put it, unchanged. Once a handler has dealt with it
// and the thread went on, that memory holds other things.
bool stillDispatched(const FirstFault& first, std::uintptr_t stackPointer) {
  auto at = reinterpret_cast<std::uintptr_t>(first.dispatched);
  if (first.code == 0 || at <= stackPointer || at - stackPointer > kDispatchReach) return false;
  const auto* saved = reinterpret_cast<const unsigned char*>(&first.context);
  const auto* live = reinterpret_cast<const unsigned char*>(first.dispatched);
  for (std::size_t i = 0; i < sizeof(CONTEXT); ++i) {
    if (saved[i] != live[i]) return false;
  }
  return true;
}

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
  // fault, while that fault is still being dispatched, is a fault in its
  // dispatch: report the recorded one.
  if (first != nullptr && first->code != 0 && ip >= dispatcherLow && ip < dispatcherHigh &&
      sp < first->stackPointer && first->stackPointer - sp <= kDispatchReach &&
      stillDispatched(*first, sp)) {
    return takeFault(pointers, first);
  }
  if (code == EXCEPTION_STACK_OVERFLOW) return takeFault(pointers, nullptr);
#if defined(__x86_64__)
  // Off the thread's stack the system dispatches no further.
  if (!onThreadStack(sp)) return takeFault(pointers, nullptr);
#endif
  if (first != nullptr) {
    first->code = code;
    first->stackPointer = sp;
    first->context = context;
    first->dispatched = pointers->ContextRecord;
  }
  return EXCEPTION_CONTINUE_SEARCH;
}

// Fault context.
// Runs when execution continues after an exception that a handler dealt
// with (a vectored or frame-based handler that answered "continue"): the
// thread's recorded fault is over.
LONG CALLBACK faultHandled(EXCEPTION_POINTERS*) {
  if (FirstFault* first = recordOf(GetCurrentThreadId())) first->code = 0;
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
  handledHandler = AddVectoredContinueHandler(1, faultHandled);
  // The C run-time's start-up has reset the floating-point unit already;
  // the harness's own setting comes after it.
  resetFloatingPoint();
}

// Fault context.
void removeFaultTrap() {
  SetUnhandledExceptionFilter(nullptr);
  if (firstChanceHandler != nullptr) RemoveVectoredExceptionHandler(firstChanceHandler);
  if (handledHandler != nullptr) RemoveVectoredContinueHandler(handledHandler);
  firstChanceHandler = nullptr;
  handledHandler = nullptr;
}

}  // namespace platform

}  // namespace rt
