// scanharness-watcher.exe: debugs the scan from outside (watch_win32.h).
//
// Normal context throughout: the watcher is a process of its own that runs
// none of the scan's code. It reads the scan's memory with ReadProcessMemory
// and writes the claim on the end with WriteProcessMemory, at the addresses
// the scan's rendezvous gives. Every thread of the scan stands still while
// the watcher handles a debug event.
#include <windows.h>
#include <winternl.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "../crash_record.h"
#include "../engine_call.h"
#include "../fatal_stop.h"
#include "../fault_trap.h"
#include "../module_map.h"
#include "../pe_exports.h"
#include "../pe_unwind.h"
#include "../platform.h"
#include "../report.h"
#include "../run_error.h"
#include "stack_win32.h"
#include "watch_win32.h"

namespace rt::win32 {

namespace {

// A first-chance exception that comes back this often at the same place,
// with every register the same, is a handler that continues without
// mending anything: it is reported, not left to go round.
constexpr int kMaxRepeats = 1000;

// The system's exceptions that only a debugger is shown (without one the
// call just fails): a handle closed that was not one, or is protected.
constexpr DWORD kInvalidHandle = 0xC0000008;
constexpr DWORD kHandleNotClosable = 0xC0000235;

// What the GNU tools' C++ run-time raises for a throw. When no handler
// takes one, the run-time expects its raise to return, and then ends the
// process as for an exception that nothing catches.
constexpr DWORD kGnuThrow = 0x20474343;

struct Thread {
  DWORD id = 0;
  HANDLE handle = nullptr;
  bool breakIn = false;  // the thread that the attachment made
  // The last first-chance exception on it, for telling a repeat.
  DWORD lastCode = 0;
  CONTEXT lastContext = {};
  int repeats = 0;
  // The last first-chance fault of the table on it, while the system may
  // still be dispatching it.
  EXCEPTION_RECORD fault = {};
  CONTEXT faultContext = {};
  bool hasFault = false;
  // The fault whose C run-time setting the thread was sent to run last.
  EXCEPTION_RECORD signalFault = {};
  CONTEXT signalContext = {};
  // A breakpoint of the watcher's that the thread steps past, to be set
  // again after that step: its index plus one (0: none). Every field is
  // zero at first, so that the table takes no room in the program file.
  int rearm = 0;
};

constexpr std::size_t kMaxThreads = 4096;
Thread threads[kMaxThreads];
std::size_t threadCount = 0;

struct Module {
  std::uint64_t base = 0;
  std::uint64_t table = 0;  // its exception directory (x86-64)
  std::size_t count = 0;
  std::uint64_t size = 0;
};
constexpr std::size_t kMaxModules = 512;
Module modules[kMaxModules];
std::size_t moduleCount = 0;

HANDLE scan = nullptr;
DWORD scanId = 0;
DWORD mainThread = 0;
Rendezvous rendezvous = {};
std::uint64_t debugBreak = 0;     // ntdll's DbgBreakPoint
std::uint64_t remoteBreakIn = 0;  // and DbgUiRemoteBreakin
bool initialBreakSeen = false;

// Normal context.
Thread* findThread(DWORD id) {
  for (std::size_t i = 0; i < threadCount; ++i) {
    if (threads[i].id == id) return &threads[i];
  }
  return nullptr;
}

// Normal context.
void addThread(DWORD id, HANDLE handle, bool breakIn) {
  if (threadCount == kMaxThreads || findThread(id) != nullptr) return;
  Thread& thread = threads[threadCount++];
  thread = Thread();
  thread.id = id;
  thread.handle = handle;
  thread.breakIn = breakIn;
}

// Normal context.
void dropThread(DWORD id) {
  for (std::size_t i = 0; i < threadCount; ++i) {
    if (threads[i].id == id) {
      threads[i] = threads[--threadCount];
      return;
    }
  }
}

// Normal context.
bool readScan(std::uint64_t address, void* bytes, std::size_t count) {
  SIZE_T got = 0;
  return ReadProcessMemory(scan, reinterpret_cast<const void*>(address), bytes, count, &got) &&
         got == count;
}

// Normal context.
bool writeScan(std::uint64_t address, const void* bytes, std::size_t count) {
  SIZE_T put = 0;
  return WriteProcessMemory(scan, reinterpret_cast<void*>(address), bytes, count, &put) &&
         put == count;
}

#if !defined(_WIN64)
// Normal context.
bool readWordOfScan(std::uintptr_t address, std::uintptr_t* value) {
  return readScan(address, value, sizeof *value);
}
#endif

// ---------------------------------------------------------------------------
// The watcher's breakpoints in the scan: at the program's entry point, to
// tell when the start is over, and at the C run-time library's abort(), for
// the crash record of that end.

enum class Mark { kEntry, kAbort };

struct Breakpoint {
  std::uint64_t address = 0;
  unsigned char saved = 0;
  Mark mark = Mark::kEntry;
  bool set = false;
  char module[32] = {};  // the library of an abort()
};

constexpr std::size_t kMaxBreakpoints = 16;
Breakpoint breakpoints[kMaxBreakpoints];
std::size_t breakpointCount = 0;
bool started = false;  // the program's entry point has run
bool abortWatched = false;

// Normal context. Writes the breakpoint instruction at its address.
bool place(Breakpoint& breakpoint) {
  static const unsigned char kBreak = 0xCC;
  if (!writeScan(breakpoint.address, &kBreak, 1)) return false;
  FlushInstructionCache(scan, reinterpret_cast<void*>(breakpoint.address), 1);
  breakpoint.set = true;
  return true;
}

// Normal context. Puts the instruction back.
void lift(Breakpoint& breakpoint) {
  writeScan(breakpoint.address, &breakpoint.saved, 1);
  FlushInstructionCache(scan, reinterpret_cast<void*>(breakpoint.address), 1);
  breakpoint.set = false;
}

// Normal context.
Breakpoint* setBreakpoint(std::uint64_t address, Mark mark) {
  if (address == 0 || breakpointCount == kMaxBreakpoints) return nullptr;
  Breakpoint& breakpoint = breakpoints[breakpointCount];
  breakpoint = Breakpoint();
  breakpoint.address = address;
  breakpoint.mark = mark;
  if (!readScan(address, &breakpoint.saved, 1) || !place(breakpoint)) return nullptr;
  ++breakpointCount;
  return &breakpoint;
}

// Normal context. The watcher's breakpoint set at `address`, if any.
int breakpointAt(std::uint64_t address) {
  for (std::size_t i = 0; i < breakpointCount; ++i) {
    if (breakpoints[i].set && breakpoints[i].address == address) return static_cast<int>(i);
  }
  return -1;
}

// Normal context. A module loaded in the scan, with its function table.
void addModule(std::uint64_t base) {
  if (moduleCount == kMaxModules) return;
  Module module;
  module.base = base;
#if defined(_WIN64)
  pe::Memory memory = {[](void*, std::uint64_t address, void* bytes, std::size_t count) {
                         return readScan(address, bytes, count);
                       },
                       nullptr, nullptr};
  pe::exceptionDirectory(memory, base, &module.table, &module.count, &module.size);
#endif
  modules[moduleCount++] = module;
}

// Normal context.
void dropModule(std::uint64_t base) {
  for (std::size_t i = 0; i < moduleCount; ++i) {
    if (modules[i].base == base) {
      modules[i] = modules[--moduleCount];
      return;
    }
  }
}

#if defined(_WIN64)
// Normal context. pe::FindFunctionFn over the scan's modules.
bool findFunction(void*, std::uint64_t address, pe::FunctionEntry* entry) {
  pe::Memory memory = {[](void*, std::uint64_t at, void* bytes, std::size_t count) {
                         return readScan(at, bytes, count);
                       },
                       nullptr, nullptr};
  for (std::size_t i = 0; i < moduleCount; ++i) {
    const Module& m = modules[i];
    if (m.count == 0 || address < m.base || address >= m.base + m.size) continue;
    return pe::findInTable(memory, m.base, m.table, m.count, address, entry);
  }
  return false;
}

// Normal context. The scan's memory and function tables, for the unwinder.
pe::Memory unwinderMemory() {
  return {[](void*, std::uint64_t address, void* bytes, std::size_t count) {
            return readScan(address, bytes, count);
          },
          findFunction, nullptr};
}

// Normal context.
pe::Registers registersOf(const CONTEXT& context) {
  pe::Registers registers;
  const DWORD64* gpr = &context.Rax;
  for (int i = 0; i < 16; ++i) registers.gpr[i] = gpr[i];
  registers.rip = context.Rip;
  return registers;
}
#endif

// Normal context. A thread's context, every register.
bool contextOf(HANDLE thread, CONTEXT* context) {
  std::memset(context, 0, sizeof *context);
  context->ContextFlags = CONTEXT_FULL;
  return GetThreadContext(thread, context) != 0;
}

// The thread block's stack fields, as the scan's word lays them out.
struct StackLimits {
  std::uint64_t base = 0;
  std::uint64_t limit = 0;
  std::uint64_t teb = 0;
};

using QueryThreadFn = LONG(NTAPI*)(HANDLE, int, void*, ULONG, ULONG*);

// Normal context. The thread's stack, from its thread block in the scan:
// from the bottom of its reserve up to its base.
StackLimits stackOf(HANDLE thread) {
  struct BasicInformation {
    LONG exitStatus;
    void* teb;
    CLIENT_ID client;
    ULONG_PTR affinity;
    LONG priority;
    LONG basePriority;
  } basic = {};
  static auto query = reinterpret_cast<QueryThreadFn>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQueryInformationThread")));
  StackLimits limits;
  ULONG length = 0;
  if (query == nullptr || query(thread, 0, &basic, sizeof basic, &length) != 0) return limits;
  NT_TIB tib;
  limits.teb = reinterpret_cast<std::uintptr_t>(basic.teb);
  if (!readScan(limits.teb, &tib, sizeof tib)) return limits;
  limits.base = reinterpret_cast<std::uintptr_t>(tib.StackBase);
  limits.limit = reinterpret_cast<std::uintptr_t>(tib.StackLimit);
  MEMORY_BASIC_INFORMATION region;
  if (limits.base != 0 &&
      VirtualQueryEx(scan, reinterpret_cast<void*>(limits.base - 1), &region, sizeof region) != 0) {
    limits.limit = reinterpret_cast<std::uintptr_t>(region.AllocationBase);
  }
  return limits;
}

// A caller chain of the scan's: unwound from a context (x86-64) or walked
// through saved frame pointers (i686), within the thread's stack.
struct Chain {
  CONTEXT start;
  StackLimits stack;
  std::uint64_t untilStackPointer;  // x86-64: unwind to this frame first (0: none)
};
Chain reportChain;

#if defined(_WIN64)
// Normal context.
bool inStack(const StackLimits& stack, std::uint64_t address) {
  return address >= stack.limit && address + 8 <= stack.base;
}

// Normal context. As the harness's own chains end: at the return into the
// thunk that calls the program, at a frame that leaves the stack, or where
// the stack pointer stops rising.
std::size_t walkUnwound(const void* source, std::size_t limit, CallerVisitor visit, void* context) {
  const auto& chain = *static_cast<const Chain*>(source);
  pe::Registers registers = registersOf(chain.start);
  pe::Memory memory = unwinderMemory();
  if (chain.untilStackPointer != 0) {
    bool reached = false;
    for (int i = 0; i < 64 && !reached; ++i) {
      if (!inStack(chain.stack, registers.gpr[pe::kRsp]) || !pe::unwindOnce(memory, &registers)) {
        return 0;
      }
      if (registers.gpr[pe::kRsp] == chain.untilStackPointer) reached = true;
      if (registers.gpr[pe::kRsp] > chain.untilStackPointer) return 0;
    }
    if (!reached) return 0;
  }
  std::size_t walked = 0;
  while (walked < limit) {
    const std::uint64_t previous = registers.gpr[pe::kRsp];
    if (!inStack(chain.stack, previous) ||
        !pe::frameRegisterWithin(memory, registers, chain.stack.limit, chain.stack.base) ||
        !pe::unwindOnce(memory, &registers)) {
      break;
    }
    const std::uint64_t returnLocation = registers.rip;
    if (returnLocation == 0 || registers.gpr[pe::kRsp] <= previous) break;
    if (returnLocation >= rendezvous.outermostLow && returnLocation < rendezvous.outermostHigh) {
      break;
    }
    ++walked;
    visit(context, returnLocation);
  }
  return walked;
}
#endif

// Normal context. The report's caller chain for a fault at `context`, or,
// with `untilStackPointer`, for a run-time error raised on behalf of the
// caller whose frame that is (x86-64), or whose frame pointer it is (i686).
CallerChain chainFor(HANDLE thread, const CONTEXT& context, std::uint64_t chainStart, bool raised) {
  reportChain.start = context;
  reportChain.stack = stackOf(thread);
#if defined(_WIN64)
  reportChain.untilStackPointer = raised ? chainStart : 0;
  return {walkUnwound, &reportChain};
#else
  (void)raised;
  return frameChain(static_cast<std::uintptr_t>(chainStart),
                    {static_cast<std::uintptr_t>(reportChain.stack.limit),
                     static_cast<std::uintptr_t>(reportChain.stack.base), readWordOfScan});
#endif
}

// ---------------------------------------------------------------------------
// The claim on the end, and the line under way.

enum class Claim { kOurs, kNormalEnd, kAnother };

// Normal context. Claims the end for thread `id`; every thread stands still.
Claim claimEnd(DWORD id) {
  std::uintptr_t owner = 0;
  const std::uint64_t ownerAt = rendezvous.endClaims + offsetof(EndClaims, owner);
  if (!readScan(ownerAt, &owner, sizeof owner)) return Claim::kOurs;
  const std::uintptr_t tag = stopTag(id);
  if (owner != 0 && owner != tag)
    return (owner & kNormalEndBit) ? Claim::kNormalEnd : Claim::kAnother;
  writeScan(ownerAt, &tag, sizeof tag);
  return Claim::kOurs;
}

// Normal context. Suspends every thread of the scan but `except` (0: none).
void suspendAllBut(DWORD except) {
  for (std::size_t i = 0; i < threadCount; ++i) {
    if (threads[i].id != except) SuspendThread(threads[i].handle);
  }
}

// Set by letWriterFinish: the line under way when the end came was left by
// its writer's killing, perhaps cut; the report starts on a line of its own.
bool lineLeftOpen = false;

// Normal context. Lets the thread that is writing a line of the scan's
// output, if any (and if it still exists), finish that line alone, so that
// the output ends with whole lines. `pendingThread` is the thread of the
// debug event under way, which is continued here; answers whether it was.
bool letWriterFinish(DWORD owner, DWORD pendingThread) {
  std::uintptr_t writer = 0;
  const std::uint64_t writerAt = rendezvous.endClaims + offsetof(EndClaims, writer);
  if (!readScan(writerAt, &writer, sizeof writer) || writer == 0 || writer == stopTag(owner)) {
    return false;
  }
  const Thread* writing = findThread(static_cast<DWORD>(writer >> 1));
  // A writer that no longer exists holds nothing: the line stays as it
  // was left.
  if (writing == nullptr) {
    lineLeftOpen = true;
    return false;
  }
  const DWORD writerId = writing->id;
  suspendAllBut(writerId);
  ContinueDebugEvent(scanId, pendingThread, DBG_CONTINUE);
  for (int turns = 0; turns < 600000; ++turns) {
    DEBUG_EVENT event;
    if (WaitForDebugEvent(&event, 1)) {
      DWORD how = DBG_CONTINUE;
      if (event.dwDebugEventCode == EXCEPTION_DEBUG_EVENT) how = DBG_EXCEPTION_NOT_HANDLED;
      if (event.dwDebugEventCode == EXIT_THREAD_DEBUG_EVENT) dropThread(event.dwThreadId);
      if (event.dwDebugEventCode == EXIT_PROCESS_DEBUG_EVENT) ExitProcess(0);
      ContinueDebugEvent(event.dwProcessId, event.dwThreadId, how);
    }
    if (!readScan(writerAt, &writer, sizeof writer) || writer == 0 ||
        findThread(writerId) == nullptr) {
      break;
    }
  }
  if (const Thread* stillThere = findThread(writerId)) SuspendThread(stillThere->handle);
  return true;
}

// ---------------------------------------------------------------------------
// The report, the crash record, and the end.

std::uint16_t reportResult = 0;
std::uint16_t recordResult = 0;
TextOutput reportStream;
TextOutput recordStream;

// Normal context.
long writeAll(std::intptr_t handle, const char* bytes, std::size_t count) {
  DWORD written = 0;
  if (!WriteFile(reinterpret_cast<HANDLE>(handle), bytes, static_cast<DWORD>(count), &written,
                 nullptr)) {
    return -1;
  }
  return static_cast<long>(written);
}

// Normal context.
void writeRunTimeReport(std::uint16_t code, std::uintptr_t location, const CallerChain& chain) {
  HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
  if (lineLeftOpen) writeAll(reinterpret_cast<std::intptr_t>(output), "\r\n", 2);
  openOutput(reportStream, reinterpret_cast<std::intptr_t>(output), writeAll, &reportResult);
  writeReport(reportStream, code, location, chain,
              GetFileType(output) == FILE_TYPE_CHAR ? kCharDeviceFrameLimit : kFrameLimit);
}

constexpr std::size_t kMaxRecordThreads = 64;
constexpr std::size_t kOtherFrames = 64;
std::uintptr_t firstFrames[kFrameLimit];
std::uintptr_t otherFrames[kMaxRecordThreads - 1][kOtherFrames];
CrashStack stacks[kMaxRecordThreads];

struct FrameWalk {
  std::uintptr_t* frames;
  std::size_t limit;
  std::size_t count;
};

// Normal context.
void takeFrame(void* raw, std::uintptr_t location) {
  auto& walk = *static_cast<FrameWalk*>(raw);
  if (walk.count < walk.limit) walk.frames[walk.count++] = location;
}

// Normal context. A thread's stack from `context`: unwound with the images'
// tables (x86-64), or its frame-pointer chain (i686).
std::size_t framesOf(HANDLE thread, const CONTEXT& context, std::uintptr_t* frames,
                     std::size_t limit) {
  Chain chain;
  chain.start = context;
  chain.stack = stackOf(thread);
  chain.untilStackPointer = 0;
#if defined(_WIN64)
  frames[0] = context.Rip;
  FrameWalk walk = {frames, limit, 1};
  walkUnwound(&chain, limit - 1, takeFrame, &walk);
#else
  frames[0] = context.Eip;
  FrameWalk walk = {frames, limit, 1};
  walkCallers(context.Ebp,
              {static_cast<std::uintptr_t>(chain.stack.limit),
               static_cast<std::uintptr_t>(chain.stack.base), readWordOfScan},
              limit - 1, takeFrame, &walk);
#endif
  return walk.count;
}

// Normal context. The name of an exception code.
const char* exceptionName(DWORD code) {
  struct Name {
    DWORD code;
    const char* name;
  };
  static const Name kNames[] = {
      {0x80000001, "guard page violation"},
      {0x80000003, "breakpoint"},
      {0x80000004, "single step"},
      {0xC0000005, "access violation"},
      {0xC0000006, "in-page error"},
      {0xC0000008, "invalid handle"},
      {0xC000001D, "illegal instruction"},
      {0xC0000025, "noncontinuable exception"},
      {0xC000008C, "array bounds exceeded"},
      {0xC000008D, "floating-point denormal operand"},
      {0xC000008E, "floating-point division by zero"},
      {0xC000008F, "floating-point inexact result"},
      {0xC0000090, "floating-point invalid operation"},
      {0xC0000091, "floating-point overflow"},
      {0xC0000092, "floating-point stack check"},
      {0xC0000093, "floating-point underflow"},
      {0xC0000094, "integer division by zero"},
      {0xC0000095, "integer overflow"},
      {0xC0000096, "privileged instruction"},
      {0xC00000FD, "stack overflow"},
      {0xC0000235, "handle not closable"},
      {0xC0000374, "heap corruption"},
      {0xC0000409, "stack buffer overrun (fail-fast)"},
      {0xC0000602, "fail-fast"},
      {0x40010005, "control-C"},
      {0xE06D7363, "C++ exception"},
      {kGnuThrow, "C++ exception of the GNU run-time"},
  };
  for (const Name& name : kNames) {
    if (name.code == code) return name.name;
  }
  return "exception";
}

// Normal context.
void describeRegisters(char* text, std::size_t size, const CONTEXT& c) {
#if defined(_WIN64)
  std::snprintf(text, size,
                "rax 0x%016llX rbx 0x%016llX rcx 0x%016llX rdx 0x%016llX rsi 0x%016llX "
                "rdi 0x%016llX rbp 0x%016llX rsp 0x%016llX r8 0x%016llX r9 0x%016llX "
                "r10 0x%016llX r11 0x%016llX r12 0x%016llX r13 0x%016llX r14 0x%016llX "
                "r15 0x%016llX rip 0x%016llX eflags 0x%08lX",
                c.Rax, c.Rbx, c.Rcx, c.Rdx, c.Rsi, c.Rdi, c.Rbp, c.Rsp, c.R8, c.R9, c.R10, c.R11,
                c.R12, c.R13, c.R14, c.R15, c.Rip, static_cast<unsigned long>(c.EFlags));
#else
  std::snprintf(text, size,
                "eax 0x%08lX ebx 0x%08lX ecx 0x%08lX edx 0x%08lX esi 0x%08lX edi 0x%08lX "
                "ebp 0x%08lX esp 0x%08lX eip 0x%08lX eflags 0x%08lX",
                c.Eax, c.Ebx, c.Ecx, c.Edx, c.Esi, c.Edi, c.Ebp, c.Esp, c.Eip, c.EFlags);
#endif
}

// What a crash record says of the thread it starts with.
struct Scene {
  const Thread* thread = nullptr;
  EXCEPTION_RECORD record = {};
  bool firstChance = false;
  int repeats = 0;
  bool dispatcherFaulted = false;  // the system faulted while dispatching it
  CONTEXT context = {};
  const char* ending = nullptr;  // how the process ends, where the code does not say
  const char* cause = nullptr;   // what happened, where no exception says it
  bool toMemory = false;         // kept for later: startRecord
};

// A crash record kept in memory.
struct KeptRecord {
  char bytes[65536];
  std::size_t length = 0;
};
KeptRecord startRecord;

// Normal context. A WriteOnceFn into startRecord.
long keepInMemory(std::intptr_t, const char* bytes, std::size_t count) {
  const std::size_t room = sizeof startRecord.bytes - startRecord.length;
  if (count > room) count = room;
  std::memcpy(startRecord.bytes + startRecord.length, bytes, count);
  startRecord.length += count;
  return count == 0 ? -1 : static_cast<long>(count);
}

// Normal context. Where the exception of `scene` happened: its address, or
// where the record has none (Wine's i386 build gives none for a
// floating-point exception's second chance), the instruction of its context.
std::uintptr_t faultAddressOf(const Scene& scene) {
  const auto address = reinterpret_cast<std::uintptr_t>(scene.record.ExceptionAddress);
  if (address != 0) return address;
#if defined(_WIN64)
  return static_cast<std::uintptr_t>(scene.context.Rip);
#else
  return scene.context.Eip;
#endif
}

// Normal context. Writes the crash record of `scene`, every thread still.
void writeCrashRecordFor(const Scene& scene, std::uint16_t runtimeError) {
  static char cause[512];
  static char registers[768];
  static char name[256];
  static char ending[192];
  CrashRecord record;
  record.runtimeError = runtimeError;
  const DWORD code = scene.record.ExceptionCode;
  if (scene.ending != nullptr) {
    record.ending = scene.ending;
  } else if (runtimeError == 0) {
    std::snprintf(ending, sizeof ending, "exception 0x%08lX (%s), %s",
                  static_cast<unsigned long>(code), exceptionName(code),
                  code == kGnuThrow ? "returned to its thrower, whose run-time ends the process"
                                    : "left to the system");
    record.ending = ending;
  }
  CallUnderWay call;
  if (readScan(rendezvous.callUnderWay, &call, sizeof call)) {
    if (call.call == EngineCall::kVersion) record.call = "TAVIKOR_Version";
    if (call.call == EngineCall::kScan) {
      record.call = "ScanSingleFile";
      std::size_t length = call.length < sizeof name ? call.length : sizeof name - 1;
      if (call.name != nullptr &&
          readScan(reinterpret_cast<std::uintptr_t>(call.name), name, length)) {
        record.file = name;
        record.fileLength = length;
      }
    }
  }
  int n = std::snprintf(cause, sizeof cause, "exception 0x%08lX (%s), address 0x%0*llX",
                        static_cast<unsigned long>(code), exceptionName(code),
                        static_cast<int>(2 * sizeof(void*)),
                        static_cast<unsigned long long>(faultAddressOf(scene)));
  if (code == 0xC0000005 && scene.record.NumberParameters >= 2) {
    n += std::snprintf(cause + n, sizeof cause - static_cast<std::size_t>(n), ", %s 0x%0*llX",
                       scene.record.ExceptionInformation[0] == 8   ? "executing"
                       : scene.record.ExceptionInformation[0] == 1 ? "writing"
                                                                   : "reading",
                       static_cast<int>(2 * sizeof(void*)),
                       static_cast<unsigned long long>(scene.record.ExceptionInformation[1]));
  }
  if (scene.cause != nullptr) {
    std::snprintf(cause, sizeof cause, "%s", scene.cause);
  } else if (scene.dispatcherFaulted) {
    std::snprintf(cause + n, sizeof cause - static_cast<std::size_t>(n),
                  ", whose dispatch the system could not finish (it faulted in turn)");
  } else if (scene.repeats > 0) {
    std::snprintf(cause + n, sizeof cause - static_cast<std::size_t>(n),
                  ", taken by a handler that went on %d times with nothing changed", scene.repeats);
  } else {
    std::snprintf(cause + n, sizeof cause - static_cast<std::size_t>(n), ", %s",
                  scene.toMemory      ? "taken by the system while the program started"
                  : scene.firstChance ? "first chance"
                                      : "handled by nothing in the process");
  }
  record.cause = cause;
  describeRegisters(registers, sizeof registers, scene.context);
  record.registers = registers;
  std::size_t count = 0;
  stacks[count++] = {scene.thread->id, true, firstFrames,
                     framesOf(scene.thread->handle, scene.context, firstFrames, kFrameLimit)};
  for (std::size_t i = 0; i < threadCount && count < kMaxRecordThreads; ++i) {
    const Thread& other = threads[i];
    CONTEXT context;
    if (other.id == scene.thread->id || other.breakIn || !contextOf(other.handle, &context)) {
      continue;
    }
    std::uintptr_t* frames = otherFrames[count - 1];
    stacks[count++] = {other.id, false, frames,
                       framesOf(other.handle, context, frames, kOtherFrames)};
  }
#if defined(_WIN64)
  record.unwinding = "unwind tables";
#else
  record.unwinding = "frame pointers";
#endif
  record.stacks = stacks;
  record.stackCount = count;
  record.reported = reportedAddresses.at;
  record.reportedCount = runtimeError != 0 ? reportedAddresses.count : 0;
  if (scene.toMemory) {
    startRecord.length = 0;
    openOutput(recordStream, 0, keepInMemory, &recordResult);
  } else {
    HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
    openOutput(recordStream, reinterpret_cast<std::intptr_t>(error), writeAll, &recordResult);
  }
  writeCrashRecord(recordStream, record, platform::describeModule);
}

// Normal context. The crash record of a fault while the program started,
// should the system end the start for it (the loader takes a fault in a
// library's entry point and fails the start): written at the process's
// end, dropped once the program's entry point runs.
void writeStartRecord() {
  if (started || startRecord.length == 0) return;
  writeAll(reinterpret_cast<std::intptr_t>(GetStdHandle(STD_ERROR_HANDLE)), startRecord.bytes,
           startRecord.length);
  startRecord.length = 0;
}

// Normal context. Ends the scan with `status`: thread `id` runs the scan's
// exit stub, on the scan's reserve stack (its own may be used up), with every
// other thread suspended. Never returns: the watcher ends with the scan.
[[noreturn]] void endScan(const Thread& thread, std::uint16_t status, bool eventPending) {
  suspendAllBut(thread.id);
  CONTEXT context;
  if (contextOf(thread.handle, &context)) {
    StackLimits limits = stackOf(thread.handle);
    const std::uint64_t top = rendezvous.reserveHigh & ~std::uint64_t{15};
    // The thread block must describe the stack in use, or the system's
    // own stack checks fail on the first call.
    if (limits.teb != 0) {
      const std::uintptr_t base = static_cast<std::uintptr_t>(rendezvous.reserveHigh);
      const std::uintptr_t limit = static_cast<std::uintptr_t>(rendezvous.reserveLow);
      writeScan(limits.teb + offsetof(NT_TIB, StackBase), &base, sizeof base);
      writeScan(limits.teb + offsetof(NT_TIB, StackLimit), &limit, sizeof limit);
    }
#if defined(_WIN64)
    context.Rsp = top - 40;  // the home space of a call, and its return location
    context.Rcx = status;
    context.Rip = rendezvous.exitStub;
#else
    const std::uint32_t frame[2] = {0, status};  // return location, argument
    context.Esp = static_cast<DWORD>(top - 16);
    writeScan(context.Esp, frame, sizeof frame);
    context.Eip = static_cast<DWORD>(rendezvous.exitStub);
#endif
    context.EFlags &= ~0x500u;  // no trap flag, no direction flag
    SetThreadContext(thread.handle, &context);
  }
  if (eventPending) ContinueDebugEvent(scanId, thread.id, DBG_CONTINUE);
  ResumeThread(thread.handle);  // should a writer's wait have suspended it
  for (;;) {
    DEBUG_EVENT event;
    if (!WaitForDebugEvent(&event, 10000)) {
      // Nothing came of it: the system ends the scan, with the status.
      TerminateProcess(scan, status);
      ExitProcess(0);
    }
    if (event.dwDebugEventCode == EXIT_PROCESS_DEBUG_EVENT) ExitProcess(0);
    ContinueDebugEvent(
        event.dwProcessId, event.dwThreadId,
        event.dwDebugEventCode == EXCEPTION_DEBUG_EVENT ? DBG_EXCEPTION_NOT_HANDLED : DBG_CONTINUE);
  }
}

// Normal context. A fault that the fault table names, that nothing of the
// process handled (or that a handler leaves repeating): its report, unless
// the end is another's. Answers how the event goes on where it returns.
DWORD endWithReport(const Scene& scene) {
  FaultMapping mapping;
  mapFault(scene.record.ExceptionCode, &mapping);
  switch (claimEnd(scene.thread->id)) {
    case Claim::kNormalEnd:
      // The run has ended normally: what happens as the process exits is
      // the system's, after a record.
      writeCrashRecordFor(scene, 0);
      return DBG_EXCEPTION_NOT_HANDLED;
    case Claim::kAnother:
      // Another thread's stop is under way: this one waits for its end.
      SuspendThread(scene.thread->handle);
      return DBG_CONTINUE;
    case Claim::kOurs:
      break;
  }
  const bool continued = letWriterFinish(scene.thread->id, scene.thread->id);
  const std::uintptr_t location = faultAddressOf(scene);
#if defined(_WIN64)
  const std::uint64_t frame = 0;
#else
  const std::uint64_t frame = scene.context.Ebp;
#endif
  writeRunTimeReport(mapping.code, location,
                     chainFor(scene.thread->handle, scene.context, frame, false));
  writeCrashRecordFor(scene, mapping.code);
  endScan(*scene.thread, mapping.code, !continued);
}

// Normal context. A run-time error that the harness raised itself and handed
// over: its report, from the scan's error record, and the module map.
[[noreturn]] void endAsHandedOver(const Thread& thread) {
  ErrorRecord error;
  CONTEXT context;
  if (!readScan(rendezvous.errorRecord, &error, sizeof error) ||
      !contextOf(thread.handle, &context)) {
    endScan(thread, kOutOfMemory, true);
  }
  writeRunTimeReport(error.code, error.location,
                     chainFor(thread.handle, context, error.chainStart, true));
  HANDLE output = GetStdHandle(STD_ERROR_HANDLE);
  openOutput(recordStream, reinterpret_cast<std::intptr_t>(output), writeAll, &recordResult);
  writeModuleMap(recordStream, reportedAddresses.at, reportedAddresses.count,
                 platform::describeModule);
  endScan(thread, error.code, true);
}

std::uint64_t dispatcherLow = 0;  // the system library that dispatches exceptions
std::uint64_t dispatcherHigh = 0;

// Normal context. The stack pointer and instruction of a context.
std::uint64_t stackPointerOf(const CONTEXT& c) {
#if defined(_WIN64)
  return c.Rsp;
#else
  return c.Esp;
#endif
}

// Normal context. Whether a fault at `context` lies in the dispatch of the
// thread's earlier fault: in the system's dispatcher, below that fault on
// its stack, with the earlier fault's context still lying there as the
// dispatcher keeps it while it walks the frames (a frame chain that the
// engine broke, a stack used up). The earlier fault is then the one to
// report.
bool inDispatchOf(const Thread& thread, std::uint64_t address, const CONTEXT& context) {
  constexpr std::uint64_t kReach = 256 * 1024;
  if (!thread.hasFault) return false;
  const std::uint64_t sp = stackPointerOf(context);
  const auto inDispatcher = [](std::uint64_t at) {
    return at >= dispatcherLow && at < dispatcherHigh;
  };
  if (!inDispatcher(address)) {
    // Or the dispatcher called a handler that is no code (a record that
    // an overrun wrote over): the call's return location is the
    // dispatcher's.
    std::uintptr_t returnTo = 0;
    if (!readScan(sp, &returnTo, sizeof returnTo) || !inDispatcher(returnTo)) return false;
  }
  const std::uint64_t earlier = stackPointerOf(thread.faultContext);
  if (sp >= earlier || earlier - sp > kReach) return false;
  static unsigned char memory[kReach + sizeof(CONTEXT)];
  const std::size_t length = static_cast<std::size_t>(earlier - sp);
  if (!readScan(sp, memory, length)) return false;
#if defined(_WIN64)
  const std::size_t first = offsetof(CONTEXT, Rax);
  const std::size_t span = offsetof(CONTEXT, Rip) + sizeof(DWORD64) - first;
#else
  const std::size_t first = offsetof(CONTEXT, Edi);
  const std::size_t span = offsetof(CONTEXT, Eip) + sizeof(DWORD) - first;
#endif
  const auto* saved = reinterpret_cast<const unsigned char*>(&thread.faultContext) + first;
  for (std::size_t at = 0; at + sizeof(CONTEXT) <= length; at += 4) {
    if (std::memcmp(memory + at + first, saved, span) == 0) return true;
  }
  return false;
}

// Exceptions raised under Wine (x86-64). With a debugger present, Wine's
// raising routine has the exception dispatched through a frame whose unwind
// rules read the very context that the dispatcher hands to the handlers;
// a handler that unwinds with that context as its scratch record (the C++
// run-time of the GNU tools does) overwrites it and the unwind faults
// (exception c0000005 in RtlVirtualUnwind, over and over). Windows keeps
// the two apart. Without a debugger, the routine calls its dispatcher
// itself; the watcher has the thread do just that, once the first-chance
// event has been seen: every handler of the process then runs as it would
// without the watcher, and an exception that none handles still comes back
// as the second chance.
struct Redispatch {
  bool enabled = false;
  std::uint64_t raiseReturn = 0;  // the return address of the routine's system call
  RedispatchSite site = {};
};
Redispatch redispatch;

// Normal context. Checks the raising routine's code, in the watcher's own
// copy of the system library (the scan's lies at the same address): the
// frame it makes, its context at the bottom of it, and the two calls after
// the test for a debugger.
void findRedispatch() {
#if defined(_WIN64)
  HMODULE system = GetModuleHandleA("ntdll.dll");
  if (system == nullptr || GetProcAddress(system, "wine_get_version") == nullptr) return;
  const auto* code =
      reinterpret_cast<const unsigned char*>(GetProcAddress(system, "RtlRaiseException"));
  if (code == nullptr) return;
  // sub $frame,%rsp ... lea 0x20(%rsp),%rcx; call RtlCaptureContext
  static const unsigned char kStackAlloc[] = {0x48, 0x81, 0xec};
  static const unsigned char kDebugged[] = {0x80, 0x78, 0x02, 0x00, 0x75, 0x05, 0xe8};
  if (std::memcmp(code, kStackAlloc, sizeof kStackAlloc) != 0) return;
  std::uint32_t frame = 0;
  std::memcpy(&frame, code + 3, sizeof frame);
  for (std::size_t at = 0; at + sizeof kDebugged + 9 < 0x100; ++at) {
    if (std::memcmp(code + at, kDebugged, sizeof kDebugged) != 0) continue;
    const unsigned char* call = code + at + sizeof kDebugged - 1;
    if (call[5] != 0xe8) return;
    redispatch.site.dispatchCall = reinterpret_cast<std::uintptr_t>(call);
    redispatch.site.frameBytes = frame + 8;
    redispatch.site.contextOffset = 0x20;
    redispatch.raiseReturn = reinterpret_cast<std::uintptr_t>(call + 10);
    redispatch.enabled = true;
    return;
  }
#endif
}

// Normal context. Whether the first-chance exception in `context` was
// raised by the routine that findRedispatch() checked, and if so sends the
// thread to dispatch it itself (answers true: the event is done with).
bool redispatched(const Thread& thread, CONTEXT* context) {
#if defined(_WIN64)
  if (!redispatch.enabled || rendezvous.redispatch == 0) return false;
  const std::uint64_t frame = context->Rsp - redispatch.site.frameBytes;
  std::uint64_t returned = 0;
  CONTEXT saved;
  if (!readScan(frame - 8, &returned, sizeof returned) || returned != redispatch.raiseReturn ||
      !readScan(frame + redispatch.site.contextOffset, &saved, sizeof saved) ||
      saved.Rip != context->Rip || saved.Rsp != context->Rsp) {
    return false;
  }
  context->Rip = rendezvous.redispatch;
  return SetThreadContext(thread.handle, context) != 0;
#else
  static_cast<void>(thread);
  static_cast<void>(context);
  return false;
#endif
}

// Normal context. Whether two contexts hold the same registers.
bool sameRegisters(const CONTEXT& a, const CONTEXT& b) {
#if defined(_WIN64)
  return std::memcmp(&a.Rax, &b.Rax, 17 * sizeof(DWORD64)) == 0 && a.EFlags == b.EFlags;
#else
  return a.Eip == b.Eip && a.Esp == b.Esp && a.Ebp == b.Ebp && a.Eax == b.Eax && a.Ebx == b.Ebx &&
         a.Ecx == b.Ecx && a.Edx == b.Edx && a.Esi == b.Esi && a.Edi == b.Edi &&
         a.EFlags == b.EFlags;
#endif
}

// Normal context. Sets a context's instruction pointer.
void setInstruction(CONTEXT* context, std::uint64_t address) {
#if defined(_WIN64)
  context->Rip = address;
#else
  context->Eip = static_cast<DWORD>(address);
#endif
}

// Normal context. The C run-time libraries' abort() in the module at
// `base`, watched from now on.
void watchAbortOf(std::uint64_t base) {
  pe::Memory memory = {[](void*, std::uint64_t address, void* bytes, std::size_t count) {
                         return readScan(address, bytes, count);
                       },
                       nullptr, nullptr};
  char name[32];
  if (!pe::exportedName(memory, base, name, sizeof name)) return;
  for (char* c = name; *c != '\0'; ++c) {
    if (*c >= 'A' && *c <= 'Z') *c = static_cast<char>(*c - 'A' + 'a');
  }
  const std::size_t length = std::strlen(name);
  const bool runTime = std::strcmp(name, "ucrtbase.dll") == 0 ||
                       (std::strncmp(name, "msvcr", 5) == 0 && length > 4 &&
                        std::strcmp(name + length - 4, ".dll") == 0);
  if (!runTime) return;
  if (Breakpoint* breakpoint =
          setBreakpoint(pe::exportAddress(memory, base, "abort"), Mark::kAbort)) {
    std::snprintf(breakpoint->module, sizeof breakpoint->module, "%s", name);
    abortWatched = true;
  }
}

// Normal context. Thread `thread` stopped at the watcher's breakpoint
// `index`, at `context`: answers how the event goes on.
DWORD onBreakpoint(Thread* thread, int index, CONTEXT* context) {
  Breakpoint& breakpoint = breakpoints[index];
  setInstruction(context, breakpoint.address);
  if (breakpoint.mark == Mark::kEntry) {
    lift(breakpoint);
    started = true;
    startRecord.length = 0;
  } else {
    // The C run-time library ends the process; the record comes first.
    static char ending[96];
    static char cause[96];
    std::snprintf(ending, sizeof ending, "abort() of %s, which ends the process",
                  breakpoint.module);
    std::snprintf(cause, sizeof cause, "abort() of %s, called by the process", breakpoint.module);
    Scene scene;
    scene.thread = thread;
    scene.record.ExceptionCode = EXCEPTION_BREAKPOINT;
    scene.record.ExceptionAddress = reinterpret_cast<void*>(breakpoint.address);
    scene.context = *context;
    scene.ending = ending;
    scene.cause = cause;
    writeCrashRecordFor(scene, 0);
    // Stepped past with the instruction put back, then set again: should
    // a handler of the abort signal go on, the next abort() is seen too.
    lift(breakpoint);
    context->EFlags |= 0x100;
    thread->rearm = index + 1;
  }
  SetThreadContext(thread->handle, context);
  return DBG_CONTINUE;
}

// The signal that the C run-time library gives each fault of the table it
// has a setting for; 0 for the rest.
int signalOf(DWORD code) {
  switch (code) {
    case EXCEPTION_ACCESS_VIOLATION:
      return SIGSEGV;
    case EXCEPTION_ILLEGAL_INSTRUCTION:
    case EXCEPTION_PRIV_INSTRUCTION:
      return SIGILL;
    case EXCEPTION_FLT_DENORMAL_OPERAND:
    case EXCEPTION_FLT_DIVIDE_BY_ZERO:
    case EXCEPTION_FLT_INEXACT_RESULT:
    case EXCEPTION_FLT_INVALID_OPERATION:
    case EXCEPTION_FLT_OVERFLOW:
    case EXCEPTION_FLT_STACK_CHECK:
    case EXCEPTION_FLT_UNDERFLOW:
    case EXCEPTION_INT_DIVIDE_BY_ZERO:
    case EXCEPTION_INT_OVERFLOW:
      return SIGFPE;
    default:
      return 0;
  }
}

// Normal context. A fault that nothing in the process handled, whose
// signal the C run-time library may have a setting for: sends the thread
// to run that setting (scanharnessRunSignal, entry_win32.cc) on its own
// stack, below the fault, where there is room enough. Answers whether it
// went.
bool sendToSignalSetting(Thread* thread, const Scene& scene) {
  constexpr std::uint64_t kRoom = 64 * 1024;
  const int number = signalOf(scene.record.ExceptionCode);
  if (number == 0 || rendezvous.runSignal == 0) return false;
  const StackLimits stack = stackOf(thread->handle);
  const std::uint64_t sp = stackPointerOf(scene.context);
  if (sp > stack.base || sp < stack.limit + kRoom) return false;
  CONTEXT context = scene.context;
  const std::uint64_t below = (sp - 512) & ~std::uint64_t{15};
#if defined(_WIN64)
  const std::uint64_t noReturn = 0;
  context.Rsp = below - 40;  // the home space of a call, and its return location
  context.Rcx = static_cast<DWORD64>(number);
  if (!writeScan(context.Rsp, &noReturn, sizeof noReturn)) return false;
#else
  const std::uint32_t frame[2] = {0, static_cast<std::uint32_t>(number)};
  context.Esp = static_cast<DWORD>(below - 16);
  if (!writeScan(context.Esp, frame, sizeof frame)) return false;
#endif
  setInstruction(&context, rendezvous.runSignal);
  context.EFlags &= ~0x500u;  // no trap flag, no direction flag
  if (!SetThreadContext(thread->handle, &context)) return false;
  thread->signalFault = scene.record;
  thread->signalContext = scene.context;
  return true;
}

// Normal context. One exception in the scan; answers how it goes on.
DWORD onException(const DEBUG_EVENT& event) {
  const EXCEPTION_RECORD& record = event.u.Exception.ExceptionRecord;
  const bool first = event.u.Exception.dwFirstChance != 0;
  const auto address = reinterpret_cast<std::uintptr_t>(record.ExceptionAddress);
  Thread* thread = findThread(event.dwThreadId);
  if (thread == nullptr) return first ? DBG_EXCEPTION_NOT_HANDLED : DBG_CONTINUE;
  const DWORD code = record.ExceptionCode;
  if (code == EXCEPTION_BREAKPOINT && first) {
    // The breakpoints of the attachment itself: the thread it made, and the
    // loader's, once, on the first thread.
    if (address == debugBreak &&
        (thread->breakIn || (event.dwThreadId == mainThread && !initialBreakSeen))) {
      if (!thread->breakIn) initialBreakSeen = true;
      return DBG_CONTINUE;
    }
    if (address == rendezvous.handOver) endAsHandedOver(*thread);
    const int index = breakpointAt(address);
    if (index >= 0) {
      CONTEXT context;
      if (contextOf(thread->handle, &context)) return onBreakpoint(thread, index, &context);
    }
    if (address == rendezvous.signalDone || address == rendezvous.noSignalSetting) {
      Scene scene;
      scene.thread = thread;
      scene.record = thread->signalFault;
      scene.context = thread->signalContext;
      // No setting: the fault is reported. A setting that returned: the
      // fault is resumed, and comes again unless the setting mended it.
      if (address == rendezvous.noSignalSetting) return endWithReport(scene);
      SetThreadContext(thread->handle, &thread->signalContext);
      return DBG_CONTINUE;
    }
  }
  if (code == EXCEPTION_SINGLE_STEP && first && thread->rearm > 0) {
    // Past a breakpoint of the watcher's: set again.
    Breakpoint& breakpoint = breakpoints[thread->rearm - 1];
    thread->rearm = 0;
    if (!breakpoint.set) place(breakpoint);
    CONTEXT context;
    if (contextOf(thread->handle, &context)) {
      context.EFlags &= ~0x100u;
      SetThreadContext(thread->handle, &context);
    }
    return DBG_CONTINUE;
  }
  // Shown to a debugger only; without one the call fails, and that is all.
  if (first && (code == kInvalidHandle || code == kHandleNotClosable)) return DBG_CONTINUE;
  Scene scene;
  scene.thread = thread;
  scene.record = record;
  scene.firstChance = first;
  if (!contextOf(thread->handle, &scene.context)) {
    return first ? DBG_EXCEPTION_NOT_HANDLED : DBG_CONTINUE;
  }
  FaultMapping mapping;
  const bool mapped = mapFault(code, &mapping);
  if (first && inDispatchOf(*thread, address, scene.context)) {
    // The system's dispatcher faulted on the way: the fault it dispatched
    // is the one that ended the run.
    scene.record = thread->fault;
    scene.context = thread->faultContext;
    scene.dispatcherFaulted = true;
    return endWithReport(scene);
  }
  if (first && mapped) {
    thread->fault = record;
    thread->faultContext = scene.context;
    thread->hasFault = true;
    if (!started) {
      // While the program starts: kept, should the system end the start
      // for it.
      Scene kept = scene;
      kept.toMemory = true;
      kept.ending = "the system ended the start for it: the program did not run";
      writeCrashRecordFor(kept, 0);
    }
  }
  if (first) {
    if (code == thread->lastCode && sameRegisters(scene.context, thread->lastContext)) {
      if (++thread->repeats >= kMaxRepeats && mapped) {
        scene.repeats = thread->repeats;
        return endWithReport(scene);
      }
    } else {
      thread->repeats = 0;
    }
    thread->lastCode = code;
    thread->lastContext = scene.context;
    if (redispatched(*thread, &scene.context)) return DBG_CONTINUE;
    return DBG_EXCEPTION_NOT_HANDLED;
  }
  startRecord.length = 0;
  if (mapped) {
    if (sendToSignalSetting(thread, scene)) return DBG_CONTINUE;
    return endWithReport(scene);
  }
  // A throw that nothing caught returns to the thrower (see kGnuThrow),
  // whose run-time library then aborts: that abort() has the record where
  // it is watched. For the rest, the system ends the process, after the
  // record.
  if (code != kGnuThrow || !abortWatched) writeCrashRecordFor(scene, 0);
  return code == kGnuThrow ? DBG_CONTINUE : DBG_EXCEPTION_NOT_HANDLED;
}

}  // namespace

}  // namespace rt::win32

