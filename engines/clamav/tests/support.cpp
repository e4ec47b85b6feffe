/*
 * Prepares files for a scan and runs a program on them under a time limit. Run forks; the child
 * goes through ExecChild, which never returns, while the parent collects both output streams
 * through ReadAvailable and then reaps the child. Setup failures in the parent throw, whereas
 * those in the child show only as exit status 125, 126 or 127.
 */
#include "support.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace clamav_test {

std::string EicarText() {
  return R"(X5O!P%@AP[4\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*)";
}

TempDir::TempDir() {
  char pattern[] = "/tmp/clamav-engine-test.XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    throw std::runtime_error(std::string("mkdtemp: ") + strerror(errno));
  }
  path_ = pattern;
  // Some tests run the harness as an unprivileged user, who must be able to
  // reach the files inside.
  chmod(path_.c_str(), 0755);
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) {
    throw std::runtime_error("cannot write " + path);
  }
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw std::runtime_error("cannot read " + path);
  }
  std::ostringstream bytes;
  // An empty file makes this insertion set failbit on the string stream, but str() still returns
  // an empty string.
  bytes << in.rdbuf();
  return bytes.str();
}

void CopyFile(const std::string& from, const std::string& to, mode_t mode) {
  WriteFile(to, ReadFile(from));
  chmod(to.c_str(), mode);
}

void CopyTree(const std::string& from, const std::string& to) {
  std::filesystem::copy(from, to, std::filesystem::copy_options::recursive);
}

bool IsDirectory(const std::string& path) {
  struct stat info;
  // stat follows links, so a link to a folder counts as one; a missing path gives false.
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::vector<std::string> ListFolder(const std::string& path) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(path)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

std::vector<std::string> ScanOrder(const std::string& dir) {
  std::vector<std::string> names;
  DIR* listing = opendir(dir.c_str());
  if (listing == nullptr) {
    throw std::runtime_error("cannot list " + dir);
  }
  while (const dirent* entry = readdir(listing)) {
    std::string name = entry->d_name;
    bool is_dir = entry->d_type == DT_DIR;
    // Some file systems don't fill in the type. lstat doesn't follow links, so a link to a folder
    // is listed here just as one reported as DT_LNK is.
    if (entry->d_type == DT_UNKNOWN) {
      struct stat info;
      is_dir = lstat((dir + "/" + name).c_str(), &info) == 0 && S_ISDIR(info.st_mode);
    }
    if (!is_dir) {
      names.push_back(name);
    }
  }
  closedir(listing);
  return names;
}

namespace {

// Does a single read; what exceeds the buffer waits for the next poll round. End of file or a real
// error clears `open`, while EINTR and EAGAIN leave it set for another try.
void ReadAvailable(int fd, std::string& into, bool& open) {
  char buffer[65536];
  ssize_t got = read(fd, buffer, sizeof buffer);
  if (got > 0) {
    into.append(buffer, static_cast<size_t>(got));
  } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
    open = false;
  }
}

[[noreturn]] void ExecChild(const std::vector<std::string>& argv, const RunOptions& options,
                            int out_fd, int err_fd) {
  // The copies made by dup2 lack the close-on-exec flag, so they outlive execv while the original
  // pipe ends close.
  dup2(out_fd, STDOUT_FILENO);
  dup2(err_fd, STDERR_FILENO);
  int null_fd = open("/dev/null", O_RDONLY);
  if (null_fd >= 0) {
    dup2(null_fd, STDIN_FILENO);
  }
  if (!options.working_dir.empty() && chdir(options.working_dir.c_str()) != 0) {
    _exit(126);
  }
  for (const auto& [name, value] : options.env) {
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
  if (options.run_as_uid) {
    gid_t gid = static_cast<gid_t>(*options.run_as_uid);
    // The order matters: once setuid has given up root, the groups could no longer be changed. The
    // uid doubles as the group id, so 1000 gives group 1000.
    if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(*options.run_as_uid) != 0) {
      _exit(125);
    }
  }
  std::vector<char*> args;
  for (const auto& arg : argv) {
    args.push_back(const_cast<char*>(arg.c_str()));
  }
  args.push_back(nullptr);
  // execv does not search PATH, so argv[0] must be a path; a relative one is resolved after the
  // chdir above.
  execv(args[0], args.data());
  _exit(127);
}

}  // namespace

RunResult Run(const std::vector<std::string>& argv, const RunOptions& options) {
  int out_pipe[2];
  int err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  pid_t pid = fork();
  if (pid < 0) {
    throw std::runtime_error("fork failed");
  }
  if (pid == 0) {
    ExecChild(argv, options, out_pipe[1], err_pipe[1]);
  }
  // End of file arrives only when no write end is left open, so the parent must drop its own
  // copies.
  close(out_pipe[1]);
  close(err_pipe[1]);

  RunResult result;
  bool out_open = true;
  bool err_open = true;
  // Fixed once, so steady output can't extend the limit: 59.5 seconds into the default 60, poll
  // waits at most 500 ms.
  auto deadline = std::chrono::steady_clock::now() + options.timeout;
  while (out_open || err_open) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      kill(pid, SIGKILL);
      break;
    }
    // poll ignores a negative descriptor and leaves its revents at 0, so a finished stream neither
    // wakes the loop nor gets read again.
    pollfd fds[2] = {{out_open ? out_pipe[0] : -1, POLLIN, 0},
                     {err_open ? err_pipe[0] : -1, POLLIN, 0}};
    int ready = poll(fds, 2, static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) {
      break;
    }
    if (fds[0].revents != 0) ReadAvailable(out_pipe[0], result.out, out_open);
    if (fds[1].revents != 0) ReadAvailable(err_pipe[0], result.err, err_open);
  }
  close(out_pipe[0]);
  close(err_pipe[0]);
  // Also reaps a killed child. The status stays in its raw form, to be decoded with WIFEXITED and
  // the related macros.
  while (waitpid(pid, &result.wait_status, 0) < 0 && errno == EINTR) {
  }
  return result;
}

}  // namespace clamav_test
