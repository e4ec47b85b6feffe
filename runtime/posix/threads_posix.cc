// Threads that the engine starts. Every thread created in the process gets a
// signal stack of its own, so that a stack overflow on it can be taken (the
// handler needs a stack to run on, and the thread's own is used up), and the
// bounds of its stack are recorded for the fault trap.
//
// The harness provides pthread_create itself: the engine's calls (and its
// libraries', the C++ thread class included) bind to this definition in the
// executable, which hands each thread to the system's own pthread_create
// behind a start routine that prepares the thread first.
//
// Normal context throughout: this runs when threads start and end.
#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

#include "scan_stack.h"

namespace rt::posix {

namespace {

constexpr std::size_t kPage = 4096;
constexpr std::size_t kSignalStackSize = 65536;

using CreateFn = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

// The system's pthread_create, found on first use.
std::atomic<CreateFn> systemCreate{nullptr};

pthread_once_t keyOnce = PTHREAD_ONCE_INIT;
pthread_key_t signalStackKey;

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

void* startPrepared(void* raw) {
  ThreadStart start = *static_cast<ThreadStart*>(raw);
  std::free(raw);
  prepareThread();
  return start.routine(start.argument);
}

}  // namespace

void prepareThread() {
  pthread_once(&keyOnce, makeKey);
  // The lowest page stays inaccessible: faults that keep coming while a
  // report runs on the signal stack end there instead of running over the
  // memory next to it.
  void* block = mmap(nullptr, kPage + kSignalStackSize, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (block != MAP_FAILED) {
    mprotect(block, kPage, PROT_NONE);
    stack_t alternate = {};
    alternate.ss_sp = static_cast<char*>(block) + kPage;
    alternate.ss_size = kSignalStackSize;
    if (sigaltstack(&alternate, nullptr) == 0) {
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
  using rt::posix::systemCreate;
  rt::posix::CreateFn create = systemCreate.load(std::memory_order_acquire);
  if (create == nullptr) {
    create = reinterpret_cast<rt::posix::CreateFn>(dlsym(RTLD_NEXT, "pthread_create"));
    if (create == nullptr) return EAGAIN;
    systemCreate.store(create, std::memory_order_release);
  }
  auto* start = static_cast<rt::posix::ThreadStart*>(std::malloc(sizeof(rt::posix::ThreadStart)));
  if (start == nullptr) return EAGAIN;
  *start = {routine, argument};
  int result = create(thread, attributes, rt::posix::startPrepared, start);
  if (result != 0) std::free(start);
  return result;
}
