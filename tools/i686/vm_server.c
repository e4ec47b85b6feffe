// The VM's side of the i686 route: a loop that runs each request that the
// host's launcher (i686_run.c) leaves in the shared channel folder, one at a
// time, and leaves the program's standard output bytes, its standard error
// and how it ended beside the request.
//
// A request is a folder CHANNEL/req.NAME holding:
//   argv     the program's arguments, each ended by a NUL byte
//   env      "NAME=value" entries, each ended by a NUL byte, set for the
//            program over this server's own environment (the VM's Wine
//            settings, see init.sh)
//   cwd      the working directory
//   mode     what standard output is: pipe, file, tty, null, full or closed
//   timeout  seconds the program may run (optional, default 120)
// The answer: out (standard output bytes), err (standard error bytes) and
// last status, one line: "exit N", "signal N" or "timeout". A request that
// cannot be read or run is answered with "exit 125".
//
// Built statically for the VM's amd64 kernel; runs chrooted into the i386
// Wine root, so every path of a request is a path of that root.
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

#include "shared.h"

extern char** environ;

static const char* const kWine = "/usr/lib/wine/wine";
// Wine's services may hold the program's pipes open after it ended: output
// is collected for this long after the end, then no more.
enum { kQuietMs = 500, kPollMs = 20 };

