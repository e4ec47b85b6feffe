// The watcher: a copy of the harness (made before the engine's initialisers
// ran) that traces the scan with ptrace and decides, at each signal's
// delivery, whether it is the harness's business (see watch_posix.h).
//
// Normal context throughout: the watcher is a process of its own, single-
// threaded, that runs none of the scan's code. It reads the scan's memory at
// the addresses of its own copy of the harness's process-wide values (the
// error record, the claims on the end, the engine call under way): both
// processes are the same program, loaded at the same place.
#include <elf.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "../crash_record.h"
#include "../engine_call.h"
#include "../fatal_stop.h"
#include "../fault_trap.h"
#include "../module_map.h"
#include "../platform.h"
#include "../report.h"
#include "../run_error.h"
#include "console_posix.h"
#include "delivery.h"
#include "fault_facts_posix.h"
#include "stack_posix.h"
#include "unwind_posix.h"
#include "watch_posix.h"

// Where the watcher ends the scan: a thread's registers set to one of these,
// with the status in %rdi. Each loads its own call number, since a thread
// stopped inside a system call gets that call's result in %rax as it goes
// on. Should the system refuse the call (a seccomp policy of the engine's),
// the undefined instruction after it tells the watcher so.
extern "C" char scanharnessExitStub[];        // exit_group: the process
extern "C" char scanharnessThreadExitStub[];  // exit: the calling thread
extern "C" char scanharnessExitRefused[];
extern "C" [[noreturn]] void scanharnessHandOver();
asm(R"(
  .text
  .globl scanharnessExitStub
  .hidden scanharnessExitStub
  .globl scanharnessThreadExitStub
  .hidden scanharnessThreadExitStub
  .globl scanharnessExitRefused
  .hidden scanharnessExitRefused
scanharnessThreadExitStub:
  movl $60, %eax
  jmp 1f
scanharnessExitStub:
  movl $231, %eax
1:
  syscall
scanharnessExitRefused:
  ud2
)");

namespace rt::posix {

namespace {

pid_t scan = 0;
// The scan's memory, for the claim on the end that the watcher writes.
int scanMemory = -1;

enum class State : std::uint8_t {
  kRunning,    // running, as far as the watcher knows
  kStopped,    // in a ptrace stop, its stop held in `held`
  kListening,  // stopped with the rest of its process by a stop signal
  kParked,     // held for good: its own end must wait for another's
};

struct Thread {
  pid_t tid = 0;
  State state = State::kRunning;
  int held = 0;             // the wait status of the stop it is held in
  bool started = false;     // its first stop (or the attachment) was seen
  bool toDispatch = false;  // its held stop is to be handled again
  bool hasHandled = false;
  HandledFault handled;
  user_regs_struct handledRegisters = {};
  FpuState handledFpu;
};

Thread* threads = nullptr;
std::size_t threadCount = 0;
std::size_t threadRoom = 0;

// Normal context.
Thread* findThread(pid_t tid) {
  for (std::size_t i = 0; i < threadCount; ++i) {
    if (threads[i].tid == tid) return &threads[i];
  }
  return nullptr;
}

// Normal context. The watcher's record of `tid`, made on first sight. Null
// only when no memory is left; the thread is then run untracked.
Thread* addThread(pid_t tid) {
  if (Thread* known = findThread(tid)) return known;
  if (threadCount == threadRoom) {
    std::size_t room = threadRoom == 0 ? 64 : threadRoom * 2;
    void* grown = std::realloc(threads, room * sizeof(Thread));
    if (grown == nullptr) return nullptr;
    threads = static_cast<Thread*>(grown);
    threadRoom = room;
  }
  Thread* thread = &threads[threadCount++];
  *thread = Thread();
  thread->tid = tid;
  return thread;
}

// Normal context.
void dropThread(pid_t tid) {
  for (std::size_t i = 0; i < threadCount; ++i) {
    if (threads[i].tid == tid) {
      threads[i] = threads[--threadCount];
      return;
    }
  }
}

// Normal context.
void resume(Thread& thread, int signal) {
  thread.state = State::kRunning;
  ptrace(PTRACE_CONT, thread.tid, nullptr, reinterpret_cast<void*>(static_cast<long>(signal)));
}

// Normal context. Reads `count` bytes of the scan's memory.
bool readScan(std::uintptr_t address, void* bytes, std::size_t count) {
  return readChecked(address, bytes, count);
}

// Normal context.
template <typename T>
bool readScanValue(const T& ownCopy, T* value) {
  return readScan(reinterpret_cast<std::uintptr_t>(&ownCopy), value, sizeof *value);
}

// Normal context.
bool readScanWord(std::uintptr_t address, std::uintptr_t* value) {
  return readScan(address, value, sizeof *value);
}

// Normal context. The text of /proc/<scan>/task/<tid>/status.
std::size_t readStatus(pid_t tid, char* text, std::size_t room) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/task/%d/status", static_cast<int>(scan),
                static_cast<int>(tid));
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  std::size_t held = 0;
  for (;;) {
    ssize_t n = read(fd, text + held, room - held);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    held += static_cast<std::size_t>(n);
    if (held == room) break;
  }
  close(fd);
  return held;
}

