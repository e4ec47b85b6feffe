// An engine that uses what it shares with the harness, then faults: signal
// dispositions set and put back by every route, handlers that fault, crash
// loggers that chain, masks set around the harness, threads that the C
// library makes, other link-map namespaces, seccomp policies, standard
// error taken over. Each is what real engines and their libraries do.
#include <aio.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <mqueue.h>
#include <pthread.h>
#include <sched.h>
#include <setjmp.h>
#include <signal.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hostile.h"

// Still in the C library, but declared only for the old standards.
extern "C" __sighandler_t bsd_signal(int, __sighandler_t);

namespace testengine {

namespace {

int* volatile nowhere = nullptr;
volatile int zero = 0;
volatile int intSink;

[[gnu::noinline]] void writeNowhere() { *nowhere = 1; }

[[gnu::noinline]] int recurse(int depth) {
  volatile char frame[256];
  frame[0] = static_cast<char>(depth);
  if (depth < 0 && zero == 0) return 0;
  return recurse(depth + 1) + frame[0];
}

void say(const char* text) {
  ssize_t ignored = write(STDERR_FILENO, text, std::strlen(text));
  (void)ignored;
}

// Runs `body` on a thread of its own and waits for it.
void onThread(void (*body)()) {
  pthread_t thread;
  auto start = [](void* raw) -> void* {
    reinterpret_cast<void (*)()>(raw)();
    return nullptr;
  };
  if (pthread_create(&thread, nullptr, start, reinterpret_cast<void*>(body)) == 0) {
    pthread_join(thread, nullptr);
  }
}

void nothing(int) {}

// --- Dispositions set and put back -------------------------------------

// The usual probe: a handler put in place for a moment, then the one that
// was there put back through the same call, which cannot give back more
// than it took (signal and its kin lose the flags of a handler installed
// with sigaction).
void restoredBySignal() {
  void (*old)(int) = signal(SIGSEGV, nothing);
  signal(SIGSEGV, old);
  writeNowhere();
}

void restoredByBsdSignal() {
  void (*old)(int) = bsd_signal(SIGSEGV, nothing);
  bsd_signal(SIGSEGV, old);
  writeNowhere();
}

void restoredBySigset() {
  void (*old)(int) = sigset(SIGSEGV, nothing);
  sigset(SIGSEGV, old);
  writeNowhere();
}

// Leaves every byte of the stack below its caller's frame at 1, where the
// system then lays out the signal's frame.
[[gnu::noinline]] void useStackBelow() {
  volatile unsigned char below[32768];
  for (std::size_t i = 0; i < sizeof below; ++i) below[i] = 1;
}

// The same, over a stack that was used before: the signal information that
// the system does not fill in is whatever lay there (here, no zeros).
void restoredBySignalOverAUsedStack() {
  void (*old)(int) = signal(SIGSEGV, nothing);
  signal(SIGSEGV, old);
  useStackBelow();
  writeNowhere();
}

// A disposition read by setting one and setting the old one back.
void ignoredThenRestored() {
  void (*old)(int) = signal(SIGFPE, SIG_IGN);
  signal(SIGFPE, old);
  intSink = 7 / zero;
}

// --- Handlers of the engine's own ----------------------------------------

// A timeout handler in the usual style: every signal blocked while it runs.
void installMaskedHandler(int signal, void (*handler)(int)) {
  struct sigaction action = {};
  action.sa_handler = handler;
  sigfillset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
}

void faultInMaskedHandler() {
  installMaskedHandler(SIGALRM, [](int) { writeNowhere(); });
  raise(SIGALRM);
}

jmp_buf escape;

// longjmp, unlike siglongjmp with a saved mask, leaves the handler's mask
// in place: every signal stays blocked.
void faultAfterLongjmp() {
  installMaskedHandler(SIGALRM, [](int) { longjmp(escape, 1); });
  if (setjmp(escape) == 0) raise(SIGALRM);
  writeNowhere();
}

sigjmp_buf maskedEscape;

// The mask saved while SIGSEGV was blocked comes back with siglongjmp.
void faultAfterSiglongjmp() {
  sigset_t segv, old;
  sigemptyset(&segv);
  sigaddset(&segv, SIGSEGV);
  pthread_sigmask(SIG_BLOCK, &segv, &old);
  if (sigsetjmp(maskedEscape, 1) == 0) {
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    siglongjmp(maskedEscape, 1);
  }
  writeNowhere();
}

ucontext_t savedContext;
volatile bool contextRestored = false;

// And with setcontext.
void faultAfterSetcontext() {
  sigset_t segv, old;
  sigemptyset(&segv);
  sigaddset(&segv, SIGSEGV);
  pthread_sigmask(SIG_BLOCK, &segv, &old);
  contextRestored = false;
  getcontext(&savedContext);
  if (!contextRestored) {
    contextRestored = true;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    setcontext(&savedContext);
  }
  writeNowhere();
}

// Crash loggers: a handler that logs, puts the default back, and ends the
// process by the signal again, in each of the usual ways.
enum class LoggerEnd { kRaiseNow, kRaiseOnReturn, kReturn, kAbort };
LoggerEnd loggerEnd;

void logger(int signal) {
  say("engine crash logger: caught a fault\n");
  ::signal(signal, SIG_DFL);
  switch (loggerEnd) {
    case LoggerEnd::kRaiseNow:
    case LoggerEnd::kRaiseOnReturn:
      raise(signal);
      return;
    case LoggerEnd::kReturn:
      return;
    case LoggerEnd::kAbort:
      abort();
  }
}

void crashLogger(LoggerEnd end) {
  loggerEnd = end;
  struct sigaction action = {};
  action.sa_handler = logger;
  // A handler that raises its own signal from inside needs it unblocked;
  // one that does not have it delivered once the handler has returned.
  action.sa_flags = end == LoggerEnd::kRaiseOnReturn ? 0 : SA_NODEFER;
  sigemptyset(&action.sa_mask);
  sigaction(SIGSEGV, &action, nullptr);
  writeNowhere();
}

sigjmp_buf probeEscape;

// A handler without a signal stack of its own: when the stack is used up,
// the system has nowhere to run it.
void handlerWithoutSignalStack() {
  struct sigaction action = {};
  action.sa_handler = [](int) { siglongjmp(probeEscape, 1); };
  sigemptyset(&action.sa_mask);
  sigaction(SIGSEGV, &action, nullptr);
  if (sigsetjmp(probeEscape, 1) == 0) intSink = recurse(0);
}

void signalStackDisabled() {
  stack_t off = {};
  off.ss_flags = SS_DISABLE;
  sigaltstack(&off, nullptr);
  intSink = recurse(0);
}

// --- Masks set around the harness ------------------------------------------

void blockSegvWith(int (*mask)(int, const sigset_t*, sigset_t*)) {
  sigset_t segv;
  sigemptyset(&segv);
  sigaddset(&segv, SIGSEGV);
  if (mask != nullptr) mask(SIG_BLOCK, &segv, nullptr);
  writeNowhere();
}

using MaskFn = int (*)(int, const sigset_t*, sigset_t*);

void maskedThroughRtldNext() {
  blockSegvWith(reinterpret_cast<MaskFn>(dlsym(RTLD_NEXT, "pthread_sigmask")));
}

void maskedThroughDlvsym() {
  blockSegvWith(reinterpret_cast<MaskFn>(dlvsym(RTLD_NEXT, "pthread_sigmask", "GLIBC_2.32")));
}

void maskedBySighold() {
  sighold(SIGSEGV);
  writeNowhere();
}

void maskedBySigsetHold() {
  sigset(SIGSEGV, SIG_HOLD);
  writeNowhere();
}

void maskedByTheKernel() {
  std::uint64_t segv = std::uint64_t{1} << (SIGSEGV - 1);
  syscall(SYS_rt_sigprocmask, SIG_BLOCK, &segv, nullptr, sizeof segv);
  writeNowhere();
}

// --- Threads that the C library makes ---------------------------------------

void waitAWhile() {
  const timespec second = {2, 0};
  nanosleep(&second, nullptr);
}

// The completion of an asynchronous read, run on the C library's helper
// thread, uses up its stack.
void asyncReadCallbackRecurses() {
  static char byte;
  static aiocb request;
  request = aiocb();
  request.aio_fildes = open("/dev/zero", O_RDONLY | O_CLOEXEC);
  request.aio_buf = &byte;
  request.aio_nbytes = 1;
  request.aio_sigevent.sigev_notify = SIGEV_THREAD;
  request.aio_sigevent.sigev_notify_function = [](sigval) { intSink = recurse(0); };
  if (aio_read(&request) == 0) waitAWhile();
}

// A message queue's notification, run on a thread of the C library's.
void queueNotificationRecurses() {
  char name[64];
  std::snprintf(name, sizeof name, "/tavi-test-%d", static_cast<int>(getpid()));
  mq_attr attributes = {};
  attributes.mq_maxmsg = 1;
  attributes.mq_msgsize = 8;
  mqd_t queue = mq_open(name, O_RDWR | O_CREAT | O_CLOEXEC, 0600, &attributes);
  if (queue == static_cast<mqd_t>(-1)) return;
  mq_unlink(name);
  sigevent event = {};
  event.sigev_notify = SIGEV_THREAD;
  event.sigev_notify_function = [](sigval) { intSink = recurse(0); };
  if (mq_notify(queue, &event) == 0 && mq_send(queue, "x", 1, 0) == 0) waitAWhile();
}

// --- Libraries where the harness's calls are not the ones found ------------

void callIn(void* library, const char* function) {
  if (library == nullptr) return;
  if (auto* call = reinterpret_cast<void (*)()>(dlsym(library, function))) call();
}

// The engine's helpers folder, which its run path names.
const char* helperPath() {
  static char path[4096];
  Dl_info info;
  if (dladdr(reinterpret_cast<void*>(&helperPath), &info) == 0) return "libtavi_deepbound.so";
  std::snprintf(path, sizeof path, "%s", info.dli_fname);
  char* slash = std::strrchr(path, '/');
  std::snprintf(slash != nullptr ? slash + 1 : path,
                sizeof path - static_cast<std::size_t>(slash != nullptr ? slash + 1 - path : 0),
                "helpers/libtavi_deepbound.so");
  return path;
}

void newNamespaceThreadRecurses() {
  callIn(dlmopen(LM_ID_NEWLM, helperPath(), RTLD_NOW), "deepboundThreadRecurses");
}

void baseNamespaceDeepBound() {
  callIn(dlmopen(LM_ID_BASE, helperPath(), RTLD_NOW | RTLD_DEEPBIND), "deepboundThreadRecurses");
}

void nextDlopenDeepBound() {
  using OpenFn = void* (*)(const char*, int);
  auto open = reinterpret_cast<OpenFn>(dlsym(RTLD_NEXT, "dlopen"));
  if (open != nullptr) callIn(open(helperPath(), RTLD_NOW | RTLD_DEEPBIND), "deepboundMaskedFault");
}

// --- Processes that share the engine's handlers ------------------------------

alignas(16) char helperStack[1 << 16];

// A helper that shares the signal handlers (and the memory) of the engine
// but is a process of its own, which sets SIGSEGV's handling back to the
// default: for the harness's process too.
void sharedHandlersReset() {
  auto body = [](void*) -> int {
    signal(SIGSEGV, SIG_DFL);
    return 0;
  };
  pid_t helper =
      clone(body, helperStack + sizeof helperStack, CLONE_VM | CLONE_SIGHAND | SIGCHLD, nullptr);
  if (helper > 0) waitpid(helper, nullptr, 0);
  writeNowhere();
}

// --- Seccomp policies ------------------------------------------------------

bool installPolicy(sock_filter* filter, unsigned short length, unsigned flags) {
  sock_fprog program = {length, filter};
  prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
  return syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, flags, &program) == 0;
}

// A worker in strict mode: read, write, exit and sigreturn only.
void strictWorkerFaults() {
  onThread([] {
    if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_STRICT, 0, 0, 0) != 0) return;
    writeNowhere();
  });
}

