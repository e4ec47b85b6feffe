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
// WINEDEBUG).
//
// Never hangs: the VM ends the program after SCANHARNESS_I686_TIMEOUT seconds
// (default 120) and reports a time-out (status 124 here); a VM that stopped
// answering gives status 125 with a message on standard error.
#define _GNU_SOURCE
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

#include "write_all.h"

extern char** environ;

static int writeFile(const char* dir, const char* name, const char* data, size_t size) {
  char path[PATH_MAX + 64];
  snprintf(path, sizeof path, "%s/%s", dir, name);
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  int result = writeAll(fd, data, size);
  close(fd);
  return result;
}

// Copies a file of the answer to `to`; a reader that went away is no error.
static void copyOut(const char* dir, const char* name, int to) {
  char path[PATH_MAX + 64];
  snprintf(path, sizeof path, "%s/%s", dir, name);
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
  static const char* const kNames[] = {"argv", "env",   "cwd",    "mode",    "timeout",   "out",
                                       "err",  "taken", "status", "out.tmp", "status.tmp"};
  char path[PATH_MAX + 64];
  for (size_t i = 0; i < sizeof kNames / sizeof kNames[0]; ++i) {
    snprintf(path, sizeof path, "%s/%s", dir, kNames[i]);
    unlink(path);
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
  char path[PATH_MAX + 64];
  snprintf(path, sizeof path, "%s/qemu.pid", state);
  FILE* file = fopen(path, "r");
  if (file == NULL) return 0;
  int pid = 0;
  int read = fscanf(file, "%d", &pid);
  fclose(file);
  return read == 1 && pid > 0 && kill(pid, 0) == 0;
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
  int timeout = 120;
  const char* timeoutText = getenv("SCANHARNESS_I686_TIMEOUT");
  if (timeoutText != NULL && atoi(timeoutText) > 0) timeout = atoi(timeoutText);

  char lockPath[PATH_MAX + 64];
  snprintf(lockPath, sizeof lockPath, "%s/chan/lock", state);
  int lock = open(lockPath, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock < 0 || flock(lock, LOCK_EX) != 0) {
    fprintf(stderr, "i686_run: cannot lock %s\n", lockPath);
    return 125;
  }

  char program[PATH_MAX];
  if (realpath(argv[2], program) == NULL) {
    fprintf(stderr, "i686_run: %s: %s\n", argv[2], strerror(errno));
    return 127;
  }
  char cwd[PATH_MAX];
  if (getcwd(cwd, sizeof cwd) == NULL) return 125;

  static unsigned serial;
  char building[PATH_MAX + 64], request[PATH_MAX + 64];
  snprintf(building, sizeof building, "%s/chan/new.%d.%u", state, (int)getpid(), serial);
  snprintf(request, sizeof request, "%s/chan/req.%d.%u", state, (int)getpid(), serial);
  if (mkdir(building, 0755) != 0) {
    fprintf(stderr, "i686_run: %s: %s\n", building, strerror(errno));
    return 125;
  }
  size_t argvSize = 0;
  for (int i = 2; i < argc; ++i) argvSize += strlen(i == 2 ? program : argv[i]) + 1;
  char* argvData = malloc(argvSize + 1);
  size_t at = 0;
  for (int i = 2; i < argc; ++i) {
    const char* arg = i == 2 ? program : argv[i];
    memcpy(argvData + at, arg, strlen(arg) + 1);
    at += strlen(arg) + 1;
  }
  // Entries passed on come first: a program finds the first of two entries
  // with one name, so they override the VM's own Wine settings after them.
  static const char kBase[] =
      "PATH=/usr/bin:/bin\0HOME=/root\0USER=root\0TMPDIR=/run/wine\0WINEARCH=win32\0"
      "WINEDEBUG=-all,err+module\0WINEDLLOVERRIDES=mscoree,mshtml=;winedbg.exe=d\0";
  size_t envCapacity = sizeof kBase + PATH_MAX + 64;
  for (char** e = environ; *e != NULL; ++e) envCapacity += strlen(*e) + 1;
  char* envData = malloc(envCapacity);
  size_t envSize = 0;
  for (char** e = environ; *e != NULL; ++e) {
    if (!passedOn(*e)) continue;
    memcpy(envData + envSize, *e, strlen(*e) + 1);
    envSize += strlen(*e) + 1;
  }
  memcpy(envData + envSize, kBase, sizeof kBase - 1);
  envSize += sizeof kBase - 1;
  envSize +=
      (size_t)snprintf(envData + envSize, envCapacity - envSize, "WINEPREFIX=%s/prefix", state) + 1;
  char timeoutLine[32];
  int timeoutLength = snprintf(timeoutLine, sizeof timeoutLine, "%d\n", timeout);
  const char* mode = outputMode();
  if (writeFile(building, "argv", argvData, argvSize) != 0 ||
      writeFile(building, "env", envData, envSize) != 0 ||
      writeFile(building, "cwd", cwd, strlen(cwd)) != 0 ||
      writeFile(building, "mode", mode, strlen(mode)) != 0 ||
      writeFile(building, "timeout", timeoutLine, (size_t)timeoutLength) != 0 ||
      rename(building, request) != 0) {
    fprintf(stderr, "i686_run: cannot write the request %s\n", building);
    removeRequest(building);
    return 125;
  }

  // The VM has the program's time limit plus a margin to answer.
  char statusPath[PATH_MAX + 64];
  snprintf(statusPath, sizeof statusPath, "%s/status", request);
  struct timespec start, now;
  clock_gettime(CLOCK_MONOTONIC, &start);
  char statusText[64] = "";
  for (;;) {
    int fd = open(statusPath, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      ssize_t n = read(fd, statusText, sizeof statusText - 1);
      close(fd);
      statusText[n > 0 ? n : 0] = '\0';
      break;
    }
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (now.tv_sec - start.tv_sec > timeout + 60 || !vmAlive(state)) {
      fprintf(stderr, "i686_run: the VM did not answer for %s\n", program);
      removeRequest(request);
      return 125;
    }
    struct timespec pause = {0, 10 * 1000 * 1000};
    nanosleep(&pause, NULL);
  }
  if (strcmp(mode, "tty") == 0 || strcmp(mode, "pipe") == 0 || strcmp(mode, "file") == 0) {
    copyOut(request, "out", 1);
  }
  copyOut(request, "err", 2);
  removeRequest(request);

  int value = 0;
  if (sscanf(statusText, "exit %d", &value) == 1) return value;
  if (sscanf(statusText, "signal %d", &value) == 1) {
    signal(value, SIG_DFL);
    raise(value);
    return 128 + value;
  }
  fprintf(stderr, "i686_run: %s ran out of its %d seconds in the VM\n", program, timeout);
  return 124;
}
