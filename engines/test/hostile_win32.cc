// The engine at its most hostile on Windows: what it shares with the
// harness in the exception machinery (unhandled-exception filters, vectored
// and frame handlers, the C run-time library's signal(), stacks, guard
// pages, handles, threads), used through every route, then a fault.
#include <windows.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "hostile.h"

namespace testengine {

namespace {

int* volatile nowhere = nullptr;
volatile int intSink;

[[gnu::noinline]] void writeNowhere() { *nowhere = 1; }

// A store to address 16 and the instruction after it, for handlers that
// step over the store.
extern "C" void storeNowhere() asm("testengineHostileStoreNowhere");
extern "C" char faultingStore[] asm("testengineHostileStore");
extern "C" char afterStore[] asm("testengineHostileAfterStore");
asm(R"(
  .text
  .globl testengineHostileStoreNowhere
testengineHostileStoreNowhere:
  xorl %eax, %eax
testengineHostileStore:
  movl $1, 16(%eax)
testengineHostileAfterStore:
  ret
)");

LONG CALLBACK stepOverStore(EXCEPTION_POINTERS* pointers) {
  if (pointers->ExceptionRecord->ExceptionCode != EXCEPTION_ACCESS_VIOLATION ||
      pointers->ExceptionRecord->ExceptionAddress != faultingStore) {
    return EXCEPTION_CONTINUE_SEARCH;
  }
#if defined(__x86_64__)
  pointers->ContextRecord->Rip = reinterpret_cast<DWORD64>(afterStore);
#else
  pointers->ContextRecord->Eip = reinterpret_cast<DWORD>(afterStore);
#endif
  return EXCEPTION_CONTINUE_EXECUTION;
}

// Unhandled-exception filters of every answer, as crash reporters have them.
LONG WINAPI filterExecutes(EXCEPTION_POINTERS*) { return EXCEPTION_EXECUTE_HANDLER; }
LONG WINAPI filterSearches(EXCEPTION_POINTERS*) { return EXCEPTION_CONTINUE_SEARCH; }
LONG WINAPI filterContinues(EXCEPTION_POINTERS*) { return EXCEPTION_CONTINUE_EXECUTION; }

// A vectored handler that goes on without mending anything.
LONG CALLBACK continuesUnmended(EXCEPTION_POINTERS*) { return EXCEPTION_CONTINUE_EXECUTION; }

// Calls fn() under a frame handler of the engine's own, which takes a stack
// overflow or an access violation below it and resumes after the call,
// answering 1 (fn's own answer otherwise).
extern "C" int guardedCall(int (*fn)()) asm("testengineGuardedCall");
extern "C" char guardedLanding[] asm("testengineGuardedLanding");

bool recoverable(DWORD code) {
  return code == EXCEPTION_STACK_OVERFLOW || code == EXCEPTION_ACCESS_VIOLATION;
}

#if defined(__x86_64__)
extern "C" EXCEPTION_DISPOSITION frameHandler(
    EXCEPTION_RECORD* record, void* frame, CONTEXT*,
    DISPATCHER_CONTEXT* dispatch) asm("testengineFrameHandler");
asm(R"(
  .text
  .globl testengineGuardedCall
  .def testengineGuardedCall; .scl 2; .type 32; .endef
  .seh_proc testengineGuardedCall
testengineGuardedCall:
  pushq %rbp
  .seh_pushreg %rbp
  subq $32, %rsp
  .seh_stackalloc 32
  .seh_endprologue
  callq *%rcx
  .globl testengineGuardedLanding
testengineGuardedLanding:
  nop
  addq $32, %rsp
  popq %rbp
  ret
  .seh_handler testengineFrameHandler, @except
  .seh_endproc
)");

// The handler unwinds to the landing with a context of its own to work in:
// the one it is given lies in the dispatcher's frame.
extern "C" EXCEPTION_DISPOSITION frameHandler(EXCEPTION_RECORD* record, void* frame, CONTEXT*,
                                              DISPATCHER_CONTEXT* dispatch) {
  if ((record->ExceptionFlags & (EXCEPTION_UNWINDING | EXCEPTION_EXIT_UNWIND)) != 0 ||
      !recoverable(record->ExceptionCode)) {
    return ExceptionContinueSearch;
  }
  static CONTEXT scratch;
  RtlUnwindEx(frame, guardedLanding, record, reinterpret_cast<void*>(1), &scratch,
              dispatch->HistoryTable);
  return ExceptionContinueSearch;
}
#else
extern "C" EXCEPTION_DISPOSITION __cdecl frameHandler(EXCEPTION_RECORD* record, void* frame,
                                                      CONTEXT* context,
                                                      void*) asm("testengineFrameHandler");
extern "C" std::uintptr_t guardedStack asm("testengineGuardedStack");
extern "C" std::uintptr_t guardedFrame asm("testengineGuardedFrame");
std::uintptr_t guardedStack = 0;
std::uintptr_t guardedFrame = 0;
// The frame handler's record lies on the stack, first in the thread's chain.
asm(R"(
  .text
  .globl testengineGuardedCall
testengineGuardedCall:
  pushl %ebp
  movl %esp, %ebp
  pushl %ebx
  pushl %esi
  pushl %edi
  pushl $testengineFrameHandler
  pushl %fs:0
  movl %esp, %fs:0
  movl %esp, testengineGuardedStack
  movl %ebp, testengineGuardedFrame
  movl 8(%ebp), %eax
  calll *%eax
  .globl testengineGuardedLanding
testengineGuardedLanding:
  popl %fs:0
  addl $4, %esp
  popl %edi
  popl %esi
  popl %ebx
  popl %ebp
  ret
)");

extern "C" EXCEPTION_DISPOSITION __cdecl frameHandler(EXCEPTION_RECORD* record, void*,
                                                      CONTEXT* context, void*) {
  if ((record->ExceptionFlags & (EXCEPTION_UNWINDING | EXCEPTION_EXIT_UNWIND)) != 0 ||
      !recoverable(record->ExceptionCode)) {
    return ExceptionContinueSearch;
  }
  context->Esp = static_cast<DWORD>(guardedStack);
  context->Ebp = static_cast<DWORD>(guardedFrame);
  context->Eip = reinterpret_cast<DWORD>(guardedLanding);
  context->Eax = 1;
  return ExceptionContinueExecution;
}
#endif

volatile int noEnd = 1;

[[gnu::noinline]] int recurse(int depth) {
  volatile char frame[256];
  frame[0] = static_cast<char>(depth);
  if (noEnd == 0) return 0;
  return recurse(depth + 1) + frame[0];
}

int recurseForEver() { return recurse(0); }

// The guard page at the bottom of the thread's committed stack, used up by
// an overflow, made again (what the C run-time's _resetstkoflw does).
bool resetStackGuard() {
  MEMORY_BASIC_INFORMATION here;
  if (VirtualQuery(&here, &here, sizeof here) == 0) return false;
  auto* low = static_cast<char*>(here.AllocationBase);
  MEMORY_BASIC_INFORMATION region;
  // Past the reserved part below the stack (and any page there that no one
  // may touch), to its lowest page in use.
  char* at = low;
  while (VirtualQuery(at, &region, sizeof region) != 0 &&
         (region.State != MEM_COMMIT || region.Protect == PAGE_NOACCESS)) {
    at = static_cast<char*>(region.BaseAddress) + region.RegionSize;
    if (at > reinterpret_cast<char*>(&here)) return false;
  }
  if ((region.Protect & PAGE_GUARD) != 0) return true;
  SYSTEM_INFO system;
  GetSystemInfo(&system);
  if (at + system.dwPageSize > reinterpret_cast<char*>(&here) - 4 * system.dwPageSize) {
    return false;
  }
  DWORD old;
  return VirtualProtect(at, system.dwPageSize, PAGE_READWRITE | PAGE_GUARD, &old) != 0;
}

// The engine catches its own stack overflow with a frame handler, resets
// the guard, and does it once more.
int catchesItsStackOverflow() {
  for (int round = 0; round < 2; ++round) {
    if (guardedCall(recurseForEver) != 1 || !resetStackGuard()) return 0;
  }
  return 1;
}

// A store on a stack of the engine's own, switched to by hand, that the
// engine's vectored handler, added last, steps over.
int recoversOnItsOwnStack() {
  constexpr SIZE_T kSize = 1 << 20;
  auto* block =
      static_cast<char*>(VirtualAlloc(nullptr, kSize, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
  if (block == nullptr) return 0;
  void* handler = AddVectoredExceptionHandler(0, stepOverStore);
  char* top = block + kSize - 64;
#if defined(__x86_64__)
  asm volatile(
      "movq %%rsp, %%rbx\n\t"
      "movq %0, %%rsp\n\t"
      "subq $32, %%rsp\n\t"
      "callq testengineHostileStoreNowhere\n\t"
      "movq %%rbx, %%rsp"
      :
      : "r"(top)
      : "rax", "rbx", "rcx", "rdx", "r8", "r9", "r10", "r11", "memory", "cc");
#else
  asm volatile(
      "movl %%esp, %%ebx\n\t"
      "movl %0, %%esp\n\t"
      "calll testengineHostileStoreNowhere\n\t"
      "movl %%ebx, %%esp"
      :
      : "r"(top)
      : "eax", "ebx", "ecx", "edx", "memory", "cc");
#endif
  RemoveVectoredExceptionHandler(handler);
  VirtualFree(block, 0, MEM_RELEASE);
  return 1;
}

// A handler of the C run-time library's signal() that leaves the fault by
// a long jump.
void* jumpBack[5];
void onSegv(int) { __builtin_longjmp(jumpBack, 1); }

int recoversBySignalHandler() {
  if (__builtin_setjmp(jumpBack) == 0) {
    signal(SIGSEGV, onSegv);
    writeNowhere();
    return 0;
  }
  signal(SIGSEGV, SIG_DFL);
  return 1;
}

// Writes far past a buffer of its own, over the frames of its callers
// (their saved registers and return addresses, and any handler's record
// there), then faults.
[[gnu::noinline]] void overrun() {
  volatile char buffer[16];
  char* at = const_cast<char*>(buffer);
  asm volatile("" : "+r"(at));
  for (int i = 0; i < 4096; ++i) at[i] = "wxyz"[i % 4];
  *nowhere = 1;
}

// Under a frame handler's record (i686: in the thread's chain on the stack,
// where the overrun reaches it).
int overrunUnderAHandler() {
  overrun();
  return 0;
}

// A thread that faults at once, started while the engine's library loads.
std::atomic<bool> loadThreadStarted{false};

DWORD WINAPI faultsAtOnce(void*) {
  writeNowhere();
  return 0;
}

// Kills the scan's thread a while later (TAVI_TEST_SPIN turns of an empty
// loop, while it writes the lines of the scan), then faults.
HANDLE scanThread = nullptr;

DWORD WINAPI killsThenFaults(void*) {
  long turns = 0;
  if (const char* text = std::getenv("TAVI_TEST_SPIN")) turns = std::atol(text);
  for (long i = 0; i < turns; ++i) asm volatile("");
  TerminateThread(scanThread, 0);
  Sleep(20);
  writeNowhere();
  return 0;
}

void killScanThreadThenFault() {
  if (!DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &scanThread, 0,
                       FALSE, DUPLICATE_SAME_ACCESS)) {
    return;
  }
  HANDLE thread = CreateThread(nullptr, 0, killsThenFaults, nullptr, 0, nullptr);
  if (thread != nullptr) CloseHandle(thread);
}

// A page of the engine's with the guard attribute, touched.
void touchGuardPage() {
  SYSTEM_INFO system;
  GetSystemInfo(&system);
  auto* page = static_cast<volatile char*>(VirtualAlloc(
      nullptr, system.dwPageSize, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE | PAGE_GUARD));
  if (page != nullptr) intSink = page[0];
}

// Writes past a block of its own heap, over the next block's header, and
// frees that block.
void corruptHeap() {
  HANDLE heap = HeapCreate(0, 0, 0);
  auto* block = static_cast<char*>(HeapAlloc(heap, 0, 64));
  void* next = HeapAlloc(heap, 0, 64);
  char* at = block;
  asm volatile("" : "+r"(at));
  std::memset(at, 0x41, 200);
  HeapFree(heap, 0, next);
  HeapFree(heap, 0, block);
}

[[noreturn]] void failFast(unsigned code) {
  asm volatile("int $0x29" : : "c"(code));
  __builtin_unreachable();
}

struct Hostile {
  const char* kind;
  void (*raise)();
};

const Hostile kHostile[] = {
    // The C run-time library's setting for SIGSEGV, ignored.
    {"crt-signal-ignored",
     [] {
       signal(SIGSEGV, SIG_IGN);
       writeNowhere();
     }},
    // Unhandled-exception filters that do not chain.
    {"filter-executes",
     [] {
       SetUnhandledExceptionFilter(filterExecutes);
       writeNowhere();
     }},
    {"filter-searches",
     [] {
       SetUnhandledExceptionFilter(filterSearches);
       writeNowhere();
     }},
    {"filter-continues",
     [] {
       SetUnhandledExceptionFilter(filterContinues);
       writeNowhere();
     }},
    {"filter-null",
     [] {
       SetUnhandledExceptionFilter(nullptr);
       writeNowhere();
     }},
    // A vectored handler, first or last, that continues without mending.
    {"vectored-continues-first",
     [] {
       AddVectoredExceptionHandler(1, continuesUnmended);
       writeNowhere();
     }},
    {"vectored-continues-last",
     [] {
       AddVectoredExceptionHandler(0, continuesUnmended);
       writeNowhere();
     }},
    // A vectored handler added and removed again.
    {"vectored-removed",
     [] {
       RemoveVectoredExceptionHandler(AddVectoredExceptionHandler(1, continuesUnmended));
       writeNowhere();
     }},
    // A stack buffer overrun over the callers' frames.
    {"stack-overrun", [] { intSink = guardedCall(overrunUnderAHandler); }},
    // The scan's thread killed, perhaps inside a write, then a fault.
    {"kill-scan-thread", killScanThreadThenFault},
    // Waits for ever once a killing thread is on its way, so that a scan
    // that gets this far before the kill never ends the process first.
    {"wait-for-kill",
     [] {
       if (scanThread != nullptr) Sleep(INFINITE);
     }},
    // The same for the thread that the library's loading started: however
    // late the system runs it, the scan never ends before its fault.
    {"wait-for-load-thread",
     [] {
       if (loadThreadStarted.load()) Sleep(INFINITE);
     }},
    // Ends that are not faults of the table.
    {"guard-page", touchGuardPage},
    {"heap-corruption", corruptHeap},
    {"fail-fast", [] { failFast(7); }},
    {"stack-cookie", [] { failFast(2); }},
    {"fail-fast-raised", [] { RaiseFailFastException(nullptr, nullptr, 0); }},
    {"abort", [] { std::abort(); }},
};

struct Calm {
  const char* kind;
  int (*run)();
};

// Faults that the engine handles itself.
const Calm kCalm[] = {
    {"frame-handler-stack-overflow", catchesItsStackOverflow},
    {"own-stack-last-vectored", recoversOnItsOwnStack},
    {"crt-signal-handler", recoversBySignalHandler},
};

// What the engine does as its library loads (TAVI_TEST_LOAD).
void onLoad() {
  char what[64];
  DWORD n = GetEnvironmentVariableA("TAVI_TEST_LOAD", what, sizeof what);
  if (n == 0 || n >= sizeof what) return;
  if (std::strcmp(what, "filter-executes") == 0) {
    SetUnhandledExceptionFilter(filterExecutes);
  } else if (std::strcmp(what, "thread-fault") == 0) {
    HANDLE thread = CreateThread(nullptr, 0, faultsAtOnce, nullptr, 0, nullptr);
    if (thread != nullptr) {
      loadThreadStarted.store(true);
      CloseHandle(thread);
    }
  } else if (std::strcmp(what, "fault") == 0) {
    writeNowhere();
  }
}

}  // namespace

bool raiseHostileFault(const char* kind) {
  for (const Hostile& hostile : kHostile) {
    if (std::strcmp(kind, hostile.kind) == 0) {
      hostile.raise();
      return true;
    }
  }
  return false;
}

int runHostileCalm(const char* kind) {
  for (const Calm& calm : kCalm) {
    if (std::strcmp(kind, calm.kind) == 0) return calm.run();
  }
  return -1;
}

}  // namespace testengine

// The library's entry point: the C run-time library calls it once that is
// ready.
BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) testengine::onLoad();
  return TRUE;
}