// Normal context. What delivering `signal` to the scan does right now. The
// dispositions are the process's, whichever thread's file they are read
// from.
Disposition dispositionNow(pid_t tid, int signal) {
  char text[4096];
  std::size_t length = readStatus(tid, text, sizeof text);
  std::uint64_t caught = 0;
  std::uint64_t ignored = 0;
  if (!statusMask(text, length, "SigCgt:", &caught) ||
      !statusMask(text, length, "SigIgn:", &ignored)) {
    // A thread whose status cannot be read is gone or going: whatever
    // happens to it is the system's.
    return Disposition::kHandled;
  }
  return dispositionOf(signal, caught, ignored);
}

// Normal context. Whether `tid` is a thread of the scan's, and not a process
// of its own that the scan cloned (which is none of the harness's business).
bool isScanThread(pid_t tid) {
  char text[4096];
  std::size_t length = readStatus(tid, text, sizeof text);
  long group = 0;
  return statusNumber(text, length, "Tgid:", &group) && group == scan;
}

// Normal context.
long seccompMode(pid_t tid) {
  char text[4096];
  std::size_t length = readStatus(tid, text, sizeof text);
  long mode = 0;
  return statusNumber(text, length, "Seccomp:", &mode) ? mode : 0;
}

// Normal context.
x86::Registers registersOf(const user_regs_struct& r) {
  x86::Registers registers;
  const unsigned long long order[16] = {r.rax, r.rcx, r.rdx, r.rbx, r.rsp, r.rbp, r.rsi, r.rdi,
                                        r.r8,  r.r9,  r.r10, r.r11, r.r12, r.r13, r.r14, r.r15};
  for (int i = 0; i < 16; ++i) registers.gpr[i] = order[i];
  registers.rip = r.rip;
  return registers;
}

// A stack as the watcher finds it in the scan's memory map.
struct StackSearch {
  std::uintptr_t stackPointer;
  MapLine below;  // the mapping just below the one found, when adjacent
  MapLine found;
  bool hasBelow = false;
  bool done = false;
};

// Normal context.
bool findStack(void* raw, const MapLine& line) {
  auto& search = *static_cast<StackSearch*>(raw);
  if (line.end <= search.stackPointer || !line.readable) {
    search.below = line;
    search.hasBelow = true;
    return true;
  }
  search.found = line;
  search.done = true;
  return false;
}

// Normal context. The stack that holds `stackPointer` in the scan: the
// readable mapping that holds it, or else the nearest above it (a stack
// pointer that ran off its stack into a guard, or past it), with the
// inaccessible mapping just below it as its guard.
StackBounds stackAround(std::uintptr_t stackPointer, StackWindow* window) {
  StackSearch search = {stackPointer, {}, {}, false, false};
  StackBounds bounds;
  *window = StackWindow();
  if (!forEachMapping(findStack, &search) || !search.done) return bounds;
  bounds.low = search.found.start;
  bounds.high = search.found.end;
  bounds.guardLow = bounds.low;
  if (search.hasBelow && search.below.end == bounds.low && !search.below.readable) {
    bounds.guardLow = search.below.start;
  }
  *window = {bounds.low, bounds.high, readScanWord};
  return bounds;
}

// Normal context. The exception code of a processor fault, as the trap
// inside the process would have told it.
std::uint32_t exceptionOf(int signal, int code, std::uintptr_t address,
                          const user_regs_struct& registers, const FpuState* fpu) {
  StackWindow window;
  StackBounds bounds = stackAround(registers.rsp, &window);
  return exceptionFor(
      gatherSignalFacts(signal, code, address, registersOf(registers), fpu, bounds));
}

// Normal context.
bool readFpu(pid_t tid, FpuState* fpu) {
  user_fpregs_struct fp;
  if (ptrace(PTRACE_GETFPREGS, tid, nullptr, &fp) != 0) return false;
  *fpu = {fp.cwd, fp.swd, fp.mxcsr};
  return true;
}

// Normal context. Remembers a processor fault that a handler of the
// process is about to take.
void rememberHandled(Thread& thread, int signal, const siginfo_t& info,
                     const user_regs_struct& registers) {
  thread.hasHandled = true;
  thread.handled = {signal,
                    info.si_code,
                    reinterpret_cast<std::uintptr_t>(info.si_addr),
                    registers.rip,
                    registers.rsp,
                    registers.rbp,
                    0};
  thread.handledRegisters = registers;
  thread.handledFpu = FpuState();
  if (signal == SIGFPE) readFpu(thread.tid, &thread.handledFpu);
}

// Normal context. Whether `signal`, fatal now on `thread`, follows the
// processor fault that the thread's handler took: the system's own SIGSEGV
// when it could not enter the handler (nothing of the thread moved), or a
// signal that the process raised inside that handler (the handler's frame
// still lies above the stack pointer) or as it returned (the registers are
// the fault's again).
bool followsHandled(const Thread& thread, int signal, const siginfo_t& info, Origin origin,
                    const user_regs_struct& registers) {
  if (!thread.hasHandled) return false;
  const HandledFault& fault = thread.handled;
  const bool unmoved = registers.rip == fault.instruction && registers.rsp == fault.stackPointer;
  if (origin == Origin::kProcessor && signal == SIGSEGV && info.si_code == SI_KERNEL &&
      info.si_addr == nullptr && unmoved) {
    return true;
  }
  if (origin != Origin::kProcessItself) return false;
  if (unmoved) return true;
  StackWindow window;
  stackAround(registers.rsp, &window);
  if (window.high <= registers.rsp) return false;
  constexpr std::size_t kReach = std::size_t{256} * 1024;
  static unsigned char memory[kReach];
  std::size_t length = window.high - registers.rsp;
  if (length > kReach) length = kReach;
  return readScan(registers.rsp, memory, length) && holdsSignalFrameOf(memory, length, fault);
}

