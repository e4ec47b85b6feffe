// The stacks of threads on Windows, and what the fault trap leaves for the
// exit sequence: the stack and the processor context of the faulting thread.
#ifndef SCANHARNESS_RUNTIME_WIN32_STACK_WIN32_H
#define SCANHARNESS_RUNTIME_WIN32_STACK_WIN32_H

#include <windows.h>

#include <cstdint>

namespace rt::win32 {

struct ThreadStack {
  std::uintptr_t low = 0;
  std::uintptr_t high = 0;
};

// The stack of the thread whose fault is being reported, recorded when the
// fault was taken: a stack overflow is reported from a reserve stack.
extern ThreadStack faultingStack;

// The processor context of the fault being reported, saved when the fault
// was taken; 64-bit Windows walks the caller chain from it.
extern CONTEXT faultContext;
extern bool haveFaultContext;

// The process that the module map describes: null for this one; the watcher
// sets the scan's.
extern HANDLE inspectedProcess;

// The calling thread's stack, from its thread information block.
ThreadStack currentThreadStack();

// The calling thread's information block. Read directly: the system header's
// accessor trips a false array-bounds warning in this compiler.
inline void* currentThreadBlock() {
  void* block;
#if defined(__x86_64__)
  asm("movq %%gs:0x30, %0" : "=r"(block));
#else
  asm("movl %%fs:0x18, %0" : "=r"(block));
#endif
  return block;
}

}  // namespace rt::win32

#endif