// Every thread answers EPERM to everything but the few calls a sandboxed
// engine keeps.
void refusingPolicyThenFault() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_read, 6, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_write, 5, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_exit, 4, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_exit_group, 3, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_rt_sigreturn, 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_futex, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  if (installPolicy(filter, sizeof filter / sizeof filter[0], SECCOMP_FILTER_FLAG_TSYNC)) {
    writeNowhere();
  }
}

// A policy that traps a call with SIGSYS: the process's own identity.
void trappingPolicyThenFault() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_getpid, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  if (installPolicy(filter, sizeof filter / sizeof filter[0], 0)) writeNowhere();
}

// --- Standard error taken over ---------------------------------------------

// No descriptor left, then a file that cannot be opened is used anyway.
void noDescriptorLeftThenFault() {
  while (open("/dev/null", O_RDONLY) >= 0) {
  }
  FILE* log = std::fopen("engine.log", "w");
  std::fputs("never", log);
}

// Standard error reopened onto the engine's own log.
void standardErrorReopened() {
  if (std::freopen("engine-stderr.log", "w", stderr) == nullptr) return;
  std::fputs("engine: logging to a file now\n", stderr);
  std::fflush(stderr);
  writeNowhere();
}

// Descriptor 2 closed, and a file opened in its place.
void standardErrorTaken() {
  close(STDERR_FILENO);
  int fd = open("engine-stderr.log", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd != STDERR_FILENO) return;
  say("engine: logging to a file now\n");
  writeNowhere();
}

