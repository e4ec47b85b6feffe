// Fault context safe: the caller chains of reports on Windows. Reads the
// stack of the reported thread only, within its committed part.
#include <windows.h>

#include "../platform.h"
#include "thread_stack.h"

extern "C" void scanharnessCallOutermost(void (*fn)()) asm("scanharnessCallOutermost");

namespace rt::platform {

namespace {

// The stack of the reported thread: the faulting one when a fault is
// reported, the running one otherwise.
win32::ThreadStack reportedStack(std::uintptr_t stackPointer) {
  win32::ThreadStack stack = win32::faultingStack;
  if (stackPointer < stack.low || stackPointer >= stack.high) stack = win32::currentThreadStack();
  return stack;
}

}  // namespace

#if defined(_WIN64)

namespace {

// GCC's 64-bit Windows code keeps its frame pointer inside the frame, where
// the unwinder expects it, so the saved frame pointers do not form a chain.
// The chain is unwound instead, with the system's unwind tables.
struct Unwinding {
  CONTEXT start;
  win32::ThreadStack stack;
  bool valid;
};
Unwinding unwinding;

bool inStack(const win32::ThreadStack& stack, DWORD64 address) {
  return address >= stack.low && address + 8 <= stack.high;
}

// One frame up: false when it cannot be unwound without leaving the stack.
bool unwindOnce(CONTEXT& context, const win32::ThreadStack& stack) {
  if (!inStack(stack, context.Rsp)) return false;
  DWORD64 imageBase = 0;
  PRUNTIME_FUNCTION function = RtlLookupFunctionEntry(context.Rip, &imageBase, nullptr);
  if (function == nullptr) {
    // A leaf function: the return location is on top of the stack.
    context.Rip = *reinterpret_cast<const DWORD64*>(context.Rsp);
    context.Rsp += 8;
    return true;
  }
  // A function that addresses its frame through a frame register is unwound
  // from that register: where it does not point into the stack (code that
  // broke it), the chain ends here rather than the unwinder reading through
  // it.
  const auto* unwindInfo = reinterpret_cast<const BYTE*>(imageBase + function->UnwindData);
  if (unsigned frameRegister = unwindInfo[3] & 0x0F) {
    const DWORD64* registers = &context.Rax;
    if (!inStack(stack, registers[frameRegister])) return false;
  }
  void* handlerData = nullptr;
  DWORD64 establisherFrame = 0;
  RtlVirtualUnwind(UNW_FLAG_NHANDLER, imageBase, context.Rip, function, &context, &handlerData,
                   &establisherFrame, nullptr);
  return true;
}

bool isOutermost(DWORD64 returnLocation) {
  // The program's outermost frame returns into the thunk that called it;
  // that return leads out of the program and is not reported.
  auto thunk = reinterpret_cast<DWORD64>(&scanharnessCallOutermost);
  return returnLocation >= thunk && returnLocation < thunk + 32;
}

std::size_t walkUnwinding(const void* source, std::size_t limit, CallerVisitor visit,
                          void* visitContext) {
  const auto& from = *static_cast<const Unwinding*>(source);
  if (!from.valid) return 0;
  CONTEXT context = from.start;
  std::size_t walked = 0;
  while (walked < limit) {
    DWORD64 previous = context.Rsp;
    if (!unwindOnce(context, from.stack)) break;
    if (context.Rip == 0 || context.Rsp <= previous || isOutermost(context.Rip)) break;
    ++walked;
    visit(visitContext, context.Rip);
  }
  return walked;
}

}  // namespace

CallerChain callerChain(std::uintptr_t frame, std::uintptr_t stackPointer) {
  unwinding.stack = reportedStack(stackPointer);
  unwinding.valid = true;
  if (win32::haveFaultContext) {
    // A fault: the chain starts at the faulting function.
    unwinding.start = win32::faultContext;
  } else {
    // A run-time error raised on behalf of a caller: unwind from here up to
    // the frame whose stack pointer the raising function recorded.
    RtlCaptureContext(&unwinding.start);
    unwinding.valid = false;
    for (int i = 0; i < 64 && unwindOnce(unwinding.start, unwinding.stack); ++i) {
      if (unwinding.start.Rsp == frame) {
        unwinding.valid = true;
        break;
      }
      if (unwinding.start.Rsp > frame) break;
    }
  }
  return {walkUnwinding, &unwinding};
}

#else

namespace {

// Static storage for the chain of the report being written.
FrameChain reportChain;

}  // namespace

CallerChain callerChain(std::uintptr_t frame, std::uintptr_t stackPointer) {
  // The committed part of a thread's stack, [StackLimit, StackBase), is
  // readable throughout.
  win32::ThreadStack stack = reportedStack(stackPointer);
  reportChain = {frame, {stack.low, stack.high, readWordDirect}};
  return frameChain(reportChain);
}

#endif

}  // namespace rt::platform
