// The stacks that faults happen on, and the reads that cannot fault. Fault
// context safe, apart from recordStack: raw system calls and static storage
// only.
#include "stack_posix.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

namespace rt {

namespace posix {

namespace {

// The calling thread's stack, and its kernel thread number. Initial-exec
// storage in the executable: a signal handler reads it without any
// allocation.
[[gnu::tls_model("initial-exec")]] thread_local StackBounds ownStack;
[[gnu::tls_model("initial-exec")]] thread_local pid_t ownThread;

// Set once process_vm_readv has been refused (a seccomp policy, say).
bool vmReadRefused = false;

// The process that reads and the memory map look at; 0 for this one. Its
// memory file serves where process_vm_readv is refused.
int inspected = 0;
int inspectedMemory = -1;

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

// Normal context.
void recordStack(const StackBounds& stack) {
  ownThread = static_cast<pid_t>(syscall(SYS_gettid));
  ownStack = stack;
}

// Fault context.
std::uintptr_t threadIdentity() {
  // Thread storage alone cannot tell threads apart: a thread made by a raw
  // clone may share its creator's. The recorded number holds only while the
  // stack pointer lies on the recorded stack, which no other live thread
  // runs on; elsewhere (a signal stack, a thread not prepared) the kernel is
  // asked.
  auto sp = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  const StackBounds& own = ownStack;
  if (sp - own.low < own.high - own.low) return static_cast<std::uintptr_t>(ownThread);
  return static_cast<std::uintptr_t>(syscall(SYS_gettid));
}

// Normal context.
void inspectProcess(int process) {
  inspected = process;
  if (inspectedMemory >= 0) close(inspectedMemory);
  inspectedMemory = -1;
  if (process == 0) return;
  char path[32];
  char digits[12];
  int n = 0;
  for (unsigned value = static_cast<unsigned>(process); value != 0; value /= 10) {
    digits[n++] = static_cast<char>('0' + value % 10);
  }
  char* p = path;
  for (const char* head = "/proc/"; *head != '\0'; ++head) *p++ = *head;
  while (n > 0) *p++ = digits[--n];
  for (const char* tail = "/mem"; *tail != '\0'; ++tail) *p++ = *tail;
  *p = '\0';
  inspectedMemory = open(path, O_RDONLY | O_CLOEXEC);
}

// Fault context.
bool readChecked(std::uintptr_t address, void* bytes, std::size_t count) {
  if (!vmReadRefused) {
    iovec local = {bytes, count};
    iovec remote = {reinterpret_cast<void*>(address), count};
    ssize_t n = process_vm_readv(inspected != 0 ? inspected : getpid(), &local, 1, &remote, 1, 0);
    if (n == static_cast<ssize_t>(count)) return true;
    if (n >= 0 || (errno != EPERM && errno != ENOSYS && errno != EACCES)) return false;
    vmReadRefused = true;
  }
  if (inspected != 0) {
    return inspectedMemory >= 0 &&
           pread(inspectedMemory, bytes, count, static_cast<off_t>(address)) ==
               static_cast<ssize_t>(count);
  }
  return readThroughPipe(address, bytes, count);
}

}  // namespace posix

namespace {

// Fault context.
bool readWordChecked(std::uintptr_t address, std::uintptr_t* value) {
  return posix::readChecked(address, value, sizeof *value);
}

// Fault context.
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

// Fault context.
void skipField(const char*& p, const char* end) {
  while (p < end && *p == ' ') ++p;
  while (p < end && *p != ' ') ++p;
}

// Fault context.
posix::MapLine parseMapLine(const char* p, const char* end) {
  posix::MapLine line;
  line.start = parseHex(p, end);
  if (p < end && *p == '-') ++p;
  line.end = parseHex(p, end);
  // " rw-p": the permissions follow the range.
  line.readable = end - p >= 3 && p[0] == ' ' && p[1] == 'r';
  line.writable = end - p >= 3 && p[0] == ' ' && p[2] == 'w';
  skipField(p, end);  // permissions
  while (p < end && *p == ' ') ++p;
  line.offset = parseHex(p, end);
  skipField(p, end);  // device
  skipField(p, end);  // inode
  while (p < end && *p == ' ') ++p;
  line.path = p;
  line.pathLength = static_cast<std::size_t>(end - p);
  return line;
}

// A search for the mapping that holds an address, or else the first one
// above it.
struct MappingSearch {
  std::uintptr_t address;
  posix::MapLine found;
  bool done = false;
};

// Fault context.
bool stopAtAddress(void* raw, const posix::MapLine& line) {
  auto& search = *static_cast<MappingSearch*>(raw);
  if (search.address >= line.end) return true;
  search.found = line;
  search.done = true;
  return false;
}

}  // namespace

namespace posix {

// Fault context.
bool forEachMapping(bool (*visit)(void*, const MapLine&), void* context) {
  // "/proc/<number>/maps", written by hand.
  char path[32] = "/proc/self/maps";
  if (inspected != 0) {
    char digits[12];
    int n = 0;
    for (unsigned value = static_cast<unsigned>(inspected); value != 0; value /= 10) {
      digits[n++] = static_cast<char>('0' + value % 10);
    }
    char* p = path + 6;
    while (n > 0) *p++ = digits[--n];
    const char kTail[] = "/maps";
    for (char c : kTail) *p++ = c;
  }
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  static char buffer[8192];
  std::size_t held = 0;
  bool going = true;
  while (going) {
    ssize_t n = read(fd, buffer + held, sizeof buffer - held);
    if (n <= 0) break;
    held += static_cast<std::size_t>(n);
    std::size_t start = 0;
    for (std::size_t i = 0; i < held && going; ++i) {
      if (buffer[i] != '\n') continue;
      going = visit(context, parseMapLine(buffer + start, buffer + i));
      start = i + 1;
    }
    // Keep the unfinished line for the next read; a line longer than the
    // buffer names no mapping that can be used.
    held -= start;
    for (std::size_t i = 0; i < held; ++i) buffer[i] = buffer[start + i];
    if (held == sizeof buffer) held = 0;
  }
  close(fd);
  return true;
}

// Fault context.
FaultingStack faultingStack(std::uintptr_t stackPointer) {
  FaultingStack stack;
  const StackBounds own = ownStack;
  MappingSearch search = {stackPointer, {}, false};
  // The recorded stack, with the reach below its guard that a stack pointer
  // may have run into.
  if (own.high != 0 && stackPointer < own.high && stackPointer + kStackReach >= own.guardLow) {
    stack.bounds = own;
    stack.window = {own.low, own.high, readWordDirect};
    if (stackPointer >= own.low) {
      stack.writableLow = own.low;
      stack.writableHigh = own.high;
    }
  } else if (forEachMapping(stopAtAddress, &search) && search.done) {
    const MapLine& mapping = search.found;
    stack.bounds = {mapping.start, mapping.start, mapping.end};
    stack.window = {mapping.start, mapping.end, readWordChecked};
    if (mapping.writable && stackPointer >= mapping.start) {
      stack.writableLow = mapping.start;
      stack.writableHigh = mapping.end;
    }
  }
  return stack;
}

}  // namespace posix

}  // namespace rt
