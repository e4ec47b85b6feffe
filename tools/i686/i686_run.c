// The host's side of the i686 route: runs one Windows i686 program in the
// running VM (started by tools/i686-vm.sh) and behaves like that program: its
// standard output bytes go to this process's standard output, its standard
// error to this standard error, and this process ends the way it ended.
//
//   i686_run STATE PROGRAM [ARGUMENTS...]
//
// STATE is the VM's state folder. The request goes through the channel
// folder STATE/chan, which the VM mounts over 9p (see vm_server.c for the
// format); one request runs at a time. The program sees the same kind of
// standard output as this process has: a pipe, a regular file, a terminal,
// /dev/null, /dev/full, or a pipe nobody reads. Only environment entries the
// tests set for the program are passed on (TAVI_*, GTEST_*, LANG, LC_*,
// WINEDEBUG); they override the VM's own Wine settings.
//
// Never hangs: the VM ends the program after SCANHARNESS_I686_TIMEOUT seconds
// (default 120) and reports a time-out (status 124 here); a VM that stopped
// answering gives status 125 with a message on standard error.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include "shared.h"

extern char** environ;

// How long past the program's own time limit the VM has to answer.
enum { kAnswerMarginSeconds = 60 };

static int writeFile(const char* dir, const char* name, const char* data, size_t size) {
  char path[kPathSize];
  if (joinPath(path, dir, name) != 0) return -1;
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  int result = writeAll(fd, data, size);
  if (close(fd) != 0) result = -1;
  return result;
}

// Writes each entry of the NULL-terminated `entries` that `keep` accepts (all
// without one), each ended by its NUL byte.
static int writeEntries(const char* dir, const char* name, char* const* entries,
                        int (*keep)(const char*)) {
  char path[kPathSize];
  if (joinPath(path, dir, name) != 0) return -1;
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  int result = 0;
  for (char* const* entry = entries; *entry != NULL && result == 0; ++entry) {
    if (keep == NULL || keep(*entry)) result = writeAll(fd, *entry, strlen(*entry) + 1);
  }
  if (close(fd) != 0) result = -1;
  return result;
}

// Copies a file of the answer to `to`; a reader that went away is no error.
static void copyOut(const char* dir, const char* name, int to) {
  char path[kPathSize];
  if (joinPath(path, dir, name) != 0) return;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  char buffer[65536];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) {
    if (writeAll(to, buffer, (size_t)n) != 0) break;
  }
  close(fd);
}

static void removeRequest(const char* dir) {
  static const char* const kNames[] = {"argv", "env",       "cwd",   "mode",       "timeout", "out",
                                       "err",  "taken.tmp", "taken", "status.tmp", "status"};
  char path[kPathSize];
  for (size_t i = 0; i < sizeof kNames / sizeof kNames[0]; ++i) {
    if (joinPath(path, dir, kNames[i]) == 0) unlink(path);
  }
  rmdir(dir);
}

// What this process's standard output is, in the VM's terms.
static const char* outputMode(void) {
  struct stat status;
  if (fstat(1, &status) != 0) return "closed";
  if (S_ISREG(status.st_mode)) return "file";
  if (S_ISCHR(status.st_mode)) {
    if (isatty(1)) return "tty";
    if (major(status.st_rdev) == 1 && minor(status.st_rdev) == 7) return "full";
    return "null";
  }
  if (S_ISFIFO(status.st_mode)) {
    // A pipe whose reader is gone reports an error condition at once.
    struct pollfd check = {1, 0, 0};
    if (poll(&check, 1, 0) == 1 && (check.revents & POLLERR)) return "closed";
  }
  return "pipe";
}

static int passedOn(const char* entry) {
  static const char* const kPrefixes[] = {"TAVI_", "GTEST_", "LANG=", "LC_", "WINEDEBUG="};
  for (size_t i = 0; i < sizeof kPrefixes / sizeof kPrefixes[0]; ++i) {
    if (strncmp(entry, kPrefixes[i], strlen(kPrefixes[i])) == 0) return 1;
  }
  return 0;
}

static int vmAlive(const char* state) {
  char path[kPathSize];
  if (joinPath(path, state, "qemu.pid") != 0) return 0;
  FILE* file = fopen(path, "re");
  if (file == NULL) return 0;
  int pid = 0;
  int read = fscanf(file, "%d", &pid);
  fclose(file);
  return read == 1 && pid > 0 && kill(pid, 0) == 0;
}

static int timeLimit(void) { return parseTimeout(getenv("SCANHARNESS_I686_TIMEOUT")); }

