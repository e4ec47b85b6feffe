// Faults on demand. Every fault is made through values the compiler cannot
// see through, so that none is optimised away.
#include "faults.h"

#include "hostile.h"
#include "optimised.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <link.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <threads.h>
#include <time.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cfloat>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace testengine {

namespace {

// Unwind rules for a hand-written push and pop of the frame register, as
// compiled code that uses that register for anything has them (ELF
// targets; Windows describes frames otherwise).
#if defined(_WIN32)
#define TESTENGINE_CFI_PUSH ""
#define TESTENGINE_CFI_POP ""
#else
#define TESTENGINE_CFI_PUSH ".cfi_adjust_cfa_offset 8\n\t.cfi_rel_offset %%rbp, 0\n\t"
#define TESTENGINE_CFI_POP ".cfi_adjust_cfa_offset -8\n\t.cfi_restore %%rbp"
#endif

int* volatile nowhere = nullptr;
void (*volatile nothingToCall)() = nullptr;
volatile int zero = 0;
volatile int minusOne = -1;
volatile int intMin = INT_MIN;
volatile double doubleZero = 0.0;
volatile double doubleOne = 1.0;
volatile double doubleMax = DBL_MAX;
volatile double doubleMin = DBL_MIN;
volatile double sink;
volatile int intSink;

[[gnu::noinline]] void writeNowhere() { *nowhere = 1; }

// Recursion without end, as far as the compiler can tell: `zero` never
// changes.
[[gnu::noinline]] int recurse(int depth) {
  volatile char frame[256];
  frame[0] = static_cast<char>(depth);
  if (depth < 0 && zero == 0) return 0;
  return recurse(depth + 1) + frame[0];
}

// A chain of `depth` real frames: the volatile local keeps the compiler from
// turning the recursion into a loop.
[[gnu::noinline]] int deepThenFault(int depth) {
  volatile int local = depth;
  if (depth == 0) {
    writeNowhere();
    return 0;
  }
  return deepThenFault(depth - 1) + local;
}

[[gnu::noinline]] void useStack(std::size_t bytes) {
  volatile char* block = static_cast<volatile char*>(__builtin_alloca(bytes));
  for (std::size_t i = 0; i < bytes; i += 4096) block[i] = 1;
  block[bytes - 1] = 1;
}

void pause(int milliseconds) {
#if defined(_WIN32)
  Sleep(static_cast<DWORD>(milliseconds));
#else
  usleep(static_cast<useconds_t>(milliseconds) * 1000);
#endif
}

// A frame larger than any guard page, again and again.
[[gnu::noinline]] int bigFrames(int depth) {
  volatile char frame[1 << 20];
  frame[0] = static_cast<char>(depth);
  if (depth < 0 && zero == 0) return 0;
  return bigFrames(depth + 1) + frame[0];
}

// A delay that the tests sweep: TAVI_TEST_SPIN turns of an empty loop.
void spinAWhile() {
  const char* turns = std::getenv("TAVI_TEST_SPIN");
  unsigned long n = turns != nullptr ? std::strtoul(turns, nullptr, 10) : 0;
  for (unsigned long i = 0; i < n; ++i) asm volatile("");
}

// Threads that fault together a moment after they start, while the caller
// goes on: the scan run keeps writing lines meanwhile.
constexpr int kRacingThreads = 4;
std::atomic<int> racersReady{0};

void race() {
  racersReady.fetch_add(1);
  while (racersReady.load() < kRacingThreads) {
  }
  for (int spin = 0; spin < 20000; ++spin) asm volatile("");
  writeNowhere();
}

#if defined(_WIN32)

// A store to address 16 and the instruction after it: the engine's own
// handler steps over the store.
extern "C" void storeNowhere() asm("testengineStoreNowhere");
extern "C" char faultingStore[] asm("testengineFaultingStore");
extern "C" char afterStore[] asm("testengineAfterStore");
asm(R"(
  .text
  .globl testengineStoreNowhere
  .globl testengineFaultingStore
  .globl testengineAfterStore
testengineStoreNowhere:
  xorl %eax, %eax
testengineFaultingStore:
  movl $1, 16(%eax)
testengineAfterStore:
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

// lstrlenA on a bad pointer, `depth` frames further down the stack each
// time: the system library takes the fault and handles it.
[[gnu::noinline]] int badLengthAtDepth(int depth) {
  volatile char frame[64];
  frame[0] = static_cast<char>(depth);
  if (depth == 0) return lstrlenA(reinterpret_cast<LPCSTR>(16));
  return badLengthAtDepth(depth - 1) + frame[0];
}

// Faults that are handled, a thousand of each kind: the engine's own, by its
// vectored handler, and the system's, which lstrlenA takes and handles
// inside the system library when given a bad pointer, from ever deeper
// frames (each one's fault lies below the one before).
void handleFaults() {
  void* handler = AddVectoredExceptionHandler(1, stepOverStore);
  for (int i = 0; i < 1000; ++i) storeNowhere();
  RemoveVectoredExceptionHandler(handler);
  for (int i = 0; i < 1000; ++i) intSink = badLengthAtDepth(i % 50);
}

DWORD WINAPI startThread(void* raw) {
  reinterpret_cast<void (*)()>(raw)();
  return 0;
}

// Runs `body` on a thread of the engine's own; waits for it unless detached.
void onThread(void (*body)(), bool wait = true) {
  HANDLE thread = CreateThread(nullptr, 0, startThread, reinterpret_cast<void*>(body), 0, nullptr);
  if (thread == nullptr) return;
  if (wait) WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
}

#else

void onThread(void (*body)(), bool wait = true) {
  auto start = [](void* raw) -> void* {
    reinterpret_cast<void (*)()>(raw)();
    return nullptr;
  };
  pthread_t thread;
  if (pthread_create(&thread, nullptr, start, reinterpret_cast<void*>(body)) != 0) return;
  if (wait) {
    pthread_join(thread, nullptr);
  } else {
    pthread_detach(thread);
  }
}

// The status of a helper process that faults, as the verdict will tell it.
char childEnd[32];

void recordChildEnd(pid_t child) {
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child) {
    std::strcpy(childEnd, "no child");
  } else if (WIFSIGNALED(status)) {
    std::strcpy(childEnd, "child died by signal ");
    std::size_t n = std::strlen(childEnd);
    int signal = WTERMSIG(status);
    if (signal >= 10) childEnd[n++] = static_cast<char>('0' + signal / 10);
    childEnd[n++] = static_cast<char>('0' + signal % 10);
    childEnd[n] = '\0';
  } else {
    std::strcpy(childEnd, "child exited");
  }
}

void forkedHelperFaults() {
  pid_t child = fork();
  if (child == 0) {
    writeNowhere();
    _exit(0);
  }
  recordChildEnd(child);
}

// The child shares the engine's memory, the harness's included, until it
// ends.
void vforkedHelperFaults() {
  pid_t child = vfork();
  if (child == 0) {
    *nowhere = 1;
    _exit(0);
  }
  recordChildEnd(child);
}

void busError() {
  char path[] = "/tmp/tavi-bus-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return;
  unlink(path);
  if (write(fd, "x", 1) != 1) return;
  long page = sysconf(_SC_PAGESIZE);
  auto* map = static_cast<volatile char*>(
      mmap(nullptr, static_cast<std::size_t>(2 * page), PROT_READ, MAP_SHARED, fd, 0));
  if (map == MAP_FAILED) return;
  intSink = static_cast<unsigned char>(map[page]);  // past the end of the file
}

#endif

// A fault with the stack pointer at `stackPointer`, somewhere no stack of
// the thread is. The fault comes before anything is pushed there.
[[noreturn]] void faultWithStackAt(std::uintptr_t stackPointer) {
#if defined(__x86_64__)
  asm volatile("movq %0, %%rsp\n\tmovl $1, (%1)" : : "r"(stackPointer), "r"(nowhere) : "memory");
#else
  asm volatile("movl %0, %%esp\n\tmovl $1, (%1)" : : "r"(stackPointer), "r"(nowhere) : "memory");
#endif
  __builtin_unreachable();
}

#if defined(_WIN32)
std::uintptr_t stackMemory(DWORD protection, bool release) {
  constexpr SIZE_T kSize = 1 << 20;
  void* block = VirtualAlloc(nullptr, kSize, MEM_RESERVE | MEM_COMMIT, protection);
  if (block == nullptr) return 0;
  if (release) VirtualFree(block, 0, MEM_RELEASE);
  return reinterpret_cast<std::uintptr_t>(block) + kSize - 256;
}
#else
std::uintptr_t stackMemory(int protection, bool release) {
  constexpr std::size_t kSize = 1 << 20;
  void* block =
      mmap(nullptr, kSize, protection, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (block == MAP_FAILED) return 0;
  if (release) munmap(block, kSize);
  return reinterpret_cast<std::uintptr_t>(block) + kSize - 256;
}

// A worker that starts with every signal blocked, as thread pools make
// them, then faults.
void maskedWorker() {
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  onThread(writeNowhere);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

// Every signal blocked by setting the whole mask (SIG_SETMASK), then an
// access violation on the same thread.
void maskSetThenFault() {
  sigset_t all;
  sigfillset(&all);
  sigprocmask(SIG_SETMASK, &all, nullptr);
  writeNowhere();
}

#if defined(__x86_64__)
// A quotient overflow (INT_MIN / -1) whose divisor lies in memory below
// 4 GiB, addressed with the address-size prefix through a register whose
// upper half holds other bits: only its low half forms the address, and
// only that tells the overflow from a division by zero.
void intOverflowAddress32() {
  void* page =
      mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
  if (page == MAP_FAILED) return;
  *static_cast<volatile int*>(page) = -1;
  const std::uint64_t address = reinterpret_cast<std::uintptr_t>(page) | 0xABCD000000000000;
  int low = INT_MIN, high = -1;
  asm volatile("idivl (%k2)" : "+a"(low), "+d"(high) : "r"(address) : "memory");
}
#endif

void blockedThenFault(bool processMask) {
  sigset_t segv;
  sigemptyset(&segv);
  sigaddset(&segv, SIGSEGV);
  if (processMask) {
    sigprocmask(SIG_BLOCK, &segv, nullptr);
  } else {
    pthread_sigmask(SIG_BLOCK, &segv, nullptr);
  }
  writeNowhere();
}

// A callback of a timer, run on a thread that the C library makes itself.
void timerFaults() {
  sigevent event = {};
  event.sigev_notify = SIGEV_THREAD;
  event.sigev_notify_function = [](sigval) { writeNowhere(); };
  timer_t timer;
  if (timer_create(CLOCK_MONOTONIC, &event, &timer) != 0) return;
  itimerspec soon = {};
  soon.it_value.tv_nsec = 1000000;
  timer_settime(timer, 0, &soon, nullptr);
  pause(2000);
}

// A library opened with RTLD_DEEPBIND, by its bare name: the engine's run
// path finds it.
void callDeepBound(const char* function) {
  void* library = dlopen("libtavi_deepbound.so", RTLD_NOW | RTLD_DEEPBIND);
  if (library == nullptr) return;
  if (auto* call = reinterpret_cast<void (*)()>(dlsym(library, function))) call();
}

// A thread of the C11 library that runs out of stack.
void c11ThreadRecurses() {
  thrd_t thread;
  if (thrd_create(
          &thread, [](void*) { return recurse(0); }, nullptr) != thrd_success)
    return;
  int ignored;
  thrd_join(thread, &ignored);
}

// A thread made by a raw clone: it shares the memory, the descriptors, the
// signal handlers and the thread storage of the scan's thread, and faults a
// while later (TAVI_TEST_SPIN) while the scan goes on.
alignas(16) char cloneStack[1 << 16];

void clonedThreadFaultsLater() {
  auto body = [](void*) -> int {
    spinAWhile();
    *nowhere = 1;
    return 0;
  };
  clone(body, cloneStack + sizeof cloneStack,
        CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD | CLONE_SYSVSEM, nullptr);
}
#endif

struct Fault {
  const char* kind;
  void (*raise)();
};

const Fault kFaults[] = {
    {"segv", [] { writeNowhere(); }},
    {"hlt", [] { asm volatile("hlt"); }},
    {"cli", [] { asm volatile("cli"); }},
    {"out", [] { asm volatile("outb %%al, $0x80"
                              :
                              : "a"(0)); }},
    {"ud2", [] { asm volatile("ud2"); }},
    {"int3", [] { asm volatile("int3"); }},
#if defined(__x86_64__)
    {"step", [] { asm volatile("pushfq\n\torq $0x100, (%%rsp)\n\tpopfq\n\tnop"
                               :
                               :
                               : "cc"); }},
#else
    {"step", [] { asm volatile("pushfl\n\torl $0x100, (%%esp)\n\tpopfl\n\tnop"
                               :
                               :
                               : "cc"); }},
#endif
    {"intdiv0", [] { intSink = 7 / zero; }},
    {"intdiv0-memory",
     [] {
       int low = 7, high = 0;
       asm volatile("idivl %2" : "+a"(low), "+d"(high) : "m"(zero));
     }},
    {"intdiv0-byte",
     [] {
       unsigned short ax = 0x0007;
       asm volatile("movb $0, %%ah\n\tdivb %%ah" : "+a"(ax) : : "cc");
     }},
    {"intovf", [] { intSink = intMin / minusOne; }},
    {"intovf-memory",
     [] {
       int low = INT_MIN, high = -1;
       asm volatile("idivl %2" : "+a"(low), "+d"(high) : "m"(minusOne));
     }},
    {"fltdiv", [] { sink = doubleOne / doubleZero; }},
    {"fltovf", [] { sink = doubleMax * doubleMax; }},
    {"fltinv", [] { sink = doubleZero / doubleZero; }},
    {"x87div",
     [] {
       double result;
       asm volatile("fldl %1\n\tfldz\n\tfdivrp\n\tfstpl %0\n\tfwait"
                    : "=m"(result)
                    : "m"(doubleOne));
       sink = result;
     }},
    {"x87stack",
     [] {
       // Nine pushes onto the eight-register stack.
       asm volatile(
           "fld1\n\tfld1\n\tfld1\n\tfld1\n\tfld1\n\tfld1\n\tfld1\n\tfld1\n\tfld1\n\tfwait");
     }},
    {"denormal",
     [] {
       // Unmasks the denormal-operand condition, which the harness keeps
       // masked, then computes with a denormal.
       unsigned mxcsr;
       asm volatile("stmxcsr %0" : "=m"(mxcsr));
       mxcsr &= ~0x100u;
       asm volatile("ldmxcsr %0" : : "m"(mxcsr));
       sink = doubleMin / 4.0 * doubleOne;
     }},
    {"null-frame",
     [] {
#if defined(__x86_64__)
       // With unwind rules for the push, as compiled code that uses the
       // frame register for anything has.
       asm volatile("pushq %%rbp\n\t" TESTENGINE_CFI_PUSH
                    "xorl %%ebp, %%ebp\n\t"
                    "movl $1, (%0)\n\t"
                    "popq %%rbp\n\t" TESTENGINE_CFI_POP
                    :
                    : "r"(nowhere)
                    : "memory");
#else
       asm volatile(
           "pushl %%ebp\n\t"
           "xorl %%ebp, %%ebp\n\t"
           "movl $1, (%0)\n\t"
           "popl %%ebp"
           :
           : "r"(nowhere)
           : "memory");
#endif
     }},
    {"null-call", [] { nothingToCall(); }},
    {"thread", [] { onThread(writeNowhere); }},
    {"thread-recurse", [] { onThread([] { intSink = recurse(0); }); }},
    {"cxx-thread-recurse",
     [] {
       std::thread thread([] { intSink = recurse(0); });
       thread.join();
     }},
    {"thread-big-frames", [] { onThread([] { intSink = bigFrames(0); }); }},
    {"threads-race",
     [] {
       racersReady.store(0);
       for (int i = 0; i < kRacingThreads; ++i) onThread(race, false);
     }},
    {"thread-after-owner",
     [] {
       // An engine thread faults a moment after the scan's own thread, while
       // the harness ends the run with the first fault's report.
       onThread(
           [] {
             pause(100);
             writeNowhere();
           },
           false);
       writeNowhere();
     }},
    {"thread-later",
     [] {
       onThread(
           [] {
#if !defined(_WIN32)
             // Two empty writes first: a test that breaks (and delays) each
             // thread's second write, as strace counts them, then breaks one
             // of these rather than the report's.
             for (int i = 0; i < 2; ++i) {
               if (write(1, "", 0) != 0) break;
             }
#endif
             pause(100);
             writeNowhere();
           },
           false);
       pause(300);
     }},
    {"thread-delayed",
     [] {
       // A thread that faults a while later (TAVI_TEST_SPIN), while the scan
       // goes on and perhaps ends.
       onThread(
           [] {
             spinAWhile();
             writeNowhere();
           },
           false);
     }},
    {"fgets-null", [] { intSink = testengineReadNullStream(); }},
    {"thread-null-argument", testengineThreadReadsNull},
    {"recurse", [] { intSink = recurse(0); }},
    {"deep", [] { intSink = deepThenFault(300); }},
#if defined(__x86_64__)
    {"alignment-check",
     [] {
       // With the alignment-check flag set, a misaligned access faults.
       static volatile char bytes[16];
       asm volatile(
           "pushfq\n\t"
           "orq $0x40000, (%%rsp)\n\t"
           "popfq\n\t"
           "movl (%0), %%eax\n\t"
           "pushfq\n\t"
           "andq $~0x40000, (%%rsp)\n\t"
           "popfq"
           :
           : "r"(bytes + 1)
           : "eax", "cc", "memory");
     }},
    {"alignment-left-set",
     [] {
       // Sets the alignment-check flag and leaves it set for the caller.
       asm volatile("pushfq\n\torq $0x40000, (%%rsp)\n\tpopfq" : : : "cc");
     }},
    {"garbage-frame",
     [] {
       asm volatile("pushq %%rbp\n\t" TESTENGINE_CFI_PUSH
                    "movabsq $0x5A5A5A5A5A5A5A58, %%rbp\n\t"
                    "movl $1, (%0)\n\t"
                    "popq %%rbp\n\t" TESTENGINE_CFI_POP
                    :
                    : "r"(nowhere)
                    : "memory");
     }},
#endif
#if defined(_WIN32)
    {"stack-own", [] { faultWithStackAt(stackMemory(PAGE_READWRITE, false)); }},
    {"stack-readonly", [] { faultWithStackAt(stackMemory(PAGE_READONLY, false)); }},
    {"stack-unmapped", [] { faultWithStackAt(stackMemory(PAGE_READWRITE, true)); }},
#else
    {"stack-own", [] { faultWithStackAt(stackMemory(PROT_READ | PROT_WRITE, false)); }},
    {"stack-readonly", [] { faultWithStackAt(stackMemory(PROT_READ, false)); }},
    {"stack-unmapped", [] { faultWithStackAt(stackMemory(PROT_READ, true)); }},
    {"stack-guard", [] { faultWithStackAt(stackMemory(PROT_NONE, false)); }},
#endif
#if defined(__x86_64__)
    {"stack-noncanonical", [] { faultWithStackAt(0x8000000000001000); }},
#endif
#if !defined(_WIN32)
    {"masked-worker", maskedWorker},
    {"masked-thread", [] { blockedThenFault(false); }},
    {"masked-process", [] { blockedThenFault(true); }},
    {"masked-setmask", maskSetThenFault},
    {"timer-thread", timerFaults},
    {"c11-thread-recurse", c11ThreadRecurses},
    {"deepbind-thread-recurse", [] { callDeepBound("deepboundThreadRecurses"); }},
    {"deepbind-masked", [] { callDeepBound("deepboundMaskedFault"); }},
    {"deepbind-binding-write", [] { callDeepBound("deepboundWriteBinding"); }},
#if defined(__x86_64__)
    {"intovf-address32", intOverflowAddress32},
#endif
    {"clone-later", clonedThreadFaultsLater},
    {"bus", busError},
    {"sent-segv", [] { kill(getpid(), SIGSEGV); }},
    {"forked-helper", forkedHelperFaults},
    {"vforked-helper", vforkedHelperFaults},
#endif
};

}  // namespace

bool raiseFault(const char* kind) {
  for (const Fault& fault : kFaults) {
    if (std::strcmp(kind, fault.kind) == 0) {
      fault.raise();
      return true;
    }
  }
  return raiseHostileFault(kind);
}

const char* childVerdict() {
#if defined(_WIN32)
  return nullptr;
#else
  return childEnd[0] != '\0' ? childEnd : nullptr;
#endif
}

bool runWithoutFault(const char* kind) {
  if (std::strcmp(kind, "underflow") == 0) {
    sink = doubleMin * doubleMin;
    return true;
  }
  if (std::strcmp(kind, "inexact") == 0) {
    sink = doubleOne / 3.0;
    return true;
  }
  if (std::strcmp(kind, "stack-20mib") == 0) {
    useStack(20u << 20);
    return true;
  }
#if defined(_WIN32)
  if (std::strcmp(kind, "handled-faults") == 0) {
    handleFaults();
    return true;
  }
#endif
  return runHostileCalm(kind) == 1;
}

#if defined(_WIN32)

namespace {

void imageRange(HMODULE module, std::uintptr_t* low, std::uintptr_t* high) {
  auto base = reinterpret_cast<std::uintptr_t>(module);
  auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  *low = base;
  *high = base + nt->OptionalHeader.SizeOfImage;
}

}  // namespace

void codeRange(std::uintptr_t* low, std::uintptr_t* high) {
  HMODULE self = nullptr;
  if (GetModuleHandleExA(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          reinterpret_cast<LPCSTR>(&codeRange), &self)) {
    imageRange(self, low, high);
  }
}

void programCodeRange(std::uintptr_t* low, std::uintptr_t* high) {
  imageRange(GetModuleHandleA(nullptr), low, high);
}

#else

namespace {

struct RangeQuery {
  std::uintptr_t base;  // load address of the object; 0: the main program
  bool mainProgram;
  std::uintptr_t low;
  std::uintptr_t high;
};

int findExecutableSegment(dl_phdr_info* object, std::size_t, void* data) {
  auto* query = static_cast<RangeQuery*>(data);
  bool isMain = object->dlpi_name == nullptr || object->dlpi_name[0] == '\0';
  if (query->mainProgram ? !isMain : object->dlpi_addr != query->base) return 0;
  for (int i = 0; i < object->dlpi_phnum; ++i) {
    const ElfW(Phdr)& header = object->dlpi_phdr[i];
    if (header.p_type == PT_LOAD && (header.p_flags & PF_X)) {
      query->low = object->dlpi_addr + header.p_vaddr;
      query->high = query->low + header.p_memsz;
      return 1;
    }
  }
  return 0;
}

}  // namespace

void codeRange(std::uintptr_t* low, std::uintptr_t* high) {
  Dl_info info;
  if (dladdr(reinterpret_cast<void*>(&codeRange), &info) == 0) return;
  RangeQuery query = {reinterpret_cast<std::uintptr_t>(info.dli_fbase), false, 0, 0};
  dl_iterate_phdr(findExecutableSegment, &query);
  *low = query.low;
  *high = query.high;
}

void programCodeRange(std::uintptr_t* low, std::uintptr_t* high) {
  RangeQuery query = {0, true, 0, 0};
  dl_iterate_phdr(findExecutableSegment, &query);
  *low = query.low;
  *high = query.high;
}

#endif

}  // namespace testengine