// Normal context. Whether a SIGPIPE or SIGXFSZ comes from a write of the
// harness's own output (the thread stands at the end of that system call).
bool fromHarnessWrite(const user_regs_struct& registers) {
  int output = -1;
  if (!readScanValue(harnessOutput, &output)) return false;
  const auto call = static_cast<long>(registers.orig_rax);
  return (call == SYS_write || call == SYS_writev || call == SYS_pwrite64) &&
         static_cast<int>(registers.rdi) == output;
}

// ---------------------------------------------------------------------------
// Stopping every thread, and the claim on the end.

// Normal context. Notes a stop of `tid` that came while the watcher was
// stopping every thread: held, to be handled when the threads go on again.
void holdStop(pid_t tid, int status) {
  if (WIFEXITED(status) || WIFSIGNALED(status)) {
    dropThread(tid);
    return;
  }
  Thread* thread = addThread(tid);
  if (thread == nullptr) return;
  thread->state = State::kStopped;
  thread->held = status;
  if (status >> 16 == PTRACE_EVENT_CLONE) {
    unsigned long child = 0;
    ptrace(PTRACE_GETEVENTMSG, tid, nullptr, &child);
    Thread* born = addThread(static_cast<pid_t>(child));
    if (born != nullptr && born->state == State::kRunning) {
      ptrace(PTRACE_INTERRUPT, born->tid, nullptr, nullptr);
    }
  }
}

// Normal context. Waits for the next event of thread `tid`; what the other
// threads do meanwhile is held (their ends dropped). The scan's own end
// ends the watcher.
int awaitEvent(pid_t tid) {
  for (;;) {
    int status = 0;
    pid_t ended = waitpid(-1, &status, __WALL);
    if (ended < 0) {
      if (errno == EINTR) continue;
      _exit(0);
    }
    if (ended == scan && (WIFEXITED(status) || WIFSIGNALED(status))) _exit(0);
    if (ended == tid) return status;
    holdStop(ended, status);
  }
}

// Normal context. Whether some thread but `except` is still to stop.
bool anyRunning(const Thread* except) {
  for (std::size_t i = 0; i < threadCount; ++i) {
    const Thread& t = threads[i];
    if (&t != except && (t.state == State::kRunning || t.state == State::kListening)) return true;
  }
  return false;
}