// A thread that logs long lines to standard error all the while.
void loggingThreadThenFault() {
  pthread_t thread;
  auto log = [](void*) -> void* {
    char line[400];
    std::memset(line, 'L', sizeof line);
    line[sizeof line - 1] = '\n';
    for (;;) {
      ssize_t ignored = write(STDERR_FILENO, line, sizeof line);
      (void)ignored;
    }
  };
  if (pthread_create(&thread, nullptr, log, nullptr) != 0) return;
  const timespec moment = {0, 20000000};
  nanosleep(&moment, nullptr);
  writeNowhere();
}

// --- Ends that the C library chooses ----------------------------------------

void doubleFree() {
  void* volatile block = std::malloc(64);
  std::free(block);
  std::free(block);
}

// A thread that waits for ever, then the end by a signal on the scan's
// thread: the process ends with every thread, whichever the system ends
// first.
void abortWithAnotherThread() {
  pthread_t thread;
  pthread_create(
      &thread, nullptr,
      [](void*) -> void* {
        for (;;) pause();
      },
      nullptr);
  std::abort();
}

void failedAssertion() {
  // Built without NDEBUG for this file, whatever the build type.
  assert(zero == 1 && "the engine's own check");
}

// The process becomes another program.
void executesAProgram() {
  char shell[] = "/bin/sh";
  char option[] = "-c";
  char command[] = "exit 7";
  char* argv[] = {shell, option, command, nullptr};
  execv(shell, argv);
}

