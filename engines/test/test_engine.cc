// The test engine. It behaves as the harness's tests ask:
//
// The version call follows the environment variable TAVI_TEST_VERSION:
//   unset          "Test engine 1.0"
//   null           a null version
//   text:<bytes>   the bytes after "text:"
//   oom            exhausts memory, then answers as if unset
//   fault:<kind>   raises the fault <kind> (see below)
//   open-file:<path>  opens <path> for writing and keeps it open (POSIX)
//   exhaust-fds    opens /dev/null until no descriptor is left (POSIX)
//
// A scan answers "OK" for a regular file without a command, and "special"
// for anything else (never opened). A regular file whose content starts with
// "TE:" holds a command on its first line:
//   TE:NULL            a null verdict
//   TE:LONG <n>        a verdict of n bytes, "0123456789" repeated
//   TE:SAY <bytes>     the bytes after "TE:SAY " up to the line end
//   TE:REST            the bytes after the command's line, line ends and
//                      all, up to the file's end
//   TE:OOM             exhausts memory, then answers "OK"
//   TE:FAULT <kind>    raises the fault <kind>; the verdict says so if the
//                      process went on
//   TE:CALM <kind>     runs an operation that must not fault, "calm <kind>"
//   TE:SHELL <command> runs <command> with the shell: "shell done" when it
//                      exits with 0, "shell failed" otherwise
//   TE:CLOSE-FDS       closes every descriptor from 3 up (POSIX), "closed"
//   TE:SWEEP-AND-DUP <path>  the same, then duplicates <path> (created)
//                      over standard output and writes "engine\n" to it:
//                      "took" (POSIX)
//   TE:SWEEP-AND-OPEN <path>  the same, then opens <path> for appending (it
//                      gets the lowest free descriptor), writes "engine\n"
//                      to it and keeps it open: "swept" (Windows: closes
//                      every handle value up to 0x1000 instead)
//   TE:HANG            never answers
//   TE:TAKE-STDOUT <path>  closes standard output, opens <path> in its place
//                      (it gets descriptor 1, or becomes the standard output
//                      handle), writes "engine\n" to it: "took"
//   TE:DUP-STDOUT <path>   opens <path> and duplicates it over standard
//                      output, writes "engine\n" to it: "took"
//   TE:UNWIND <kind>   walks the stack through the harness: backtrace (the C
//                      library's), unwind (the unwinder's own walk, to the
//                      end of the stack), exception (thrown and caught 40
//                      frames down); the verdict says how far it got
//   TE:END <kind>      ends the scan thread: thread-exit, cancel (POSIX),
//                      escape (an exception that leaves the engine call)
//
// Fault kinds: segv, null-call (a call through a null function pointer), hlt, cli, out, ud2, int3,
// step (the trap flag), intdiv0, intdiv0-memory, intdiv0-byte, intovf (INT_MIN / -1),
// intovf-memory, fltdiv, fltovf, fltinv, x87div, x87stack, denormal (after unmasking it), bus (a
// mapped page past the end of its file), thread (an access violation on a thread of the engine's
// own), thread-recurse and thread-big-frames (stack exhaustion on such a thread, by small frames
// and by frames larger than a guard page), threads-race (four threads that fault together a moment
// later, while the scan goes on), fgets-null and thread-null-argument (faults in optimised code
// without frame pointers: fgets on a null stream, a worker thread reading through its null
// argument), recurse (without end), deep (300 frames deep, then an access violation), null-frame
// (an access violation with a null frame pointer), alignment-check (a misaligned access with the
// alignment-check flag set), alignment-left-set (sets that flag and returns), garbage-frame (a
// garbage frame pointer, then an access violation), thread-later (a thread that makes two empty
// writes to standard output, then faults a tenth of a second later; the scan itself answers after
// three tenths), thread-delayed (a thread that faults after TAVI_TEST_SPIN turns of an empty loop,
// while the scan goes on), clone-later (the same on a thread made by a raw clone that shares the
// scan thread's thread storage), masked-worker (a thread started with every signal blocked faults),
// masked-thread and masked-process (SIGSEGV blocked with pthread_sigmask or sigprocmask, then an
// access violation), masked-setmask (every signal blocked by setting the whole mask with
// sigprocmask, then an access violation), intovf-address32 (INT_MIN / -1 with the divisor
// addressed through the address-size prefix, x86-64), timer-thread (a timer callback faults on the
// C library's own thread), c11-thread-recurse and cxx-thread-recurse (stack exhaustion on a thread
// of thrd_create, and of the C++ thread class), deepbind-thread-recurse and deepbind-masked (the
// same on a thread made by, and SIGSEGV blocked by, a library opened with RTLD_DEEPBIND from the
// engine's "helpers" folder; "fault went by" when it cannot be opened), deepbind-binding-write
// (that library writes to its own binding of pthread_sigmask, which lies in its read-only
// relocation table), stack-own, stack-readonly, stack-unmapped, stack-guard, stack-noncanonical (an
// access violation with the stack pointer on memory of the engine's own, read-only, unmapped,
// inaccessible, or no address at all), sent-segv (SIGSEGV sent with kill), forked-helper and
// vforked-helper (a child process that faults; the verdict tells how the child ended). Calm kinds:
// underflow, inexact, stack-20mib (uses 20 MiB of stack), handled-faults (Windows: a thousand
// access violations that the engine's own vectored handler steps over, then
// a thousand that lstrlenA takes and handles inside the system library). A file that cannot be
// opened gets "unreadable". A call whose second argument is not 1 gets "bad mode".
//
// With TAVI_TEST_LOG set to a path (not empty), every call first appends a
// line to that file: "version" or "scan " + the name. At the version call the
// engine also logs "engine-code <low> <high>" and "program-code <low> <high>",
// the addresses that its own code and the main program's occupy.
//
// Exhausting memory takes everything that malloc will give, down to its
// smallest blocks, and keeps it: the harness's next allocation fails.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(_WIN32)
#include <io.h>
#include <windows.h>
#else
#include <sys/uio.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "faults.h"
#include "tavi_kor.h"
#include "unwinding.h"
#if !defined(_WIN32)
#include "hostile.h"
#endif