// Leaves the request in a folder of its own, made under another name and
// renamed once complete, so that the VM never sees part of one. `arguments`
// is the program followed by its arguments, NULL-terminated.
static int writeRequest(const char* channel, const char* request, char* const* arguments,
                        const char* mode, int timeout) {
  char building[kPathSize];
  char cwd[PATH_MAX];
  char timeoutLine[32];
  int timeoutLength = snprintf(timeoutLine, sizeof timeoutLine, "%d\n", timeout);
  int length = snprintf(building, sizeof building, "%s/new.%d", channel, (int)getpid());
  if (length < 0 || length >= kPathSize) return -1;
  if (getcwd(cwd, sizeof cwd) == NULL) {
    fprintf(stderr, "i686_run: the working directory: %s\n", strerror(errno));
    return -1;
  }
  if (mkdir(building, 0755) != 0) {
    fprintf(stderr, "i686_run: %s: %s\n", building, strerror(errno));
    return -1;
  }
  if (writeEntries(building, "argv", arguments, NULL) != 0 ||
      writeEntries(building, "env", environ, passedOn) != 0 ||
      writeFile(building, "cwd", cwd, strlen(cwd)) != 0 ||
      writeFile(building, "mode", mode, strlen(mode)) != 0 ||
      writeFile(building, "timeout", timeoutLine, (size_t)timeoutLength) != 0 ||
      rename(building, request) != 0) {
    fprintf(stderr, "i686_run: cannot write the request %s\n", building);
    removeRequest(building);
    return -1;
  }
  return 0;
}

// Waits for the request's status line (into `text`, `size` bytes); -1 when
// the VM stopped or did not answer in time.
static int awaitStatus(const char* state, const char* request, int timeout, char* text,
                       size_t size) {
  char path[kPathSize];
  if (joinPath(path, request, "status") != 0) return -1;
  struct timespec start;
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      ssize_t n = read(fd, text, size - 1);
      close(fd);
      text[n > 0 ? n : 0] = '\0';
      return 0;
    }
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (now.tv_sec - start.tv_sec > timeout + kAnswerMarginSeconds || !vmAlive(state)) return -1;
    struct timespec pause = {0, 10L * 1000 * 1000};
    nanosleep(&pause, NULL);
  }
}

// Ends this process the way the program ended.
static int endLikeProgram(const char* program, const char* status, int timeout) {
  int value = 0;
  if (sscanf(status, "exit %d", &value) == 1) return value;
  if (sscanf(status, "signal %d", &value) == 1) {
    signal(value, SIG_DFL);
    raise(value);
    return 128 + value;
  }
  fprintf(stderr, "i686_run: %s ran out of its %d seconds in the VM\n", program, timeout);
  return 124;
}

// Runs the program in the VM, with the channel locked; returns the exit
// status. `arguments` is the program's own argument vector.
static int runInVm(const char* state, const char* channel, char** arguments) {
  char program[PATH_MAX];
  if (realpath(arguments[0], program) == NULL) {
    fprintf(stderr, "i686_run: %s: %s\n", arguments[0], strerror(errno));
    return 127;
  }
  arguments[0] = program;
  char request[kPathSize];
  int length = snprintf(request, sizeof request, "%s/req.%d", channel, (int)getpid());
  if (length < 0 || length >= kPathSize) return 125;
  int timeout = timeLimit();
  const char* mode = outputMode();
  if (writeRequest(channel, request, arguments, mode, timeout) != 0) return 125;
  char status[64];
  if (awaitStatus(state, request, timeout, status, sizeof status) != 0) {
    fprintf(stderr, "i686_run: the VM did not answer for %s\n", program);
    removeRequest(request);
    return 125;
  }
  if (strcmp(mode, "tty") == 0 || strcmp(mode, "pipe") == 0 || strcmp(mode, "file") == 0) {
    copyOut(request, "out", 1);
  }
  copyOut(request, "err", 2);
  removeRequest(request);
  return endLikeProgram(program, status, timeout);
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: i686_run STATE PROGRAM [ARGUMENTS...]\n");
    return 2;
  }
  const char* state = argv[1];
  signal(SIGPIPE, SIG_IGN);
  if (!vmAlive(state)) {
    fprintf(stderr, "i686_run: no VM is running for %s (tools/i686-vm.sh start)\n", state);
    return 125;
  }
  char channel[kPathSize];
  char lockPath[kPathSize];
  if (joinPath(channel, state, "chan") != 0 || joinPath(lockPath, channel, "lock") != 0) {
    fprintf(stderr, "i686_run: %s: name too long\n", state);
    return 125;
  }
  int lock = open(lockPath, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock < 0 || flock(lock, LOCK_EX) != 0) {
    fprintf(stderr, "i686_run: cannot lock %s\n", lockPath);
    if (lock >= 0) close(lock);
    return 125;
  }
  int status = runInVm(state, channel, argv + 2);
  close(lock);
  return status;
}
