// Fault context safe, apart from recordStack: the stacks of caller chains and
// the reads that cannot fault. Raw system calls and static storage only.
#include <errno.h>
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include "../platform.h"
#include "scan_stack.h"

namespace rt {

namespace posix {

namespace {

// The calling thread's stack. Initial-exec storage in the executable: a
// signal handler reads it without any allocation.
[[gnu::tls_model("initial-exec")]] thread_local StackBounds ownStack;

// Set once process_vm_readv has been refused (a seccomp policy, say).
bool vmReadRefused = false;

// Fault context. Reads through a pipe of the moment's own: the kernel copies
// the bytes into it and answers EFAULT for an address it cannot read. The
// pipe is made per read, so that no descriptor of the harness's lies around
// for an engine to close or reuse.
bool readThroughPipe(std::uintptr_t address, void* bytes, std::size_t count) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  bool read = write(ends[1], reinterpret_cast<const void*>(address), count) ==
                  static_cast<ssize_t>(count) &&
              ::read(ends[0], bytes, count) == static_cast<ssize_t>(count);
  close(ends[0]);
  close(ends[1]);
  return read;
}

}  // namespace

void recordStack(const StackBounds& stack) { ownStack = stack; }

bool readChecked(std::uintptr_t address, void* bytes, std::size_t count) {
  if (!vmReadRefused) {
    iovec local = {bytes, count};
    iovec remote = {reinterpret_cast<void*>(address), count};
    ssize_t n = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
    if (n == static_cast<ssize_t>(count)) return true;
    if (n >= 0 || (errno != EPERM && errno != ENOSYS && errno != EACCES)) return false;
    vmReadRefused = true;
  }
  return readThroughPipe(address, bytes, count);
}

}  // namespace posix

namespace {

bool readWordChecked(std::uintptr_t address, std::uintptr_t* value) {
  return posix::readChecked(address, value, sizeof *value);
}

std::uintptr_t parseHex(const char*& p, const char* end) {
  std::uintptr_t value = 0;
  for (; p < end; ++p) {
    char c = *p;
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else {
      break;
    }
    value = value << 4 | digit;
  }
  return value;
}

// Finds the mapping that holds `address` in /proc/self/maps, or else the
// first one above it. Lines are "start-end perms ...", in address order.
bool findMapping(std::uintptr_t address, std::uintptr_t* low, std::uintptr_t* high) {
  int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  static char buffer[4096];
  std::size_t held = 0;
  bool found = false;
  for (;;) {
    ssize_t n = read(fd, buffer + held, sizeof buffer - held);
    if (n <= 0) break;
    held += static_cast<std::size_t>(n);
    std::size_t start = 0;
    for (std::size_t i = 0; i < held; ++i) {
      if (buffer[i] != '\n') continue;
      const char* p = buffer + start;
      const char* end = buffer + i;
      std::uintptr_t from = parseHex(p, end);
      std::uintptr_t to = 0;
      if (p < end && *p == '-') to = parseHex(++p, end);
      if (address < to) {
        *low = from;
        *high = to;
        found = true;
        break;
      }
      start = i + 1;
    }
    if (found) break;
    // Keep the unfinished line for the next read.
    held -= start;
    for (std::size_t i = 0; i < held; ++i) buffer[i] = buffer[start + i];
    if (held == sizeof buffer) held = 0;
  }
  close(fd);
  return found;
}

}  // namespace

namespace posix {

FaultingStack faultingStack(std::uintptr_t stackPointer) {
  FaultingStack stack;
  const StackBounds own = ownStack;
  // The recorded stack, with the reach below its guard that a stack pointer
  // may have run into.
  if (own.high != 0 && stackPointer < own.high && stackPointer + kStackReach >= own.guardLow) {
    stack.bounds = own;
    stack.window = {own.low, own.high, readWordDirect};
  } else if (findMapping(stackPointer, &stack.bounds.low, &stack.bounds.high)) {
    stack.bounds.guardLow = stack.bounds.low;
    stack.window = {stack.bounds.low, stack.bounds.high, readWordChecked};
  }
  return stack;
}

}  // namespace posix

namespace platform {

namespace {

// Static storage for the chain of the report being written.
FrameChain reportChain;

}  // namespace

CallerChain callerChain(std::uintptr_t frame, std::uintptr_t stackPointer) {
  reportChain = {frame, posix::faultingStack(stackPointer).window};
  return frameChain(reportChain);
}

}  // namespace platform

}  // namespace rt