namespace {

constexpr char kVersion[] = "Test engine 1.0";
char verdict[65536 + 1];

void appendLog(const char* first, const char* second) {
  const char* path = std::getenv("TAVI_TEST_LOG");
  if (path == nullptr || *path == '\0') return;
  char line[600];
  std::size_t n = 0;
  for (const char* p = first; *p != '\0' && n < sizeof line - 2; ++p) line[n++] = *p;
  for (const char* p = second; *p != '\0' && n < sizeof line - 2; ++p) line[n++] = *p;
  line[n++] = '\n';
#if defined(_WIN32)
  int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_BINARY, 0644);
  if (fd < 0) return;
  int ignored = write(fd, line, static_cast<unsigned>(n));
#else
  int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  // writev rather than write: the tests count and break the harness's
  // write calls, and the log must not be among them.
  iovec piece = {line, n};
  ssize_t ignored = writev(fd, &piece, 1);
#endif
  (void)ignored;
  close(fd);
}

// Blocks taken by exhaustMemory; kept reachable so that the compiler cannot
// drop the allocations.
void* volatile lastBlock = nullptr;

void exhaustMemory() {
  for (std::size_t size = std::size_t{1} << 30; size >= 1; size /= 2) {
    while (void* block = std::malloc(size)) lastBlock = block;
  }
}

void logCodeRange(const char* what, void (*find)(std::uintptr_t*, std::uintptr_t*)) {
  char text[64];
  std::uintptr_t low = 0;
  std::uintptr_t high = 0;
  find(&low, &high);
  std::size_t n = 0;
  static const char kHex[] = "0123456789abcdef";
  const std::uintptr_t range[2] = {low, high};
  for (std::uintptr_t value : range) {
    text[n++] = ' ';
    for (int shift = 60; shift >= 0; shift -= 4)
      text[n++] = kHex[(static_cast<std::uint64_t>(value) >> shift) & 0xF];
  }
  text[n] = '\0';
  appendLog(what, text);
}

