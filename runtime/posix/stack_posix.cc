// Fault context safe: the stack windows of caller chains. Uses raw system
// calls and static storage only.
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include "../platform.h"
#include "scan_stack.h"

namespace rt {

namespace posix {

ScanStack scanStack;

bool readChecked(std::uintptr_t address, void* bytes, std::size_t count) {
  iovec local = {bytes, count};
  iovec remote = {reinterpret_cast<void*>(address), count};
  return process_vm_readv(getpid(), &local, 1, &remote, 1, 0) == static_cast<ssize_t>(count);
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

// Finds the mapping that holds `address` in /proc/self/maps. Lines are
// "start-end perms ...", in address order.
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
      if (address >= from && address < to) {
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

StackWindow stackWindow(std::uintptr_t stackPointer) {
  std::uintptr_t here = stackPointer;
  const posix::ScanStack& scan = posix::scanStack;
  StackWindow window;
  // The guard counts as part of the scan stack: an overflow leaves the stack
  // pointer there.
  if (here >= scan.guardLow && here < scan.high) {
    window.low = scan.low;
    window.high = scan.high;
    window.readWord = readWordDirect;
  } else if (findMapping(here, &window.low, &window.high)) {
    window.readWord = readWordChecked;
  }
  return window;
}

}  // namespace posix

namespace platform {

namespace {

// Static storage for the chain of the report being written.
FrameChain reportChain;

}  // namespace

CallerChain callerChain(std::uintptr_t frame, std::uintptr_t stackPointer) {
  reportChain = {frame, posix::stackWindow(stackPointer)};
  return frameChain(reportChain);
}

}  // namespace platform

}  // namespace rt
