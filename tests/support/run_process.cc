#include "run_process.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace e2e {

const char* const kPassedEnvironment[] = {"PATH", "HOME", "TMPDIR", "LANG",
                                          // Wine's settings, and the i686 route's.
                                          "WINEPREFIX", "WINEDEBUG", "WINEDLLOVERRIDES",
                                          "SCANHARNESS_I686_", nullptr};

std::string RunResult::describe() const {
  std::string text;
  if (timedOut) text += "timed out; ";
  text += exited ? "exit " + std::to_string(exitStatus) : "signal " + std::to_string(signal);
  if (!err.empty()) text += "; stderr: " + err;
  return text;
}

namespace {

// Reads every open descriptor until all reach their end or the deadline
// passes. A terminal's master reports EIO once the last slave is closed.
// Every descriptor is closed on return, at the deadline too.
bool drain(std::vector<int> fds, std::vector<std::string*> sinks,
           std::chrono::steady_clock::time_point deadline) {
  char buffer[65536];
  auto giveUp = [&fds] {
    for (int fd : fds) close(fd);
    return false;
  };
  while (!fds.empty()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return giveUp();
    std::vector<pollfd> polls;
    polls.reserve(fds.size());
    for (int fd : fds) polls.push_back({fd, POLLIN, 0});
    int ready = poll(polls.data(), polls.size(), static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return giveUp();
    for (std::size_t i = polls.size(); i-- > 0;) {
      if (polls[i].revents == 0) continue;
      ssize_t n = read(fds[i], buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i]);
        fds.erase(fds.begin() + static_cast<long>(i));
        sinks.erase(sinks.begin() + static_cast<long>(i));
      }
    }
  }
  return true;
}

// Makes the system call `number` fail with EPERM in this process and every
// program it executes; needs no privilege.
bool refuseSystemCall(long number) {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(number), 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// The environment of a child: the passed entries of the test's own, without
// the names that `options` removes, then the entries that it adds.
std::vector<std::string> childEnvironment(const RunOptions& options) {
  std::vector<std::string> environment;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    bool passed = false;
    for (const char* const* name = kPassedEnvironment; *name != nullptr; ++name) {
      std::string prefix = *name;
      // A name ending in '_' passes every entry that begins with it.
      if (prefix.back() != '_') prefix += '=';
      passed = passed || entry.rfind(prefix, 0) == 0;
    }
    for (const auto& name : options.removeEnvironment) {
      passed = passed && entry.compare(0, name.size() + 1, name + "=") != 0;
    }
    if (passed) environment.push_back(entry);
  }
  for (const auto& e : options.environment) environment.push_back(e);
  return environment;
}

