/* A library that an engine opens with RTLD_DEEPBIND: its calls bind to the
   definitions of its own dependencies (the C library) before the program's.
   It makes a thread that runs out of stack, blocks SIGSEGV and faults, or
   writes to its own binding of a call that the harness rebinds. */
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

/* Writes the binding of pthread_sigmask in the library's relocation table
   back in place. That table is read-only once the library is loaded, and
   stays so after the harness has rebound the call in it: the write is an
   access violation. */
__attribute__((visibility("default"))) void deepboundWriteBinding(void) {
  void** slot;
  __asm__("leaq pthread_sigmask@GOTPCREL(%%rip), %0" : "=r"(slot));
  *(void* volatile*)slot = *slot;
}