// Normal context. The watcher's program: <scan's id> <ready event>
// <rendezvous address>. Its status, should it end before the attachment,
// is the system's error that refused it.
int main(int argc, char** argv) {
  using namespace rt::win32;
  if (argc != 4) return 87;
  scanId = static_cast<DWORD>(std::strtoul(argv[1], nullptr, 10));
  HANDLE ready =
      reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(std::strtoull(argv[2], nullptr, 10)));
  const std::uint64_t rendezvousAt = std::strtoull(argv[3], nullptr, 10);
  // Ctrl-C and its kin are the scan's to take; the watcher ends with it.
  SetConsoleCtrlHandler(nullptr, TRUE);
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
  debugBreak = reinterpret_cast<std::uintptr_t>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "DbgBreakPoint")));
  remoteBreakIn = reinterpret_cast<std::uintptr_t>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "DbgUiRemoteBreakin")));
  if (!DebugActiveProcess(scanId)) return static_cast<int>(GetLastError());
  // Should the watcher end first, the system ends the scan with it.
  DebugSetProcessKillOnExit(TRUE);
  // Attached: every exception of the scan's comes here from now on.
  SetEvent(ready);
  CloseHandle(ready);
  for (;;) {
    DEBUG_EVENT event;
    if (!WaitForDebugEvent(&event, INFINITE)) return 0;
    DWORD how = DBG_CONTINUE;
    switch (event.dwDebugEventCode) {
      case CREATE_PROCESS_DEBUG_EVENT: {
        const CREATE_PROCESS_DEBUG_INFO& info = event.u.CreateProcessInfo;
        scan = info.hProcess;
        inspectedProcess = scan;
        mainThread = event.dwThreadId;
        addThread(event.dwThreadId, info.hThread, false);
        addModule(reinterpret_cast<std::uintptr_t>(info.lpBaseOfImage));
        if (info.hFile != nullptr) CloseHandle(info.hFile);
        readScan(rendezvousAt, &rendezvous, sizeof rendezvous);
        // The start is over once the program's entry point runs.
        started = setBreakpoint(reinterpret_cast<std::uintptr_t>(info.lpStartAddress),
                                Mark::kEntry) == nullptr;
        findRedispatch();
        if (redispatch.enabled && rendezvous.redispatchAt != 0 &&
            !writeScan(rendezvous.redispatchAt, &redispatch.site, sizeof redispatch.site)) {
          redispatch.enabled = false;
        }
        break;
      }
      case CREATE_THREAD_DEBUG_EVENT: {
        // The attachment's own thread starts at the system's break-in.
        auto start = reinterpret_cast<std::uintptr_t>(event.u.CreateThread.lpStartAddress);
        addThread(event.dwThreadId, event.u.CreateThread.hThread,
                  start != 0 && start == remoteBreakIn);
        break;
      }
      case EXIT_THREAD_DEBUG_EVENT:
        dropThread(event.dwThreadId);
        break;
      case LOAD_DLL_DEBUG_EVENT: {
        const auto base = reinterpret_cast<std::uintptr_t>(event.u.LoadDll.lpBaseOfDll);
        addModule(base);
        // The system library that holds the breakpoint routine dispatches
        // exceptions too.
        MEMORY_BASIC_INFORMATION region;
        IMAGE_DOS_HEADER dos;
        IMAGE_NT_HEADERS nt;
        if (debugBreak >= base && dispatcherLow == 0 &&
            VirtualQueryEx(scan, reinterpret_cast<void*>(debugBreak), &region, sizeof region) &&
            reinterpret_cast<std::uintptr_t>(region.AllocationBase) == base &&
            readScan(base, &dos, sizeof dos) &&
            readScan(base + static_cast<std::uint64_t>(dos.e_lfanew), &nt, sizeof nt)) {
          dispatcherLow = base;
          dispatcherHigh = base + nt.OptionalHeader.SizeOfImage;
        }
        watchAbortOf(base);
        if (event.u.LoadDll.hFile != nullptr) CloseHandle(event.u.LoadDll.hFile);
        break;
      }
      case UNLOAD_DLL_DEBUG_EVENT:
        dropModule(reinterpret_cast<std::uintptr_t>(event.u.UnloadDll.lpBaseOfDll));
        break;
      case EXCEPTION_DEBUG_EVENT:
        how = onException(event);
        break;
      case EXIT_PROCESS_DEBUG_EVENT:
        writeStartRecord();
        return 0;
      default:
        break;
    }
    ContinueDebugEvent(event.dwProcessId, event.dwThreadId, how);
  }
}