#if !defined(_WIN32)
// What the engine does as its library loads, before the harness runs any
// of its own code: it logs that it loaded (so that the tests see it is
// loaded once) and, with TAVI_TEST_PROBE set, installs its probe handler.
[[gnu::constructor]] void onLoad() {
  char pid[24];
  std::snprintf(pid, sizeof pid, "%d", static_cast<int>(getpid()));
  appendLog("loaded ", pid);
  if (std::getenv("TAVI_TEST_PROBE") != nullptr) testengine::probeAtLoad();
}

// The process that traces this one, from /proc/self/status ("0" for none).
const char* tracer() {
  static char text[4096];
  int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "unknown";
  ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  text[n > 0 ? n : 0] = '\0';
  char* field = std::strstr(text, "TracerPid:\t");
  if (field == nullptr) return "unknown";
  field += 11;
  field[std::strcspn(field, "\n")] = '\0';
  return field;
}
#endif

const char* longVerdict(std::size_t length) {
  if (length > sizeof verdict - 1) length = sizeof verdict - 1;
  for (std::size_t i = 0; i < length; ++i) verdict[i] = static_cast<char>('0' + i % 10);
  verdict[length] = '\0';
  return verdict;
}

// Copies the rest of the first line, after `prefix`, into the verdict.
const char* restOfLine(const char* content, std::size_t prefix) {
  std::size_t n = 0;
  for (const char* p = content + prefix; *p != '\0' && *p != '\n'; ++p) verdict[n++] = *p;
  verdict[n] = '\0';
  return verdict;
}

// Makes standard output point at the file `path`: by closing it and opening
// the file (which then gets its number or handle), or by duplicating the
// file over it.
const char* takeStandardOutput(const char* path, bool closeFirst) {
#if defined(_WIN32)
  if (closeFirst) CloseHandle(GetStdHandle(STD_OUTPUT_HANDLE));
  HANDLE file = CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return "no file";
  SetStdHandle(STD_OUTPUT_HANDLE, file);
  DWORD written;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), "engine\n", 7, &written, nullptr);
#else
  if (closeFirst) close(1);
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return "no file";
  if (fd != 1) {
    dup2(fd, 1);
    close(fd);
  }
  if (write(1, "engine\n", 7) != 7) return "no write";
#endif
  return "took";
}

bool startsWith(const char* text, const char* prefix) {
  return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

}  // namespace

