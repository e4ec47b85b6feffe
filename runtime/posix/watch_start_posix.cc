// The watcher's start, on the scan's side: the process's first step. Normal
// context, apart from handOverEnd, which runs at the end of a fatal stop.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "console_posix.h"
#include "delivery.h"
#include "watch_posix.h"

// The hand-over point: a breakpoint that the watcher knows by its address.
// Should the thread ever go on, it comes back to it.
extern "C" [[noreturn]] void scanharnessHandOver();
asm(R"(
  .text
  .globl scanharnessHandOver
  .hidden scanharnessHandOver
  .type scanharnessHandOver, @function
scanharnessHandOver:
  .cfi_startproc
  int3
  jmp scanharnessHandOver
  .cfi_endproc
  .size scanharnessHandOver, .-scanharnessHandOver
)");

namespace rt::posix {

namespace {

Watch state = Watch::kNone;

// Normal context. Writes `text` to standard error; one line, no stdio. A
// gathering write: the harness's plain writes are its lines, one each, and
// tools that count or break them (strace's fault injection) count only those.
void say(const char* text) {
  std::size_t length = std::strlen(text);
  while (length > 0) {
    iovec piece = {const_cast<char*>(text), length};
    ssize_t n = writev(STDERR_FILENO, &piece, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text += n;
    length -= static_cast<std::size_t>(n);
  }
}

// Normal context. The process that traces this one, from /proc/self/status;
// 0 when none does (or it cannot be told).
long tracerOfSelf() {
  int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[4096];
  ssize_t n = read(fd, text, sizeof text);
  close(fd);
  long tracer = 0;
  if (n > 0 && !statusNumber(text, static_cast<std::size_t>(n), "TracerPid:", &tracer)) tracer = 0;
  return tracer;
}

// Normal context. Appends the decimal digits of `value` to `out`.
void appendNumber(char* out, long value) {
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0);
  char* end = out + std::strlen(out);
  while (n > 0) *end++ = digits[--n];
  *end = '\0';
}

// Normal context. Says why faults are taken inside the process this time.
void refuse(const char* why, long number, int error) {
  state = Watch::kRefused;
  char line[256] =
      "scanharness: faults are trapped inside the process, which cannot be traced from outside: ";
  std::strcat(line, why);
  if (number != 0) appendNumber(line, number);
  if (error != 0) {
    std::strcat(line, ": ");
    std::strncat(line, strerror(error), 80);
  }
  std::strcat(line, "\r\n");
  say(line);
}

// Normal context. Reads exactly `count` bytes from `fd`; false at the end or
// on an error.
bool readAll(int fd, void* bytes, std::size_t count) {
  auto* at = static_cast<char*>(bytes);
  while (count > 0) {
    ssize_t n = read(fd, at, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += n;
    count -= static_cast<std::size_t>(n);
  }
  return true;
}

// Normal context. Sends `count` bytes on the socket `fd` (no SIGPIPE where
// the other end has gone).
bool sendAll(int fd, const void* bytes, std::size_t count) {
  ssize_t n;
  do {
    n = send(fd, bytes, count, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(count);
}

// Normal context. The watcher's side of the start: its own descriptors and
// signals, then, once the scan has let it, the attachment, whose outcome
// goes back on `line`.
[[noreturn]] void becomeWatcher(pid_t scan, int line) {
  prctl(PR_SET_NAME, "scanharness-w", 0, 0, 0);
  // No signal ends the watcher but SIGKILL: it ends when the scan ends
  // (whose end it sees), and a signal meant for the scan's process group
  // is the scan's business.
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  for (int s = 1; s < NSIG; ++s) {
    if (s != SIGKILL && s != SIGSTOP && s != SIGCHLD) sigaction(s, &ignore, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  // Standard output and error stay: the report and the crash record go
  // there. Nothing else of the caller's is held.
  int nothing = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (nothing >= 0 && nothing != STDIN_FILENO) {
    dup2(nothing, STDIN_FILENO);
    close(nothing);
  }
  if (line > 3) close_range(3, static_cast<unsigned>(line) - 1, 0);
  close_range(static_cast<unsigned>(line) + 1, ~0u, 0);
  if (chdir("/") != 0) {
    // The watcher names nothing by a relative path.
  }
  char go = 0;
  if (!readAll(line, &go, 1)) _exit(0);
  const long options = PTRACE_O_TRACECLONE | PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL;
  char outcome[1 + sizeof(int)] = {'w'};
  bool attached = ptrace(PTRACE_SEIZE, scan, nullptr, options) == 0;
  if (!attached) {
    int error = errno;
    outcome[0] = 'r';
    std::memcpy(outcome + 1, &error, sizeof error);
  }
  sendAll(line, outcome, sizeof outcome);
  close(line);
  if (!attached) _exit(0);
  runWatcher(scan);
}

}  // namespace

// Normal context.
Watch watchState() { return state; }

// Normal context.
void startWatch() {
  mendClosedStandardOutput();
  if (long tracer = tracerOfSelf(); tracer != 0) {
    refuse("it is traced already, by process ", tracer, 0);
    return;
  }
  int line[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, line) != 0) {
    refuse("no watcher could be started", 0, errno);
    return;
  }
  const pid_t scan = getpid();
  const pid_t first = fork();
  if (first == 0) {
    // The watcher is the child of this short-lived child, so that it is no
    // child of the scan's: an engine that waits for any child of its own
    // must never find it. This child tells the scan the watcher's number.
    close(line[0]);
    pid_t watcher = fork();
    if (watcher == 0) becomeWatcher(scan, line[1]);
    if (watcher > 0) sendAll(line[1], &watcher, sizeof watcher);
    _exit(0);
  }
  close(line[1]);
  int error = first < 0 ? errno : 0;
  int status = 0;
  while (first > 0 && waitpid(first, &status, 0) < 0 && errno == EINTR) {
  }
  pid_t watcher = 0;
  char outcome[1 + sizeof(int)] = {};
  bool answered = false;
  if (readAll(line[0], &watcher, sizeof watcher) && watcher > 0) {
    // Under the Yama security module a process may trace only its own
    // descendants unless the traced process names it; the watcher is none.
    // Only it is named, and only until it is attached.
    prctl(PR_SET_PTRACER, watcher, 0, 0, 0);
    const char go = 'g';
    answered = sendAll(line[0], &go, 1) && readAll(line[0], outcome, sizeof outcome);
    prctl(PR_SET_PTRACER, 0, 0, 0, 0);
  }
  close(line[0]);
  if (answered && outcome[0] == 'w') {
    state = Watch::kWatched;
  } else if (answered) {
    std::memcpy(&error, outcome + 1, sizeof error);
    refuse("tracing is refused", 0, error);
  } else {
    refuse("no watcher could be started", 0, error != 0 ? error : EAGAIN);
  }
}

// Fault context.
void handOverEnd() { scanharnessHandOver(); }

}  // namespace rt::posix
