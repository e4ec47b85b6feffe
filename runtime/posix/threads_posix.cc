// Threads that the engine starts, and the signal masks it sets. Every thread
// created in the process gets a signal stack of its own, so that a stack
// overflow on it can be taken (the handler needs a stack to run on, and the
// thread's own is used up), starts with the fault signals unblocked, and has
// the bounds of its stack recorded for the fault trap.
//
// The harness provides the public calls that make threads (pthread_create,
// thrd_create, and timer_create for its callback threads) and that set a
// thread's signal mask (pthread_sigmask, sigprocmask): the engine's calls
// (and its libraries', the C++ thread class and thread pools included) bind
// to these definitions in the executable. Each hands the work on to the
// system's own call: a thread behind a start routine that prepares it
// first, a mask without the fault signals. A blocked fault signal cannot be
// handled: the system kills the process at once, with no report.
//
// Normal context throughout: this runs when threads start and end.
#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <threads.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "stack_posix.h"
#include "watch_posix.h"

namespace rt::posix {

namespace {

using CreateFn = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
using CreateC11Fn = int (*)(thrd_t*, thrd_start_t, void*);
using TimerCreateFn = int (*)(clockid_t, sigevent*, timer_t*);
using MaskFn = int (*)(int, const sigset_t*, sigset_t*);

constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP};

// Normal context. The system's definition of `name`, the one that the
// harness's own stands in front of; found on first use.
template <typename Fn>
Fn systemCall(std::atomic<Fn>& cache, const char* name) {
  Fn fn = cache.load(std::memory_order_acquire);
  if (fn == nullptr) {
    fn = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
    cache.store(fn, std::memory_order_release);
  }
  return fn;
}

std::atomic<CreateFn> systemCreate{nullptr};
std::atomic<CreateC11Fn> systemCreateC11{nullptr};
std::atomic<TimerCreateFn> systemTimerCreate{nullptr};
std::atomic<MaskFn> systemThreadMask{nullptr};
std::atomic<MaskFn> systemProcessMask{nullptr};

// Normal context. Whether the calls here prepare threads and filter masks:
// only for the fault trap inside the process. A watcher outside it needs
// neither, and the engine's calls then reach the system's as they are.
bool preparing() { return watchState() != Watch::kWatched; }

// Normal context. `set` without the fault signals, where `how` would block them.
const sigset_t* withoutFaultSignals(int how, const sigset_t* set, sigset_t* copy) {
  if (set == nullptr || (how != SIG_BLOCK && how != SIG_SETMASK) || !preparing()) return set;
  *copy = *set;
  for (int s : kFaultSignals) sigdelset(copy, s);
  return copy;
}

// Normal context. Unblocks the fault signals in the calling thread: a thread
// starts with its creator's mask, or with one set for it, often everything.
void unblockFaultSignals() {
  // Straight to the kernel: unblocking cannot disturb the signals that the
  // C library keeps for itself, and the program's start needs no look-up.
  std::uint64_t faults = 0;
  for (int s : kFaultSignals) faults |= std::uint64_t{1} << (s - 1);
  syscall(SYS_rt_sigprocmask, SIG_UNBLOCK, &faults, nullptr, sizeof faults);
}

pthread_once_t keyOnce = PTHREAD_ONCE_INIT;
pthread_key_t signalStackKey;

// Normal context.
// Runs when a prepared thread ends, however it ends: the signal stack is
// switched off before its memory goes back to the system.
void releaseSignalStack(void* block) {
  stack_t off = {};
  off.ss_flags = SS_DISABLE;
  sigaltstack(&off, nullptr);
  munmap(block, kPage + kSignalStackSize);
}

void makeKey() { pthread_key_create(&signalStackKey, releaseSignalStack); }

struct ThreadStart {
  void* (*routine)(void*);
  void* argument;
};

// Normal context.
void* startPrepared(void* raw) {
  ThreadStart start = *static_cast<ThreadStart*>(raw);
  std::free(raw);
  prepareThread();
  return start.routine(start.argument);
}

struct ThreadStartC11 {
  thrd_start_t routine;
  void* argument;
};

// Normal context.
int startPreparedC11(void* raw) {
  ThreadStartC11 start = *static_cast<ThreadStartC11*>(raw);
  std::free(raw);
  prepareThread();
  return start.routine(start.argument);
}

// A timer's callback as the engine gave it. Kept for the timer's life: the
// system calls the harness's routine with it on every expiry.
struct TimerCallback {
  void (*function)(sigval);
  sigval value;
};

// Normal context. Each expiry runs on a thread that the C library makes
// itself, with every signal blocked.
void runTimerCallback(sigval raw) {
  auto* callback = static_cast<TimerCallback*>(raw.sival_ptr);
  prepareThread();
  callback->function(callback->value);
}

}  // namespace

