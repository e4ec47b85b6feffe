// The VM's side of the i686 route: a loop that runs each request that the
// host's launcher (i686_run.c) leaves in the shared channel folder, one at a
// time, and leaves the program's standard output bytes, its standard error
// and how it ended beside the request.
//
// A request is a folder CHANNEL/req.NAME holding:
//   argv     the program's arguments, each ended by a NUL byte
//   env      "NAME=value" entries, each ended by a NUL byte
//   cwd      the working directory
//   mode     what standard output is: pipe, file, tty, null, full or closed
//   timeout  seconds the program may run
// The answer: out (standard output bytes), err (standard error bytes) and
// last status, one line: "exit N", "signal N" or "timeout".
//
// Built statically for the VM's amd64 kernel; runs chrooted into the i386
// Wine root, so every path of a request is a path of that root.
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "write_all.h"

static const char* kWine = "/usr/lib/wine/wine";

static long long nowMs(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (long long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

// Reads a whole file into a NUL-terminated buffer; *size gets its length.
static char* slurp(const char* path, size_t* size) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return NULL;
  size_t capacity = 4096, used = 0;
  char* data = malloc(capacity + 1);
  for (;;) {
    if (used == capacity) data = realloc(data, (capacity *= 2) + 1);
    ssize_t n = read(fd, data + used, capacity - used);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    used += (size_t)n;
  }
  close(fd);
  data[used] = '\0';
  if (size != NULL) *size = used;
  return data;
}

// Splits NUL-ended entries into a NULL-terminated vector after `prefix`
// leading slots.
static char** split(char* data, size_t size, size_t prefix) {
  size_t count = prefix;
  for (size_t i = 0; i < size; ++i) count += data[i] == '\0';
  char** list = calloc(count + 1, sizeof *list);
  size_t at = prefix;
  for (size_t i = 0; i < size; i += strlen(data + i) + 1) list[at++] = data + i;
  list[at] = NULL;
  return list;
}

static void writeText(const char* dir, const char* name, const char* text) {
  char path[4096], temporary[4096];
  snprintf(path, sizeof path, "%s/%s", dir, name);
  snprintf(temporary, sizeof temporary, "%s/%s.tmp", dir, name);
  int fd = open(temporary, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  writeAll(fd, text, strlen(text));
  fsync(fd);
  close(fd);
  rename(temporary, path);
}

// Copies what is readable from `from` to `to`; returns 0 at the end of input.
static int pump(int from, int to) {
  char buffer[65536];
  ssize_t n = read(from, buffer, sizeof buffer);
  if (n < 0 && errno == EINTR) return 1;
  if (n < 0 && errno == EAGAIN) return 1;
  if (n <= 0) return 0;
  writeAll(to, buffer, (size_t)n);
  return 1;
}

static void runRequest(const char* dir) {
  char path[4096];
  size_t argvSize = 0, envSize = 0;
  snprintf(path, sizeof path, "%s/argv", dir);
  char* argvData = slurp(path, &argvSize);
  snprintf(path, sizeof path, "%s/env", dir);
  char* envData = slurp(path, &envSize);
  snprintf(path, sizeof path, "%s/cwd", dir);
  char* cwd = slurp(path, NULL);
  snprintf(path, sizeof path, "%s/mode", dir);
  char* mode = slurp(path, NULL);
  snprintf(path, sizeof path, "%s/timeout", dir);
  char* timeoutText = slurp(path, NULL);
  if (argvData == NULL || envData == NULL || cwd == NULL || mode == NULL || argvSize == 0) {
    writeText(dir, "status", "exit 125\n");
    return;
  }
  int timeout = timeoutText != NULL ? atoi(timeoutText) : 120;
  if (timeout <= 0) timeout = 120;
  char** argv = split(argvData, argvSize, 1);
  argv[0] = "wine";
  char** environment = split(envData, envSize, 0);

  snprintf(path, sizeof path, "%s/out", dir);
  int outFile = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  snprintf(path, sizeof path, "%s/err", dir);
  int errFile = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int errPipe[2], outPipe[2] = {-1, -1}, master = -1;
  if (outFile < 0 || errFile < 0 || pipe2(errPipe, O_CLOEXEC) != 0) {
    writeText(dir, "status", "exit 125\n");
    return;
  }
  if (strcmp(mode, "pipe") == 0 || strcmp(mode, "closed") == 0) {
    if (pipe2(outPipe, O_CLOEXEC) != 0) outPipe[0] = outPipe[1] = -1;
    if (strcmp(mode, "closed") == 0) {
      close(outPipe[0]);
      outPipe[0] = -1;
    }
  } else if (strcmp(mode, "tty") == 0) {
    master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master >= 0 && (grantpt(master) != 0 || unlockpt(master) != 0)) master = -1;
  }

  pid_t child = fork();
  if (child == 0) {
    int out = -1;
    if (outPipe[1] >= 0) {
      out = outPipe[1];
    } else if (strcmp(mode, "file") == 0) {
      out = outFile;
    } else if (strcmp(mode, "tty") == 0 && master >= 0) {
      setsid();
      out = open(ptsname(master), O_RDWR);
      struct termios modes;
      if (out >= 0 && tcgetattr(out, &modes) == 0) {
        cfmakeraw(&modes);
        tcsetattr(out, TCSANOW, &modes);
      }
    } else if (strcmp(mode, "full") == 0) {
      out = open("/dev/full", O_WRONLY);
    } else {
      out = open("/dev/null", O_WRONLY);
    }
    int in = open("/dev/null", O_RDONLY);
    if (out < 0 || in < 0) _exit(126);
    if (strcmp(mode, "tty") != 0) setpgid(0, 0);
    dup2(in, 0);
    dup2(out, 1);
    dup2(errPipe[1], 2);
    signal(SIGPIPE, SIG_DFL);
    if (chdir(cwd) != 0) _exit(126);
    execve(kWine, argv, environment);
    _exit(127);
  }
  close(errPipe[1]);
  if (outPipe[1] >= 0) close(outPipe[1]);
  if (child > 0) setpgid(child, child);

  // Collects output until the child has ended and its pipes are quiet (Wine's
  // services may hold them open), or until the time limit.
  long long deadline = nowMs() + (long long)timeout * 1000;
  long long endedAt = -1;
  int status = 0, ended = child < 0, timedOut = 0;
  int fds[2] = {errPipe[0], outPipe[0] >= 0 ? outPipe[0] : master};
  int sinks[2] = {errFile, outFile};
  for (int open = fds[1] >= 0 ? 2 : 1; open > 0;) {
    if (!ended && waitpid(child, &status, WNOHANG) == child) {
      ended = 1;
      endedAt = nowMs();
    }
    long long now = nowMs();
    if (!ended && now >= deadline) {
      kill(-child, SIGKILL);
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      ended = timedOut = 1;
      endedAt = now;
    }
    if (ended && now - endedAt > 500) break;
    struct pollfd polls[2];
    int count = 0;
    for (int i = 0; i < 2; ++i) {
      if (fds[i] >= 0) polls[count++] = (struct pollfd){fds[i], POLLIN, 0};
    }
    if (count == 0) break;
    if (poll(polls, (nfds_t)count, 20) <= 0) continue;
    for (int i = 0, p = 0; i < 2; ++i) {
      if (fds[i] < 0) continue;
      if (polls[p++].revents != 0 && !pump(fds[i], sinks[i])) {
        close(fds[i]);
        fds[i] = -1;
        --open;
      }
    }
  }
  if (!ended) {
    waitpid(child, &status, 0);
  }
  for (int i = 0; i < 2; ++i) {
    if (fds[i] >= 0) close(fds[i]);
  }
  if (master >= 0 && fds[1] != master) close(master);
  fsync(outFile);
  fsync(errFile);
  close(outFile);
  close(errFile);

  char text[64];
  if (child < 0) {
    snprintf(text, sizeof text, "exit 125\n");
  } else if (timedOut) {
    snprintf(text, sizeof text, "timeout\n");
  } else if (WIFEXITED(status)) {
    snprintf(text, sizeof text, "exit %d\n", WEXITSTATUS(status));
  } else {
    snprintf(text, sizeof text, "signal %d\n", WTERMSIG(status));
  }
  writeText(dir, "status", text);
  free(argv);
  free(environment);
  free(argvData);
  free(envData);
  free(cwd);
  free(mode);
  free(timeoutText);
}

// Serves requests until the file CHANNEL/stop appears.
int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: vm_server CHANNEL\n");
    return 2;
  }
  const char* channel = argv[1];
  signal(SIGPIPE, SIG_IGN);
  char path[4096];
  // Each look at the channel costs the emulated machine several 9p round
  // trips: every 20 ms while requests come, every 250 ms once none has come
  // for two seconds (a VM that waits for the builds of a test run then
  // leaves the host's processors to them).
  int idleLooks = 0;
  for (;;) {
    snprintf(path, sizeof path, "%s/stop", channel);
    if (access(path, F_OK) == 0) return 0;
    DIR* dir = opendir(channel);
    int served = 0;
    while (dir != NULL) {
      struct dirent* entry = readdir(dir);
      if (entry == NULL) break;
      if (strncmp(entry->d_name, "req.", 4) != 0) continue;
      snprintf(path, sizeof path, "%s/%s/taken", channel, entry->d_name);
      if (access(path, F_OK) == 0) continue;
      snprintf(path, sizeof path, "%s/%s", channel, entry->d_name);
      writeText(path, "taken", "");
      runRequest(path);
      served = 1;
    }
    if (dir != NULL) closedir(dir);
    if (served) {
      idleLooks = 0;
    } else {
      long milliseconds = idleLooks < 100 ? 20 : 250;
      if (idleLooks < 100) ++idleLooks;
      struct timespec pause = {0, milliseconds * 1000 * 1000};
      nanosleep(&pause, NULL);
    }
  }
}