// Normal context. Stops every thread of the scan but `except` (which is
// stopped already), and holds what each stop was.
void stopEveryOther(const Thread* except) {
  pid_t keep = except != nullptr ? except->tid : 0;
  for (std::size_t i = 0; i < threadCount; ++i) {
    Thread& t = threads[i];
    if (t.tid != keep && (t.state == State::kRunning || t.state == State::kListening)) {
      ptrace(PTRACE_INTERRUPT, t.tid, nullptr, nullptr);
    }
  }
  while (anyRunning(findThread(keep))) {
    int status = 0;
    pid_t tid = waitpid(-1, &status, __WALL);
    if (tid < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (tid == scan && (WIFEXITED(status) || WIFSIGNALED(status))) _exit(0);
    holdStop(tid, status);
  }
}

// Normal context. Every held stop is handled again as the threads go on.
void releaseHeld() {
  for (std::size_t i = 0; i < threadCount; ++i) {
    if (threads[i].state == State::kStopped) threads[i].toDispatch = true;
  }
}

// How the watcher stands to the process's end.
enum class Claim {
  kOurs,       // the end is the watcher's now
  kNormalEnd,  // the run is ending normally: a fault now is the system's
  kAnother,    // another thread's fatal stop is under way
};

// Normal context. Claims the end for `thread`, with every other thread
// stopped: no thread of the scan can claim it meanwhile.
Claim claimEnd(const Thread& thread) {
  std::uintptr_t owner = 0;
  if (!readScanWord(reinterpret_cast<std::uintptr_t>(&endClaims.owner), &owner)) {
    return Claim::kOurs;
  }
  if (owner != 0 && owner != stopTag(static_cast<std::uintptr_t>(thread.tid))) {
    return (owner & kNormalEndBit) ? Claim::kNormalEnd : Claim::kAnother;
  }
  // Claimed in the scan's memory, so that a thread that goes on (the writer
  // below) waits for the end as it would for any other owner's.
  std::uintptr_t tag = stopTag(static_cast<std::uintptr_t>(thread.tid));
  if (pwrite(scanMemory, &tag, sizeof tag,
             static_cast<off_t>(reinterpret_cast<std::uintptr_t>(&endClaims.owner))) !=
      static_cast<ssize_t>(sizeof tag)) {
    ptrace(PTRACE_POKEDATA, thread.tid, &endClaims.owner, reinterpret_cast<void*>(tag));
  }
  return Claim::kOurs;
}

// Normal context. The signal that the held stop of `thread` goes on with
// (0 for none), or -1 when it cannot go on: a signal of its own that would
// end the process, other than the one a failed write of the harness's raises
// (which is dropped, so that the write fails).
int goingOnSignal(const Thread& thread) {
  if (thread.state != State::kStopped) return -1;
  if (thread.held >> 16 != 0) return 0;
  const int signal = WSTOPSIG(thread.held);
  if (!endsProcess(signal, dispositionNow(thread.tid, signal))) return signal;
  user_regs_struct registers;
  if ((signal == SIGPIPE || signal == SIGXFSZ) &&
      ptrace(PTRACE_GETREGS, thread.tid, nullptr, &registers) == 0 && fromHarnessWrite(registers)) {
    return 0;
  }
  return -1;
}

// Normal context. Lets the thread that is writing a line of the scan's
// output, if any, finish that line alone, so that the output ends with
// whole lines; then it is stopped again.
void letWriterFinish(const Thread& owner) {
  std::uintptr_t writer = 0;
  for (;;) {
    if (!readScanWord(reinterpret_cast<std::uintptr_t>(&endClaims.writer), &writer)) return;
    if (writer == 0 || writer == stopTag(static_cast<std::uintptr_t>(owner.tid))) return;
    Thread* thread = findThread(static_cast<pid_t>(writer >> 1));
    if (thread == nullptr) return;
    int signal = goingOnSignal(*thread);
    if (signal < 0) return;
    resume(*thread, signal);
    // It takes the end's claim for another owner's and waits at its next
    // line; until then it writes, which takes a moment.
    for (;;) {
      const timespec aWhile = {0, 100000};
      nanosleep(&aWhile, nullptr);
      int status = 0;
      pid_t stopped = waitpid(thread->tid, &status, __WALL | WNOHANG);
      if (stopped == thread->tid) {
        holdStop(thread->tid, status);
        if (WIFEXITED(status) || WIFSIGNALED(status)) return;
        break;
      }
      if (!readScanWord(reinterpret_cast<std::uintptr_t>(&endClaims.writer), &writer)) return;
      if (writer == 0) {
        ptrace(PTRACE_INTERRUPT, thread->tid, nullptr, nullptr);
        holdStop(thread->tid, awaitEvent(thread->tid));
        return;
      }
    }
  }
}

// ---------------------------------------------------------------------------
// The report, the crash record, and the end.

// Normal context. One write of the watcher's own to standard output or
// error, continued where it falls short.
long writeAll(std::intptr_t handle, const char* bytes, std::size_t count) {
  for (;;) {
    ssize_t n = write(static_cast<int>(handle), bytes, count);
    if (n >= 0) return static_cast<long>(n);
    if (errno != EINTR) return -1;
  }
}

std::uint16_t reportResult = 0;
std::uint16_t recordResult = 0;
TextOutput reportStream;
TextOutput recordStream;

// Normal context. Writes the report of run-time error `code` at `location`
// on standard output, its caller chain starting at `chainStart` on the
// stack that holds `stackPointer`.
void writeRunTimeReport(std::uint16_t code, std::uintptr_t location, std::uintptr_t chainStart,
                        std::uintptr_t stackPointer) {
  openOutput(reportStream, STDOUT_FILENO, writeAll, &reportResult);
  StackWindow window;
  stackAround(stackPointer, &window);
  if (chainStart < window.low || chainStart >= window.high) chainStart = 0;
  struct stat status;
  const bool characterDevice = fstat(STDOUT_FILENO, &status) == 0 && S_ISCHR(status.st_mode);
  writeReport(reportStream, code, location, frameChain(chainStart, window),
              characterDevice ? kCharDeviceFrameLimit : kFrameLimit);
}

// What a crash record says of the thread it starts with.
struct Scene {
  int signal = 0;
  siginfo_t info = {};
  Origin origin = Origin::kOther;
  user_regs_struct registers = {};
  const HandledFault* handled = nullptr;  // the handled fault it follows
};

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
void takeReturn(void* raw, std::uintptr_t returnLocation) {
  auto& walk = *static_cast<FrameWalk*>(raw);
  if (walk.count < walk.limit) walk.frames[walk.count++] = returnLocation;
}

// Normal context. A thread's stack: unwound with the unwind tables, or, where
// libdw cannot be had, its frame-pointer chain.
std::size_t stackOf(pid_t tid, std::uintptr_t* frames, std::size_t limit, bool* unwound) {
  long count = unwindThread(scan, tid, frames, limit);
  if (count > 0) {
    *unwound = true;
    return static_cast<std::size_t>(count);
  }
  *unwound = false;
  user_regs_struct registers;
  if (ptrace(PTRACE_GETREGS, tid, nullptr, &registers) != 0) return 0;
  frames[0] = registers.rip;
  FrameWalk walk = {frames, limit, 1};
  StackWindow window;
  stackAround(registers.rsp, &window);
  if (registers.rbp >= window.low && registers.rbp < window.high) {
    walkCallers(registers.rbp, window, limit - 1, takeReturn, &walk);
  }
  return walk.count;
}

// Normal context.
const char* signalName(int signal, char* room, std::size_t size) {
  const char* abbreviation = sigabbrev_np(signal);
  if (abbreviation != nullptr) {
    std::snprintf(room, size, "SIG%s", abbreviation);
  } else if (signal >= SIGRTMIN && signal <= SIGRTMAX) {
    std::snprintf(room, size, "SIGRTMIN+%d", signal - SIGRTMIN);
  } else {
    std::snprintf(room, size, "signal %d", signal);
  }
  return room;
}

// Normal context. The name of a signal's si_code, where it has one.
const char* codeName(int signal, int code) {
  struct Name {
    int signal;  // 0: any signal
    int code;
    const char* name;
  };
  static const Name kNames[] = {
      {0, SI_USER, "SI_USER"},
      {0, SI_KERNEL, "SI_KERNEL"},
      {0, SI_QUEUE, "SI_QUEUE"},
      {0, SI_TIMER, "SI_TIMER"},
      {0, SI_TKILL, "SI_TKILL"},
      {0, SI_MESGQ, "SI_MESGQ"},
      {0, SI_ASYNCIO, "SI_ASYNCIO"},
      {SIGSEGV, SEGV_MAPERR, "SEGV_MAPERR"},
      {SIGSEGV, SEGV_ACCERR, "SEGV_ACCERR"},
      {SIGSEGV, SEGV_PKUERR, "SEGV_PKUERR"},
      {SIGBUS, BUS_ADRALN, "BUS_ADRALN"},
      {SIGBUS, BUS_ADRERR, "BUS_ADRERR"},
      {SIGBUS, BUS_OBJERR, "BUS_OBJERR"},
      {SIGILL, ILL_ILLOPC, "ILL_ILLOPC"},
      {SIGILL, ILL_ILLOPN, "ILL_ILLOPN"},
      {SIGILL, ILL_ILLADR, "ILL_ILLADR"},
      {SIGILL, ILL_ILLTRP, "ILL_ILLTRP"},
      {SIGILL, ILL_PRVOPC, "ILL_PRVOPC"},
      {SIGILL, ILL_PRVREG, "ILL_PRVREG"},
      {SIGILL, ILL_COPROC, "ILL_COPROC"},
      {SIGILL, ILL_BADSTK, "ILL_BADSTK"},
      {SIGFPE, FPE_INTDIV, "FPE_INTDIV"},
      {SIGFPE, FPE_INTOVF, "FPE_INTOVF"},
      {SIGFPE, FPE_FLTDIV, "FPE_FLTDIV"},
      {SIGFPE, FPE_FLTOVF, "FPE_FLTOVF"},
      {SIGFPE, FPE_FLTUND, "FPE_FLTUND"},
      {SIGFPE, FPE_FLTRES, "FPE_FLTRES"},
      {SIGFPE, FPE_FLTINV, "FPE_FLTINV"},
      {SIGFPE, FPE_FLTSUB, "FPE_FLTSUB"},
      {SIGTRAP, TRAP_BRKPT, "TRAP_BRKPT"},
      {SIGTRAP, TRAP_TRACE, "TRAP_TRACE"},
      {SIGSYS, 1, "SYS_SECCOMP"},
  };
  for (const Name& name : kNames) {
    if (name.code == code && (name.signal == 0 || name.signal == signal)) {
      // A positive code names the signal's own reason; only SI_KERNEL is
      // shared by all.
      if (name.signal == 0 && code > 0 && code != SI_KERNEL) continue;
      return name.name;
    }
  }
  return nullptr;
}

// Normal context. "signal 11 (SIGSEGV), code 1 (SEGV_MAPERR), address 0x...,
// by the processor" and the like.
void describeSignal(char* text, std::size_t size, int signal, int code, std::uintptr_t address,
                    Origin origin, int sender) {
  char name[32];
  int n = std::snprintf(text, size, "signal %d (%s), code %d", signal,
                        signalName(signal, name, sizeof name), code);
  auto left = [&]() { return static_cast<std::size_t>(n) < size ? size - n : 0; };
  if (const char* known = codeName(signal, code)) {
    n += std::snprintf(text + n, left(), " (%s)", known);
  }
  switch (origin) {
    case Origin::kProcessor:
      n += std::snprintf(text + n, left(), ", address 0x%016llX, by the processor",
                         static_cast<unsigned long long>(address));
      break;
    case Origin::kKernel:
      n += std::snprintf(text + n, left(), ", by the system");
      break;
    case Origin::kProcessItself:
      n += std::snprintf(text + n, left(), ", raised by the process itself");
      break;
    case Origin::kOther:
      n += std::snprintf(text + n, left(), ", sent by process %d", sender);
      break;
  }
}

// Normal context.
void describeRegisters(char* text, std::size_t size, const user_regs_struct& r) {
  std::snprintf(text, size,
                "rax 0x%016llX rbx 0x%016llX rcx 0x%016llX rdx 0x%016llX rsi 0x%016llX "
                "rdi 0x%016llX rbp 0x%016llX rsp 0x%016llX r8 0x%016llX r9 0x%016llX "
                "r10 0x%016llX r11 0x%016llX r12 0x%016llX r13 0x%016llX r14 0x%016llX "
                "r15 0x%016llX rip 0x%016llX eflags 0x%016llX",
                r.rax, r.rbx, r.rcx, r.rdx, r.rsi, r.rdi, r.rbp, r.rsp, r.r8, r.r9, r.r10, r.r11,
                r.r12, r.r13, r.r14, r.r15, r.rip, r.eflags);
}

// Normal context. Writes the crash record of the scene on `thread`, every
// thread of the scan stopped: `runtimeError` when the report ends the run,
// otherwise `ending`.
void writeCrashRecordFor(const Thread& thread, const Scene& scene, std::uint16_t runtimeError,
                         const char* ending) {
  static char cause[1024];
  static char registers[1024];
  static char name[256];
  static char endingText[64];
  CrashRecord record;
  record.runtimeError = runtimeError;
  if (runtimeError == 0) {
    char signal[32];
    std::snprintf(endingText, sizeof endingText, "signal %d (%s)", scene.signal,
                  signalName(scene.signal, signal, sizeof signal));
    record.ending = ending != nullptr ? ending : endingText;
  }
  CallUnderWay call;
  if (readScanValue(callUnderWay, &call)) {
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
  const siginfo_t& info = scene.info;
  char arrived[256];
  describeSignal(arrived, sizeof arrived, scene.signal, info.si_code,
                 reinterpret_cast<std::uintptr_t>(info.si_addr), scene.origin, info.si_pid);
  if (scene.handled != nullptr) {
    const HandledFault& fault = *scene.handled;
    char handled[256];
    describeSignal(handled, sizeof handled, fault.signal, fault.code, fault.address,
                   Origin::kProcessor, 0);
    std::snprintf(cause, sizeof cause, "%s; a handler of the process took it, then %s", handled,
                  arrived);
    describeRegisters(registers, sizeof registers, thread.handledRegisters);
  } else {
    std::snprintf(cause, sizeof cause, "%s", arrived);
    describeRegisters(registers, sizeof registers, scene.registers);
  }
  record.cause = cause;
  record.registers = registers;

  std::size_t count = 0;
  bool unwound = false;
  stacks[count++] = {static_cast<std::uintptr_t>(thread.tid), true, firstFrames,
                     stackOf(thread.tid, firstFrames, kFrameLimit, &unwound)};
  for (std::size_t i = 0; i < threadCount && count < kMaxRecordThreads; ++i) {
    const Thread& other = threads[i];
    if (other.tid == thread.tid || other.state == State::kRunning) continue;
    bool ignored = false;
    std::uintptr_t* frames = otherFrames[count - 1];
    stacks[count++] = {static_cast<std::uintptr_t>(other.tid), false, frames,
                       stackOf(other.tid, frames, kOtherFrames, &ignored)};
  }
  record.unwinding = unwound ? "unwind tables" : "frame pointers";
  record.stacks = stacks;
  record.stackCount = count;
  record.reported = reportedAddresses.at;
  record.reportedCount = runtimeError != 0 ? reportedAddresses.count : 0;
  openOutput(recordStream, STDERR_FILENO, writeAll, &recordResult);
  writeCrashRecord(recordStream, record, platform::describeModule);
}

// Normal context. Ends the scan with `status`: an exit_group call made by
// one of its stopped threads, one that no seccomp policy holds where there
// is one; the system's SIGKILL where every thread's policy refuses it.
[[noreturn]] void endScan(std::uint16_t status) {
  for (int pass = 0; pass < 2; ++pass) {
    for (std::size_t i = 0; i < threadCount; ++i) {
      Thread& thread = threads[i];
      if (thread.state != State::kStopped && thread.state != State::kParked) continue;
      const long mode = seccompMode(thread.tid);
      if ((mode == 0) != (pass == 0)) continue;
      // Strict mode allows a thread to exit, not its process: that is the
      // process's end only where it is the last thread.
      constexpr long kStrict = 1;
      if (mode == kStrict && threadCount > 1) continue;
      user_regs_struct registers;
      if (ptrace(PTRACE_GETREGS, thread.tid, nullptr, &registers) != 0) continue;
      registers.rip = reinterpret_cast<std::uintptr_t>(mode == kStrict ? scanharnessThreadExitStub
                                                                       : scanharnessExitStub);
      registers.orig_rax = ~0ull;  // no system call of the thread's is restarted
      // Nor traced instruction by instruction (an engine's trap flag).
      constexpr unsigned long long kTrapFlag = 0x100;
      registers.eflags &= ~kTrapFlag;
      registers.rdi = status;
      if (ptrace(PTRACE_SETREGS, thread.tid, nullptr, &registers) != 0) continue;
      const pid_t tid = thread.tid;
      resume(thread, 0);
      constexpr int kMaxDetours = 16;
      int detours = 0;
      for (;;) {
        int waited = 0;
        pid_t ended = waitpid(-1, &waited, __WALL);
        if (ended < 0) {
          if (errno == EINTR) continue;
          _exit(0);
        }
        if (ended == scan && (WIFEXITED(waited) || WIFSIGNALED(waited))) _exit(0);
        if (ended == tid && WIFSTOPPED(waited)) {
          // The call came back (the undefined instruction after it), or the
          // policy answered with a signal: the next thread is tried. Any
          // other stop (one asked for earlier, a signal that was pending)
          // comes before the call, which the thread goes on to.
          user_regs_struct now;
          const bool refused =
              ptrace(PTRACE_GETREGS, tid, nullptr, &now) != 0 ||
              now.rip == reinterpret_cast<std::uintptr_t>(scanharnessExitRefused) ||
              (waited >> 16 == 0 && WSTOPSIG(waited) == SIGSYS) || ++detours > kMaxDetours;
          if (!refused) {
            ptrace(PTRACE_CONT, tid, nullptr, nullptr);
            continue;
          }
          holdStop(ended, waited);
          break;
        }
        holdStop(ended, waited);
      }
    }
  }
  kill(scan, SIGKILL);
  for (;;) {
    int waited = 0;
    pid_t ended = waitpid(-1, &waited, __WALL);
    if (ended < 0 && errno != EINTR) _exit(0);
    if (ended == scan && (WIFEXITED(waited) || WIFSIGNALED(waited))) _exit(0);
  }
}

// Normal context. A thread, other than `except`, stopped in the handler of
// a processor fault that the process took (its signal frame still lies above
// its stack pointer), or just back from it: where a signal that the process
// raised itself ends a handled fault's story on another thread (a run-time
// that crashes from a thread of its choosing). Null when there is none.
Thread* threadInAHandler(const Thread& except, int signal, const siginfo_t& info) {
  for (std::size_t i = 0; i < threadCount; ++i) {
    Thread& other = threads[i];
    if (&other == &except || !other.hasHandled || other.state != State::kStopped) continue;
    user_regs_struct registers;
    if (ptrace(PTRACE_GETREGS, other.tid, nullptr, &registers) != 0) continue;
    if (followsHandled(other, signal, info, Origin::kProcessItself, registers)) return &other;
  }
  return nullptr;
}

// Normal context. A processor fault that the fault table names, on
// `thread`, that nothing of the process handles: the run ends with its
// report, unless the end is already another's.
void endWithReport(Thread& thread, const Scene& scene, std::uint32_t exceptionCode,
                   std::uintptr_t location, std::uintptr_t framePointer,
                   std::uintptr_t stackPointer);

// Normal context. A signal that ends the process, after its crash record.
void recordThenDeliver(Thread& thread, const Scene& scene) {
  stopEveryOther(&thread);
  if (!endsProcess(scene.signal, dispositionNow(thread.tid, scene.signal))) {
    // The engine changed its mind before every thread stood still.
    resume(thread, scene.signal);
    releaseHeld();
    return;
  }
  if (scene.origin == Origin::kProcessItself && scene.handled == nullptr) {
    if (Thread* handler = threadInAHandler(thread, scene.signal, scene.info)) {
      Scene handled = scene;
      handled.handled = &handler->handled;
      const HandledFault fault = handler->handled;
      const std::uint32_t exceptionCode =
          exceptionOf(fault.signal, fault.code, fault.address, handler->handledRegisters,
                      fault.signal == SIGFPE ? &handler->handledFpu : nullptr);
      FaultMapping mapping;
      if (mapFault(exceptionCode, &mapping)) {
        endWithReport(*handler, handled, exceptionCode, fault.instruction, fault.framePointer,
                      fault.stackPointer);
        return;
      }
    }
  }
  writeCrashRecordFor(thread, scene, 0, nullptr);
  const pid_t tid = thread.tid;
  resume(thread, scene.signal);
  // The signal ends the process; the other threads stay where they are
  // until it does, so that none of them ends it first in another way.
  int status = awaitEvent(tid);
  if (WIFEXITED(status) || WIFSIGNALED(status)) return;
  holdStop(tid, status);
  releaseHeld();
}

void endWithReport(Thread& thread, const Scene& scene, std::uint32_t exceptionCode,
                   std::uintptr_t location, std::uintptr_t framePointer,
                   std::uintptr_t stackPointer) {
  FaultMapping mapping;
  if (!mapFault(exceptionCode, &mapping)) return;
  stopEveryOther(&thread);
  switch (claimEnd(thread)) {
    case Claim::kNormalEnd:
      // The run has ended normally and every line is out: what happens as
      // the process exits is the system's, as without the harness.
      thread.state = State::kStopped;
      recordThenDeliver(thread, scene);
      return;
    case Claim::kAnother:
      thread.state = State::kParked;
      releaseHeld();
      return;
    case Claim::kOurs:
      break;
  }
  letWriterFinish(thread);
  writeRunTimeReport(mapping.code, location, framePointer, stackPointer);
  writeCrashRecordFor(thread, scene, mapping.code, nullptr);
  endScan(mapping.code);
}

// Normal context. A run-time error that the harness raised itself and handed
// over (watch_posix.h): its report, from the scan's error record, and the
// module map, as the harness would have written them.
[[noreturn]] void endAsHandedOver(Thread& thread) {
  stopEveryOther(&thread);
  ErrorRecord record;
  if (!readScanValue(errorRecord, &record)) endScan(kOutOfMemory);
  writeRunTimeReport(record.code, record.location, record.chainStart, record.stackPointer);
  openOutput(recordStream, STDERR_FILENO, writeAll, &recordResult);
  writeModuleMap(recordStream, reportedAddresses.at, reportedAddresses.count,
                 platform::describeModule);
  endScan(record.code);
}

// Normal context. A signal about to be delivered to `thread`.
void onSignal(Thread& thread, int signal) {
  Scene scene;
  scene.signal = signal;
  if (ptrace(PTRACE_GETSIGINFO, thread.tid, nullptr, &scene.info) != 0 ||
      ptrace(PTRACE_GETREGS, thread.tid, nullptr, &scene.registers) != 0) {
    resume(thread, signal);
    return;
  }
  const user_regs_struct& registers = scene.registers;
  if (signal == SIGTRAP &&
      registers.rip == reinterpret_cast<std::uintptr_t>(&scanharnessHandOver) + 1) {
    endAsHandedOver(thread);
  }
  const Disposition disposition = dispositionNow(thread.tid, signal);
  scene.origin = originOf(signal, scene.info.si_code, scene.info.si_pid, scan);
  if (!endsProcess(signal, disposition)) {
    if (scene.origin == Origin::kProcessor && disposition == Disposition::kHandled) {
      rememberHandled(thread, signal, scene.info, registers);
    }
    resume(thread, signal);
    return;
  }
  DeliveryFacts facts;
  facts.signal = signal;
  facts.origin = scene.origin;
  facts.disposition = disposition;
  facts.harnessOutputWrite =
      (signal == SIGPIPE || signal == SIGXFSZ) && fromHarnessWrite(registers);
  facts.followsHandledFault = followsHandled(thread, signal, scene.info, scene.origin, registers);
  if (facts.followsHandledFault) {
    const HandledFault& fault = thread.handled;
    facts.handledFaultException =
        exceptionOf(fault.signal, fault.code, fault.address, thread.handledRegisters,
                    fault.signal == SIGFPE ? &thread.handledFpu : nullptr);
  }
  FpuState fpu;
  if (scene.origin == Origin::kProcessor) {
    bool haveFpu = signal == SIGFPE && readFpu(thread.tid, &fpu);
    facts.exceptionCode = exceptionOf(signal, scene.info.si_code,
                                      reinterpret_cast<std::uintptr_t>(scene.info.si_addr),
                                      registers, haveFpu ? &fpu : nullptr);
  }
  switch (decideDelivery(facts)) {
    case DeliveryAction::kDeliver:
      resume(thread, signal);
      return;
    case DeliveryAction::kDrop:
      resume(thread, 0);
      return;
    case DeliveryAction::kReport:
      endWithReport(thread, scene, facts.exceptionCode, registers.rip, registers.rbp,
                    registers.rsp);
      return;
    case DeliveryAction::kReportHandledFault: {
      scene.handled = &thread.handled;
      const HandledFault fault = thread.handled;
      endWithReport(thread, scene, facts.handledFaultException, fault.instruction,
                    fault.framePointer, fault.stackPointer);
      return;
    }
    case DeliveryAction::kRecordThenDeliver:
      recordThenDeliver(thread, scene);
      return;
  }
}

// Normal context. Handles one stop of a traced thread.
void onStop(Thread& thread, int status) {
  thread.state = State::kStopped;
  thread.held = status;
  const int signal = WSTOPSIG(status);
  const bool first = !thread.started;
  thread.started = true;
  switch (status >> 16) {
    case 0:
      onSignal(thread, signal);
      return;
    case PTRACE_EVENT_CLONE: {
      unsigned long child = 0;
      ptrace(PTRACE_GETEVENTMSG, thread.tid, nullptr, &child);
      addThread(static_cast<pid_t>(child));
      resume(thread, 0);
      return;
    }
    case PTRACE_EVENT_EXEC:
      // The scan has become another program: the harness is gone, and what
      // runs now is none of its business.
      ptrace(PTRACE_DETACH, thread.tid, nullptr, nullptr);
      _exit(0);
    case PTRACE_EVENT_STOP:
      if (first && !isScanThread(thread.tid)) {
        // A process that the scan cloned (not a thread of it): the engine's
        // child, left to itself like every other.
        ptrace(PTRACE_DETACH, thread.tid, nullptr, nullptr);
        dropThread(thread.tid);
        return;
      }
      if (signal == SIGSTOP || signal == SIGTSTP || signal == SIGTTIN || signal == SIGTTOU) {
        // A group stop: the thread stays stopped until a SIGCONT.
        thread.state = State::kListening;
        ptrace(PTRACE_LISTEN, thread.tid, nullptr, nullptr);
        return;
      }
      resume(thread, 0);
      return;
    default:
      resume(thread, 0);
      return;
  }
}

// Normal context. A held stop to handle again, if any.
Thread* nextToDispatch() {
  for (std::size_t i = 0; i < threadCount; ++i) {
    if (threads[i].toDispatch) {
      threads[i].toDispatch = false;
      if (threads[i].state == State::kStopped) return &threads[i];
    }
  }
  return nullptr;
}

}  // namespace

// Normal context.
void runWatcher(pid_t scanProcess) {
  scan = scanProcess;
  inspectProcess(scan);
  char path[32];
  std::snprintf(path, sizeof path, "/proc/%d/mem", static_cast<int>(scan));
  scanMemory = open(path, O_RDWR | O_CLOEXEC);
  Thread* first = addThread(scan);
  if (first != nullptr) first->started = true;
  for (;;) {
    if (Thread* thread = nextToDispatch()) {
      onStop(*thread, thread->held);
      continue;
    }
    int status = 0;
    pid_t tid = waitpid(-1, &status, __WALL);
    if (tid < 0) {
      if (errno == EINTR) continue;
      _exit(0);  // nothing traced is left
    }
    if (WIFEXITED(status) || WIFSIGNALED(status)) {
      if (tid == scan) _exit(0);
      dropThread(tid);
      continue;
    }
    Thread* thread = addThread(tid);
    if (thread == nullptr) {
      ptrace(PTRACE_CONT, tid, nullptr,
             reinterpret_cast<void*>(static_cast<long>(status >> 16 == 0 ? WSTOPSIG(status) : 0)));
      continue;
    }
    onStop(*thread, status);
  }
}

}  // namespace rt::posix