extern "C" TAVIKOR_API const char* TAVIKOR_CALL TAVIKOR_Version(void) {
  appendLog("version", "");
  logCodeRange("engine-code", testengine::codeRange);
  logCodeRange("program-code", testengine::programCodeRange);
  const char* mode = std::getenv("TAVI_TEST_VERSION");
  if (mode == nullptr) return kVersion;
  if (std::strcmp(mode, "null") == 0) return nullptr;
  if (startsWith(mode, "text:")) return mode + 5;
  if (std::strcmp(mode, "oom") == 0) {
    exhaustMemory();
    return kVersion;
  }
  if (startsWith(mode, "fault:")) testengine::raiseFault(mode + 6);
#if !defined(_WIN32)
  if (startsWith(mode, "open-file:")) {
    // Kept open for the whole run.
    open(mode + 10, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  } else if (std::strcmp(mode, "exhaust-fds") == 0) {
    while (open("/dev/null", O_RDONLY) >= 0) {
    }
  } else if (std::strcmp(mode, "default-output-signals") == 0) {
    testengine::setDefaultOutputSignals();
  } else if (std::strcmp(mode, "tracer") == 0) {
    appendLog("tracer ", tracer());
  }
#endif
  return kVersion;
}

extern "C" TAVIKOR_API const char* TAVIKOR_CALL ScanSingleFile(const char* name, int32_t mode) {
  appendLog("scan ", name);
  if (mode != 1) return "bad mode";
  struct stat status;
  if (stat(name, &status) != 0 || !S_ISREG(status.st_mode)) return "special";
#if defined(_WIN32)
  int fd = open(name, O_RDONLY | O_BINARY);
#else
  int fd = open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
#endif
  if (fd < 0) return "unreadable";
  static char content[4097];
  auto n = read(fd, content, sizeof content - 1);
  close(fd);
  content[n > 0 ? n : 0] = '\0';
  if (!startsWith(content, "TE:")) return "OK";
  const char* command = content + 3;
  if (startsWith(command, "NULL")) return nullptr;
  if (startsWith(command, "LONG ")) return longVerdict(std::strtoul(command + 5, nullptr, 10));
  if (startsWith(command, "SAY ")) return restOfLine(command, 4);
  if (startsWith(command, "REST")) {
    const char* lineEnd = std::strchr(command, '\n');
    return lineEnd != nullptr ? lineEnd + 1 : "";
  }
  if (startsWith(command, "OOM")) {
    exhaustMemory();
    return "OK";
  }
  if (startsWith(command, "HANG")) {
    for (;;) {
#if defined(_WIN32)
      Sleep(INFINITE);
#else
      pause();
#endif
    }
  }
  if (startsWith(command, "SHELL ")) {
    int status = std::system(restOfLine(command, 6));
    return status == 0 ? "shell done" : "shell failed";
  }
#if !defined(_WIN32)
  if (startsWith(command, "CLOSE-FDS")) {
    for (int fd = 3; fd < 1024; ++fd) close(fd);
    return "closed";
  }
  if (startsWith(command, "SWEEP-AND-DUP ")) {
    for (int fd = 3; fd < 1024; ++fd) close(fd);
    return takeStandardOutput(restOfLine(command, 14), false);
  }
  if (startsWith(command, "SWEEP-AND-OPEN ")) {
    for (int fd = 3; fd < 1024; ++fd) close(fd);
    int own = open(restOfLine(command, 15), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (own < 0 || write(own, "engine\n", 7) != 7) return "no file";
    return "swept";
  }
#else
  if (startsWith(command, "SWEEP-AND-OPEN ")) {
    // Every handle of the process, which hands out the lowest free value
    // to the next one opened.
    for (std::uintptr_t value = 4; value < 0x1000; value += 4) {
      CloseHandle(reinterpret_cast<HANDLE>(value));
    }
    HANDLE own =
        CreateFileA(restOfLine(command, 15), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD written = 0;
    if (own == INVALID_HANDLE_VALUE || !WriteFile(own, "engine\n", 7, &written, nullptr)) {
      return "no file";
    }
    return "swept";
  }
#endif
  if (startsWith(command, "TAKE-STDOUT ") || startsWith(command, "DUP-STDOUT ")) {
    bool take = startsWith(command, "TAKE-STDOUT ");
    return takeStandardOutput(restOfLine(command, take ? 12 : 11), take);
  }
  if (startsWith(command, "UNWIND ")) {
    const char* walked = testengine::unwindVerdict(restOfLine(command, 7));
    return walked != nullptr ? walked : "unknown walk";
  }
  if (startsWith(command, "END ")) {
    testengine::endScanThread(restOfLine(command, 4));
    return "unknown end";
  }
  bool fault = startsWith(command, "FAULT ");
  if (fault || startsWith(command, "CALM ")) {
    char kind[64];
    std::size_t k = 0;
    for (const char* p = command + (fault ? 6 : 5); *p != '\0' && *p != '\n' && k < sizeof kind - 1;
         ++p) {
      kind[k++] = *p;
    }
    kind[k] = '\0';
    if (fault) {
      if (!testengine::raiseFault(kind)) return "unknown fault";
      const char* child = testengine::childVerdict();
      return child != nullptr ? child : "fault went by";
    }
    if (!testengine::runWithoutFault(kind)) return "unknown operation";
    std::strcpy(verdict, "calm ");
    std::strcat(verdict, kind);
    return verdict;
  }
  return "OK";
}