struct Kind {
  const char* name;
  void (*run)();
};

const Kind kFaults[] = {
    {"signal-restored", restoredBySignal},
    {"bsd-signal-restored", restoredByBsdSignal},
    {"sigset-restored", restoredBySigset},
    {"signal-restored-over-a-used-stack", restoredBySignalOverAUsedStack},
    {"ignored-then-restored", ignoredThenRestored},
    {"fault-in-masked-handler", faultInMaskedHandler},
    {"fault-after-longjmp", faultAfterLongjmp},
    {"fault-after-siglongjmp", faultAfterSiglongjmp},
    {"fault-after-setcontext", faultAfterSetcontext},
    {"logger-raise", [] { crashLogger(LoggerEnd::kRaiseNow); }},
    {"logger-raise-on-return", [] { crashLogger(LoggerEnd::kRaiseOnReturn); }},
    {"logger-return", [] { crashLogger(LoggerEnd::kReturn); }},
    {"logger-abort", [] { crashLogger(LoggerEnd::kAbort); }},
    {"handler-without-signal-stack", handlerWithoutSignalStack},
    {"signal-stack-disabled", signalStackDisabled},
    {"masked-rtld-next", maskedThroughRtldNext},
    {"masked-dlvsym", maskedThroughDlvsym},
    {"masked-sighold", maskedBySighold},
    {"masked-sigset-hold", maskedBySigsetHold},
    {"masked-raw", maskedByTheKernel},
    {"aio-callback-recurse", asyncReadCallbackRecurses},
    {"mq-notify-recurse", queueNotificationRecurses},
    {"dlmopen-thread-recurse", newNamespaceThreadRecurses},
    {"dlmopen-base-deepbind", baseNamespaceDeepBound},
    {"rtld-next-dlopen-deepbind", nextDlopenDeepBound},
    {"shared-handlers-reset", sharedHandlersReset},
    {"seccomp-strict-worker", strictWorkerFaults},
    {"seccomp-refusing", refusingPolicyThenFault},
    {"seccomp-trapping", trappingPolicyThenFault},
    {"no-descriptor-left", noDescriptorLeftThenFault},
    {"stderr-reopened", standardErrorReopened},
    {"stderr-taken", standardErrorTaken},
    {"stderr-logging-thread", loggingThreadThenFault},
    {"abort", [] { std::abort(); }},
    {"abort-with-another-thread", abortWithAnotherThread},
    {"assert", failedAssertion},
    {"double-free", doubleFree},
    {"exec", executesAProgram},
};