static long long nowMs(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (long long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

// Reads a whole file into a NUL-terminated buffer; *size gets its length.
// NULL when the file cannot be read or memory runs out.
static char* slurp(const char* dir, const char* name, size_t* size) {
  char path[kPathSize];
  if (joinPath(path, dir, name) != 0) return NULL;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return NULL;
  size_t capacity = 4096;
  size_t used = 0;
  char* data = malloc(capacity + 1);
  while (data != NULL) {
    if (used == capacity) {
      capacity *= 2;
      char* larger = realloc(data, capacity + 1);
      if (larger == NULL) {
        free(data);
        data = NULL;
        break;
      }
      data = larger;
    }
    ssize_t n = read(fd, data + used, capacity - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      free(data);
      data = NULL;
    }
    if (n <= 0) break;
    used += (size_t)n;
  }
  close(fd);
  if (data == NULL) return NULL;
  data[used] = '\0';
  if (size != NULL) *size = used;
  return data;
}

// Points a NULL-terminated vector at the NUL-ended entries of `data` (the
// last one may lack its NUL: slurp ends the data with one), after `prefix`
// leading slots; NULL when memory runs out.
static char** split(char* data, size_t size, size_t prefix) {
  size_t count = prefix;
  for (size_t i = 0; i < size; i += strlen(data + i) + 1) ++count;
  char** list = calloc(count + 1, sizeof *list);
  if (list == NULL) return NULL;
  size_t at = prefix;
  for (size_t i = 0; i < size; i += strlen(data + i) + 1) list[at++] = data + i;
  list[at] = NULL;
  return list;
}

// Whether two "NAME=value" entries set the same name.
static int sameName(const char* a, const char* b) {
  size_t length = strcspn(a, "=");
  return strncmp(a, b, length) == 0 && (b[length] == '=' || b[length] == '\0');
}

// The program's environment: the requested entries, then each entry of this
// server's environment whose name the request does not set. NULL when memory
// runs out.
static char** programEnvironment(char** requested) {
  size_t count = 0;
  size_t own = 0;
  while (requested[count] != NULL) ++count;
  while (environ[own] != NULL) ++own;
  char** list = calloc(count + own + 1, sizeof *list);
  if (list == NULL) return NULL;
  memcpy(list, requested, count * sizeof *list);
  size_t at = count;
  for (size_t i = 0; i < own; ++i) {
    size_t j = 0;
    while (j < count && !sameName(environ[i], requested[j])) ++j;
    if (j == count) list[at++] = environ[i];
  }
  list[at] = NULL;
  return list;
}

// Writes a whole file under a temporary name first, so that the other side
// never sees part of it.
static void writeText(const char* dir, const char* name, const char* text) {
  char path[kPathSize];
  char temporary[kPathSize];
  if (joinPath(path, dir, name) != 0) return;
  int length = snprintf(temporary, sizeof temporary, "%s.tmp", path);
  if (length < 0 || length >= kPathSize) return;
  int fd = open(temporary, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  int written = writeAll(fd, text, strlen(text));
  if (fsync(fd) != 0) written = -1;
  if (close(fd) != 0) written = -1;
  if (written == 0) {
    rename(temporary, path);
  } else {
    unlink(temporary);
  }
}

enum Mode { kModePipe, kModeFile, kModeTty, kModeNull, kModeFull, kModeClosed };

static int parseMode(const char* text, enum Mode* mode) {
  static const struct {
    const char* name;
    enum Mode mode;
  } kModes[] = {{"pipe", kModePipe}, {"file", kModeFile}, {"tty", kModeTty},
                {"null", kModeNull}, {"full", kModeFull}, {"closed", kModeClosed}};
  for (size_t i = 0; i < sizeof kModes / sizeof kModes[0]; ++i) {
    if (strcmp(text, kModes[i].name) == 0) {
      *mode = kModes[i].mode;
      return 0;
    }
  }
  return -1;
}

// What a request asks for, read from its folder. Every pointer is NULL or
// owned; freeRequest releases them.
struct Request {
  char* argvData;
  char* envData;
  char* cwd;
  char** argv;
  char** environment;
  enum Mode mode;
  int timeout;
};

static void freeRequest(struct Request* request) {
  free(request->environment);
  free(request->argv);
  free(request->cwd);
  free(request->envData);
  free(request->argvData);
}

static int readTimeout(const char* dir) {
  char* text = slurp(dir, "timeout", NULL);
  int seconds = parseTimeout(text);
  free(text);
  return seconds;
}

// 0 when the request is complete; whatever was read is in *request either way.
static int readRequest(const char* dir, struct Request* request) {
  size_t argvSize = 0;
  size_t envSize = 0;
  request->argvData = slurp(dir, "argv", &argvSize);
  request->envData = slurp(dir, "env", &envSize);
  request->cwd = slurp(dir, "cwd", NULL);
  char* mode = slurp(dir, "mode", NULL);
  int modeKnown = mode != NULL && parseMode(mode, &request->mode) == 0;
  free(mode);
  if (request->argvData == NULL || argvSize == 0 || request->envData == NULL ||
      request->cwd == NULL || !modeKnown) {
    return -1;
  }
  request->timeout = readTimeout(dir);
  // Slot 0 is the name Wine's loader runs under; the program is its first
  // argument.
  request->argv = split(request->argvData, argvSize, 1);
  if (request->argv == NULL) return -1;
  request->argv[0] = "wine";
  char** requested = split(request->envData, envSize, 0);
  if (requested == NULL) return -1;
  request->environment = programEnvironment(requested);
  free(requested);
  return request->environment != NULL ? 0 : -1;
}

enum { kErr = 0, kOut = 1 };

// The descriptors of one run, -1 where there is none; closeStreams closes
// the rest.
struct Streams {
  int sink[2];    // the answer's err and out files
  int source[2];  // where the program's standard error and output are read:
                  // pipes, or a terminal's master side for standard output
  int errWrite;   // the program's end of its standard error pipe
  int outWrite;   // its end of the standard output pipe (pipe and closed)
};

static void closeStreams(struct Streams* streams) {
  int* all[] = {&streams->sink[kErr],   &streams->sink[kOut], &streams->source[kErr],
                &streams->source[kOut], &streams->errWrite,   &streams->outWrite};
  for (size_t i = 0; i < sizeof all / sizeof all[0]; ++i) {
    if (*all[i] >= 0) close(*all[i]);
    *all[i] = -1;
  }
}

static int openSink(const char* dir, const char* name) {
  char path[kPathSize];
  if (joinPath(path, dir, name) != 0) return -1;
  return open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
}

// A terminal's master side, ready for its other side to be opened.
static int openTerminal(void) {
  int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master >= 0 && (grantpt(master) != 0 || unlockpt(master) != 0)) {
    close(master);
    return -1;
  }
  return master;
}

// Opens the answer's files and what the program's standard error and output
// go through. 0 on success; what was opened is in *streams either way.
static int openStreams(const char* dir, enum Mode mode, struct Streams* streams) {
  streams->sink[kErr] = openSink(dir, "err");
  streams->sink[kOut] = openSink(dir, "out");
  if (streams->sink[kErr] < 0 || streams->sink[kOut] < 0) return -1;
  int pipeEnds[2];
  if (pipe2(pipeEnds, O_CLOEXEC) != 0) return -1;
  streams->source[kErr] = pipeEnds[0];
  streams->errWrite = pipeEnds[1];
  if (mode == kModePipe || mode == kModeClosed) {
    if (pipe2(pipeEnds, O_CLOEXEC) != 0) return -1;
    streams->outWrite = pipeEnds[1];
    if (mode == kModePipe) {
      streams->source[kOut] = pipeEnds[0];
    } else {
      close(pipeEnds[0]);  // a pipe that nobody reads
    }
  } else if (mode == kModeTty) {
    streams->source[kOut] = openTerminal();
    if (streams->source[kOut] < 0) return -1;
  }
  return 0;
}

// In the child: the program's standard output for `mode`, -1 on failure.
static int childOutput(enum Mode mode, const struct Streams* streams) {
  switch (mode) {
    case kModePipe:
    case kModeClosed:
      return streams->outWrite;
    case kModeFile:
      return streams->sink[kOut];
    case kModeTty: {
      // A session of its own, with the terminal as its controlling terminal,
      // passing bytes through unchanged.
      const char* name = setsid() >= 0 ? ptsname(streams->source[kOut]) : NULL;
      int out = name != NULL ? open(name, O_RDWR | O_CLOEXEC) : -1;
      struct termios modes;
      if (out >= 0 && tcgetattr(out, &modes) == 0) {
        cfmakeraw(&modes);
        tcsetattr(out, TCSANOW, &modes);
      }
      return out;
    }
    case kModeFull:
      return open("/dev/full", O_WRONLY | O_CLOEXEC);
    case kModeNull:
      break;
  }
  return open("/dev/null", O_WRONLY | O_CLOEXEC);
}

// In the child: standard input from /dev/null, standard output for the mode,
// standard error into the pipe, then Wine. Never returns.
_Noreturn static void execProgram(const struct Request* request, const struct Streams* streams) {
  int out = childOutput(request->mode, streams);
  int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (out < 0 || in < 0) _exit(126);
  // A group of its own, which a time-out ends as a whole (a terminal's
  // session is one already).
  if (request->mode != kModeTty) setpgid(0, 0);
  if (dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(streams->errWrite, 2) < 0) _exit(126);
  signal(SIGPIPE, SIG_DFL);
  if (chdir(request->cwd) != 0) _exit(126);
  execve(kWine, request->argv, request->environment);
  _exit(127);
}

// Copies what is readable from `from` to `to`; 0 at the end of input. The
// bytes are read on when `to` fails, so that the program never blocks.
static int pump(int from, int to) {
  char buffer[65536];
  ssize_t n = read(from, buffer, sizeof buffer);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return 1;
  if (n <= 0) return 0;
  writeAll(to, buffer, (size_t)n);
  return 1;
}

// Waits up to kPollMs for output and copies it into the answer's files,
// closing each source that has ended.
static void forwardOutput(struct Streams* streams) {
  struct pollfd polls[2];
  int which[2];
  nfds_t count = 0;
  for (int i = 0; i < 2; ++i) {
    if (streams->source[i] < 0) continue;
    polls[count] = (struct pollfd){.fd = streams->source[i], .events = POLLIN};
    which[count++] = i;
  }
  if (poll(polls, count, kPollMs) <= 0) return;
  for (nfds_t p = 0; p < count; ++p) {
    int i = which[p];
    if (polls[p].revents != 0 && !pump(streams->source[i], streams->sink[i])) {
      close(streams->source[i]);
      streams->source[i] = -1;
    }
  }
}

static void reap(pid_t child, int* status) {
  while (waitpid(child, status, 0) < 0 && errno == EINTR) {
  }
}

struct Outcome {
  int status;  // from waitpid
  int timedOut;
};

// Collects the program's output until it has ended and its pipes are quiet,
// ending its whole group at the time limit. The child is reaped on return.
static struct Outcome awaitProgram(pid_t child, int timeout, struct Streams* streams) {
  struct Outcome outcome = {0, 0};
  long long deadline = nowMs() + (long long)timeout * 1000;
  long long endedAt = -1;
  for (;;) {
    long long now = nowMs();
    if (endedAt < 0 && waitpid(child, &outcome.status, WNOHANG) == child) {
      endedAt = now;
    } else if (endedAt < 0 && now >= deadline) {
      kill(-child, SIGKILL);
      kill(child, SIGKILL);
      reap(child, &outcome.status);
      outcome.timedOut = 1;
      endedAt = now;
    }
    int reading = streams->source[kErr] >= 0 || streams->source[kOut] >= 0;
    if (endedAt >= 0 && (!reading || now - endedAt > kQuietMs)) return outcome;
    forwardOutput(streams);
  }
}

static void describe(struct Outcome outcome, char* text, size_t size) {
  if (outcome.timedOut) {
    snprintf(text, size, "timeout\n");
  } else if (WIFEXITED(outcome.status)) {
    snprintf(text, size, "exit %d\n", WEXITSTATUS(outcome.status));
  } else {
    snprintf(text, size, "signal %d\n", WTERMSIG(outcome.status));
  }
}

// Runs one request and leaves its answer; the status goes last, once the
// output files are complete.
static void runRequest(const char* dir) {
  struct Request request = {NULL, NULL, NULL, NULL, NULL, kModeNull, kDefaultTimeout};
  struct Streams streams = {{-1, -1}, {-1, -1}, -1, -1};
  char status[64] = "exit 125\n";
  if (readRequest(dir, &request) == 0 && openStreams(dir, request.mode, &streams) == 0) {
    pid_t child = fork();
    if (child == 0) execProgram(&request, &streams);
    if (child > 0) {
      // The group is made on both sides, whichever runs first; a terminal's
      // session is made by the child alone (a group leader cannot make one).
      if (request.mode != kModeTty) setpgid(child, child);
      // Only the program holds the write ends now: its end closes the pipes.
      close(streams.errWrite);
      streams.errWrite = -1;
      if (streams.outWrite >= 0) close(streams.outWrite);
      streams.outWrite = -1;
      describe(awaitProgram(child, request.timeout, &streams), status, sizeof status);
    }
  }
  if (streams.sink[kErr] >= 0) fsync(streams.sink[kErr]);
  if (streams.sink[kOut] >= 0) fsync(streams.sink[kOut]);
  closeStreams(&streams);
  freeRequest(&request);
  writeText(dir, "status", status);
}

// Runs every request of the channel that no one has taken yet; 1 when there
// was one.
static int serveWaiting(const char* channel) {
  DIR* dir = opendir(channel);
  if (dir == NULL) return 0;
  int served = 0;
  struct dirent* entry;
  while ((entry = readdir(dir)) != NULL) {
    if (strncmp(entry->d_name, "req.", 4) != 0) continue;
    char request[kPathSize];
    char taken[kPathSize];
    if (joinPath(request, channel, entry->d_name) != 0 || joinPath(taken, request, "taken") != 0 ||
        access(taken, F_OK) == 0) {
      continue;
    }
    writeText(request, "taken", "");
    runRequest(request);
    served = 1;
  }
  closedir(dir);
  return served;
}

// Serves requests until the file CHANNEL/stop appears.
int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: vm_server CHANNEL\n");
    return 2;
  }
  const char* channel = argv[1];
  char stop[kPathSize];
  if (joinPath(stop, channel, "stop") != 0) {
    fprintf(stderr, "vm_server: %s: name too long\n", channel);
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  // Each look at the channel costs the emulated machine several 9p round
  // trips: every 20 ms while requests come, every 250 ms once none has come
  // for two seconds (a VM that waits for the builds of a test run then
  // leaves the host's processors to them).
  int idleLooks = 0;
  while (access(stop, F_OK) != 0) {
    if (serveWaiting(channel)) {
      idleLooks = 0;
      continue;
    }
    long milliseconds = idleLooks < 100 ? 20 : 250;
    if (idleLooks < 100) ++idleLooks;
    struct timespec pause = {0, milliseconds * 1000 * 1000};
    nanosleep(&pause, NULL);
  }
  return 0;
}
