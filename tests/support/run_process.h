// Runs a program, or a function of the test itself, in a child process and
// collects what it did: its standard output bytes, its standard error, and
// how it ended. Never hangs: a child that outlives its time limit is killed
// and reported as such.
#ifndef SCANHARNESS_TESTS_SUPPORT_RUN_PROCESS_H
#define SCANHARNESS_TESTS_SUPPORT_RUN_PROCESS_H

#include <sys/resource.h>
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace e2e {

enum class Output {
  kPipe,        // a pipe that the test reads to the end
  kFile,        // a regular file, read back afterwards
  kDevFull,     // /dev/full: every write fails
  kClosedPipe,  // a pipe whose reader is gone before the child starts
  kTerminal,    // a pseudo-terminal, read to the end
  kDevNull,
  kClosed,  // no standard output at all: descriptor 1 is closed
};

// A program gets what a shell would give it, and nothing the test runner
// happens to hold: descriptors 0, 1 and 2 only, and an environment of its
// own, made of the few entries that locate programs and the launchers'
// settings (kPassedEnvironment, where the test has them) and what the test
// adds. Nothing else of the test's environment reaches it (LD_PRELOAD,
// LD_LIBRARY_PATH, the sanitizers' or a language run-time's settings).
extern const char* const kPassedEnvironment[];

struct RunOptions {
  std::vector<std::string> argv;         // argv[0] is the program's path
  std::string directory;                 // working directory
  std::vector<std::string> environment;  // "NAME=value" added to the base
  // Names dropped from the base environment before `environment` is added,
  // so that a test can unset a variable or give it a value of its own.
  std::vector<std::string> removeEnvironment;
  // When set, the child drops to this user (and the group of the same
  // number) before exec, so a test can run a program unprivileged.
  std::optional<uid_t> runAsUid;
  Output output = Output::kPipe;
  std::string outputFile;    // for Output::kFile
  rlim_t addressSpace = 0;   // RLIMIT_AS when nonzero
  rlim_t stackLimit = 0;     // RLIMIT_STACK when nonzero
  rlim_t fileSizeLimit = 0;  // RLIMIT_FSIZE when nonzero
  // A seccomp policy that refuses process_vm_readv (EPERM) to the child.
  bool refuseProcessVmReadv = false;
  // A seccomp policy that refuses ptrace (EPERM) to the child and every
  // process it starts, as a container's policy may.
  bool refusePtrace = false;
  int timeoutSeconds = 60;
};

struct RunResult {
  std::string out;
  std::string err;
  bool exited = false;  // ended by exit; otherwise by a signal
  int exitStatus = -1;
  int signal = 0;
  bool timedOut = false;

  std::string describe() const;
};

RunResult runProcess(const RunOptions& options);

// Runs `body` in a forked copy of the calling process, set up as
// runProcess sets up a program (argv aside): its descriptors, limits,
// working directory and user; the entries of `environment` are set in the
// test's own environment, which a function run in a copy keeps. The child ends with status 0 when
// `body` returns, by _exit: nothing of the test process's own clean-up runs
// in it, and what `body` leaves in a stdio buffer is lost. Only the calling
// thread goes on in the child.
RunResult runInChild(const std::function<void()>& body, const RunOptions& options = {});

}  // namespace e2e

#endif