// --- Faults that the engine handles itself ---------------------------------

// A store to address 16 and the instruction after it, which the engine's
// handler steps over.
extern "C" char faultingStore[] asm("testengineHostileStore");
extern "C" char afterStore[] asm("testengineHostileAfterStore");
extern "C" void storeNowhere() asm("testengineHostileStoreNowhere");
asm(R"(
  .text
  .globl testengineHostileStoreNowhere
  .hidden testengineHostileStoreNowhere
testengineHostileStoreNowhere:
  xorl %eax, %eax
testengineHostileStore:
  movl $1, 16(%rax)
testengineHostileAfterStore:
  ret
)");

void stepOverStore(int, siginfo_t*, void* raw) {
  auto* context = static_cast<ucontext_t*>(raw);
  context->uc_mcontext.gregs[REG_RIP] = reinterpret_cast<greg_t>(afterStore);
}

// A thousand faults that the engine's own handler steps over.
bool handledFaults() {
  struct sigaction action = {}, old;
  action.sa_sigaction = stepOverStore;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  sigaction(SIGSEGV, &action, &old);
  for (int i = 0; i < 1000; ++i) storeNowhere();
  sigaction(SIGSEGV, &old, nullptr);
  return true;
}

// The probe that the engine installed as its library loaded (see
// probeAtLoad): a read of address 16 that its handler turns into a failed
// probe.
volatile bool probing = false;
int* volatile probed = reinterpret_cast<int*>(16);
sigjmp_buf probeReturn;
struct sigaction beforeProbe;

void probeHandler(int signal, siginfo_t* info, void* context) {
  if (probing) siglongjmp(probeReturn, 1);
  // Not the probe's: what was there before has it.
  sigaction(signal, &beforeProbe, nullptr);
  (void)info;
  (void)context;
}

bool probeFails() {
  probing = true;
  bool failed = sigsetjmp(probeReturn, 1) != 0;
  if (!failed) intSink = *probed;
  probing = false;
  return failed;
}

// A child of the engine's is no business of the harness's: nothing traces
// it.
bool childIsUntraced() {
  pid_t child = fork();
  if (child == 0) {
    char text[4096] = {};
    int fd = open("/proc/self/status", O_RDONLY);
    ssize_t n = fd >= 0 ? read(fd, text, sizeof text - 1) : -1;
    const char* tracer = n > 0 ? std::strstr(text, "TracerPid:\t") : nullptr;
    _exit(tracer != nullptr && std::strtol(tracer + 11, nullptr, 10) == 0 ? 0 : 1);
  }
  int status = 0;
  return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

// A thousand threads made and joined one after the other: what a thread
// costs the engine (bench figures).
bool thousandThreads() {
  for (int i = 0; i < 1000; ++i) {
    pthread_t thread;
    if (pthread_create(
            &thread, nullptr, [](void*) -> void* { return nullptr; }, nullptr) != 0) {
      return false;
    }
    pthread_join(thread, nullptr);
  }
  return true;
}

struct Calm {
  const char* name;
  bool (*run)();
};

const Calm kCalm[] = {
    {"handled-faults", handledFaults},
    {"probe", probeFails},
    {"child-untraced", childIsUntraced},
    {"threads-1000", thousandThreads},
};

}  // namespace

bool raiseHostileFault(const char* kind) {
  for (const Kind& fault : kFaults) {
    if (std::strcmp(kind, fault.name) == 0) {
      fault.run();
      return true;
    }
  }
  return false;
}

int runHostileCalm(const char* kind) {
  for (const Calm& calm : kCalm) {
    if (std::strcmp(kind, calm.name) == 0) return calm.run() ? 1 : 0;
  }
  return -1;
}

void probeAtLoad() {
  struct sigaction action = {};
  action.sa_sigaction = probeHandler;
  action.sa_flags = SA_SIGINFO | SA_NODEFER;
  sigemptyset(&action.sa_mask);
  sigaction(SIGSEGV, &action, &beforeProbe);
}

void setDefaultOutputSignals() {
  signal(SIGPIPE, SIG_DFL);
  signal(SIGXFSZ, SIG_DFL);
}

}  // namespace testengine
