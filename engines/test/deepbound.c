/* A library that an engine opens with RTLD_DEEPBIND: its calls bind to the
   definitions of its own dependencies (the C library) before the program's.
   It makes a thread that runs out of stack, or blocks SIGSEGV and faults. */
#include <pthread.h>
#include <signal.h>

static volatile int zero = 0;
static int* volatile nowhere = 0;

static int recurse(int depth) {
  volatile char frame[256];
  frame[0] = (char)depth;
  if (depth < 0 && zero == 0) return 0;
  return recurse(depth + 1) + frame[0];
}

static void* runOutOfStack(void* unused) {
  (void)unused;
  return (void*)(long)recurse(0);
}

__attribute__((visibility("default"))) void deepboundThreadRecurses(void) {
  pthread_t thread;
  if (pthread_create(&thread, 0, runOutOfStack, 0) == 0) pthread_join(thread, 0);
}

__attribute__((visibility("default"))) void deepboundMaskedFault(void) {
  sigset_t segv;
  sigemptyset(&segv);
  sigaddset(&segv, SIGSEGV);
  pthread_sigmask(SIG_BLOCK, &segv, 0);
  *nowhere = 1;
}