// Normal context. The one routine that gives a thread its signal stack:
// `block` is a page that stays inaccessible (faults that keep coming while a
// report runs on the signal stack end there instead of running over the
// memory next to it), then the stack. It also unblocks the fault signals: a
// thread starts with its creator's mask, or with one set for it, often
// everything, and the program with its parent's.
bool installSignalStack(char* block) {
  unblockFaultSignals();
  mprotect(block, kPage, PROT_NONE);
  stack_t alternate = {};
  alternate.ss_sp = block + kPage;
  alternate.ss_size = kSignalStackSize;
  return sigaltstack(&alternate, nullptr) == 0;
}

// Normal context.
void prepareThread() {
  pthread_once(&keyOnce, makeKey);
  // A thread prepared before (a timer's callback thread, run again) keeps
  // the signal stack it has.
  if (pthread_getspecific(signalStackKey) != nullptr) {
    unblockFaultSignals();
  } else {
    void* block = mmap(nullptr, kPage + kSignalStackSize, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) {
      unblockFaultSignals();
    } else if (installSignalStack(static_cast<char*>(block))) {
      pthread_setspecific(signalStackKey, block);
    } else {
      munmap(block, kPage + kSignalStackSize);
    }
  }
  pthread_attr_t attributes;
  if (pthread_getattr_np(pthread_self(), &attributes) != 0) return;
  void* low = nullptr;
  std::size_t size = 0;
  std::size_t guard = 0;
  if (pthread_attr_getstack(&attributes, &low, &size) == 0 &&
      pthread_attr_getguardsize(&attributes, &guard) == 0) {
    auto usable = reinterpret_cast<std::uintptr_t>(low);
    recordStack({usable - guard, usable, usable + size});
  }
  pthread_attr_destroy(&attributes);
}

}  // namespace rt::posix

extern "C" [[gnu::visibility("default")]] int pthread_create(pthread_t* thread,
                                                             const pthread_attr_t* attributes,
                                                             void* (*routine)(void*),
                                                             void* argument) {
  using namespace rt::posix;
  CreateFn create = systemCall(systemCreate, "pthread_create");
  if (create == nullptr) return EAGAIN;
  if (!preparing()) return create(thread, attributes, routine, argument);
  auto* start = static_cast<ThreadStart*>(std::malloc(sizeof(ThreadStart)));
  if (start == nullptr) return EAGAIN;
  *start = {routine, argument};
  int result = create(thread, attributes, startPrepared, start);
  if (result != 0) std::free(start);
  return result;
}

extern "C" [[gnu::visibility("default")]] int thrd_create(thrd_t* thread, thrd_start_t routine,
                                                          void* argument) {
  using namespace rt::posix;
  CreateC11Fn create = systemCall(systemCreateC11, "thrd_create");
  if (create == nullptr) return thrd_error;
  if (!preparing()) return create(thread, routine, argument);
  auto* start = static_cast<ThreadStartC11*>(std::malloc(sizeof(ThreadStartC11)));
  if (start == nullptr) return thrd_nomem;
  *start = {routine, argument};
  int result = create(thread, startPreparedC11, start);
  if (result != thrd_success) std::free(start);
  return result;
}

// A timer whose expiry runs a callback on a thread gets the harness's
// routine in front of that callback. Its record lives as long as the
// process: a timer's last expiry may still run after timer_delete.
extern "C" [[gnu::visibility("default")]] int timer_create(clockid_t clock, sigevent* event,
                                                           timer_t* timer) {
  using namespace rt::posix;
  TimerCreateFn create = systemCall(systemTimerCreate, "timer_create");
  if (create == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  if (event == nullptr || event->sigev_notify != SIGEV_THREAD || !preparing()) {
    return create(clock, event, timer);
  }
  auto* callback = static_cast<TimerCallback*>(std::malloc(sizeof(TimerCallback)));
  if (callback == nullptr) {
    errno = EAGAIN;
    return -1;
  }
  *callback = {event->sigev_notify_function, event->sigev_value};
  sigevent prepared = *event;
  prepared.sigev_notify_function = runTimerCallback;
  prepared.sigev_value.sival_ptr = callback;
  int result = create(clock, &prepared, timer);
  if (result != 0) std::free(callback);
  return result;
}

extern "C" [[gnu::visibility("default")]] int pthread_sigmask(int how, const sigset_t* set,
                                                              sigset_t* old) {
  using namespace rt::posix;
  MaskFn mask = systemCall(systemThreadMask, "pthread_sigmask");
  if (mask == nullptr) return ENOSYS;
  sigset_t copy;
  return mask(how, withoutFaultSignals(how, set, &copy), old);
}

extern "C" [[gnu::visibility("default")]] int sigprocmask(int how, const sigset_t* set,
                                                          sigset_t* old) noexcept {
  using namespace rt::posix;
  MaskFn mask = systemCall(systemProcessMask, "sigprocmask");
  if (mask == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  sigset_t copy;
  return mask(how, withoutFaultSignals(how, set, &copy), old);
}