// Waits for the child to end, until the deadline; then kills it and waits
// for that. A child may close its output and still not end.
int waitUntil(pid_t child, std::chrono::steady_clock::time_point deadline, bool* timedOut) {
  int status = 0;
  auto pause = std::chrono::microseconds(100);
  for (;;) {
    pid_t ended = waitpid(child, &status, WNOHANG);
    if (ended == child) return status;
    if (ended < 0 && errno != EINTR) return status;
    if (std::chrono::steady_clock::now() >= deadline) break;
    usleep(static_cast<useconds_t>(pause.count()));
    pause = std::min(pause * 2, std::chrono::microseconds(10000));
  }
  *timedOut = true;
  kill(child, SIGKILL);
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// Forks a child set up as `options` says, which then runs `inChild` (which
// does not return: it executes a program, or ends the child), and collects
// what the child did.
RunResult runChild(const RunOptions& options, const std::function<void()>& inChild) {
  RunResult result;
  int outPipe[2] = {-1, -1};
  int errPipe[2] = {-1, -1};
  int master = -1;
  std::string slaveName;
  if (pipe2(errPipe, O_CLOEXEC) != 0) std::abort();
  if (options.output == Output::kPipe || options.output == Output::kClosedPipe) {
    if (pipe2(outPipe, O_CLOEXEC) != 0) std::abort();
    if (options.output == Output::kClosedPipe) {
      close(outPipe[0]);
      outPipe[0] = -1;
    }
  } else if (options.output == Output::kTerminal) {
    master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) std::abort();
    slaveName = ptsname(master);
  }

  // What the test process has buffered must not come out of the child too.
  std::fflush(nullptr);
  pid_t child = fork();
  if (child < 0) std::abort();
  if (child == 0) {
    int out = -1;
    switch (options.output) {
      case Output::kPipe:
      case Output::kClosedPipe:
        out = outPipe[1];
        break;
      case Output::kFile:
        out = open(options.outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        break;
      case Output::kDevFull:
        out = open("/dev/full", O_WRONLY);
        break;
      case Output::kDevNull:
        out = open("/dev/null", O_WRONLY);
        break;
      case Output::kClosed:
        break;
      case Output::kTerminal: {
        setsid();
        out = open(slaveName.c_str(), O_RDWR);
        termios modes;
        // Raw output: the terminal must pass CR LF through unchanged.
        if (out >= 0 && tcgetattr(out, &modes) == 0) {
          cfmakeraw(&modes);
          tcsetattr(out, TCSANOW, &modes);
        }
        break;
      }
    }
    int in = open("/dev/null", O_RDONLY);
    if ((out < 0 && options.output != Output::kClosed) || in < 0) _exit(126);
    dup2(in, 0);
    if (out >= 0) {
      dup2(out, 1);
    } else {
      close(1);
    }
    dup2(errPipe[1], 2);
    // Only the standard descriptors stay, whatever the test runner left
    // open: a child that executes nothing would otherwise hold the pipes
    // open (their ends close on exec only), and a program under test could
    // pass on a descriptor that a shell would never have given it.
    close_range(3, ~0u, 0);
    // The child must see the default disposition, whatever the test had,
    // and leaves no core file behind in the folder it runs in.
    signal(SIGPIPE, SIG_DFL);
    rlimit noCore = {0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    if (options.addressSpace != 0) {
      rlimit limit = {options.addressSpace, options.addressSpace};
      setrlimit(RLIMIT_AS, &limit);
    }
    if (options.stackLimit != 0) {
      rlimit limit = {options.stackLimit, options.stackLimit};
      setrlimit(RLIMIT_STACK, &limit);
    }
    if (options.fileSizeLimit != 0) {
      rlimit limit = {options.fileSizeLimit, options.fileSizeLimit};
      setrlimit(RLIMIT_FSIZE, &limit);
    }
    if (options.refuseProcessVmReadv && !refuseSystemCall(SYS_process_vm_readv)) _exit(125);
    if (options.refusePtrace && !refuseSystemCall(SYS_ptrace)) _exit(125);
    if (!options.directory.empty() && chdir(options.directory.c_str()) != 0) _exit(126);
    if (options.runAsUid) {
      gid_t gid = static_cast<gid_t>(*options.runAsUid);
      if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(*options.runAsUid) != 0) {
        _exit(125);
      }
    }
    inChild();
    _exit(127);
  }

  close(errPipe[1]);
  if (outPipe[1] >= 0) close(outPipe[1]);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.timeoutSeconds);
  std::vector<int> fds = {errPipe[0]};
  std::vector<std::string*> sinks = {&result.err};
  if (outPipe[0] >= 0) {
    fds.push_back(outPipe[0]);
    sinks.push_back(&result.out);
  }
  if (master >= 0) {
    fds.push_back(master);
    sinks.push_back(&result.out);
  }
  if (!drain(fds, sinks, deadline)) {
    result.timedOut = true;
    kill(child, SIGKILL);
  }
  int status = waitUntil(child, deadline, &result.timedOut);
  result.exited = WIFEXITED(status);
  result.exitStatus = result.exited ? WEXITSTATUS(status) : -1;
  result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  if (options.output == Output::kFile) {
    int fd = open(options.outputFile.c_str(), O_RDONLY);
    char buffer[65536];
    ssize_t n;
    while (fd >= 0 && (n = read(fd, buffer, sizeof buffer)) > 0) {
      result.out.append(buffer, static_cast<std::size_t>(n));
    }
    if (fd >= 0) close(fd);
  }
  return result;
}

}  // namespace

RunResult runProcess(const RunOptions& options) {
  std::vector<std::string> environment = childEnvironment(options);
  std::vector<char*> envp;
  envp.reserve(environment.size() + 1);
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = options.argv;
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return runChild(options, [&] { execve(argv[0], argv.data(), envp.data()); });
}

RunResult runInChild(const std::function<void()>& body, const RunOptions& options) {
  return runChild(options, [&] {
    for (const auto& name : options.removeEnvironment) unsetenv(name.c_str());
    for (const auto& entry : options.environment) {
      std::size_t equals = entry.find('=');
      setenv(entry.substr(0, equals).c_str(),
             equals == std::string::npos ? "" : entry.c_str() + equals + 1, 1);
    }
    body();
    _exit(0);
  });
}

}  // namespace e2e
