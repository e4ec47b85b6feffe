// Scan engine for the harness, backed by Debian's libclamav.
//
// The library is written against the C interfaces of libc and libclamav only,
// so that it pulls in no C++ runtime: it is built without exceptions and RTTI,
// and the linker drops libstdc++ with --as-needed.
//
// The harness calls the two exports from one thread, one after the other, so
// the state below is plain process-wide data with no locking.

#include <clamav.h>
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <fenv.h>
#include <ftw.h>
#include <linux/magic.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include "tavi_kor.h"

namespace {

// Environment variables of this engine. Their meaning is documented in the
// README beside this file.
constexpr const char* kDbEnv = "TAVIKOR_CLAMAV_DB";
constexpr const char* kTmpEnv = "TAVIKOR_CLAMAV_TMPDIR";
constexpr const char* kVerboseEnv = "TAVIKOR_CLAMAV_VERBOSE";

// The database folder (or file) that the build copies beside the library.
constexpr const char* kDbBesideLibrary = "clamav-db";

// Each run keeps libclamav's scan folders under one folder of its own in the
// temporary folder, named by this prefix, the process id and the process's
// start time. A run that is killed leaves that folder behind; the next set-up
// removes it once its owner is gone.
constexpr const char* kRunFolderPrefix = "scanharness-clamav.";

// The preferred temporary folder, used when it is a writable tmpfs: it avoids
// real disk traffic for the directory that libclamav makes and removes around
// every single scan.
constexpr const char* kShm = "/dev/shm";

// Files up to this size are read whole and scanned from memory. For the small
// files that make up most of a disk, this saves libclamav's own mapping of
// the file (an anonymous mapping filled by pread, with its page faults, and a
// few seeks) and measured faster; bigger files are left to libclamav, which
// reads only what its parsers ask for.
constexpr size_t kMemoryScanLimit = 1 << 20;

struct EngineState {
  bool setUpTried = false;
  cl_engine* engine = nullptr;  // Null when the set-up failed.
  cl_scan_options options{};
  // The two texts live in separate buffers so that the version text is not
  // overwritten by a verdict; both only need to last until the next call.
  char version[1024] = {};
  char verdict[1024] = {};
  // Small files are read into this buffer and scanned from memory; it
  // grows to the largest such file and is kept for the next one.
  unsigned char* buffer = nullptr;
  size_t bufferSize = 0;
};

EngineState engineState;

void formatInto(char* buffer, size_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

void formatInto(char* buffer, size_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  vsnprintf(buffer, size, format, args);
  va_end(args);
}

// libclamav prints its warnings and errors to stderr on its own. The harness's
// standard output must carry nothing but its own lines, and a quiet stderr
// keeps a big scan readable, so messages are dropped unless the user asks for
// them, and then they go to stderr.
//
// Errors are remembered all the same: libclamav reports some failures only
// as a message and still answers "clean" (when it cannot make its temporary
// folder, for one), and such a file must not be reported as OK.
bool messagesToStderr = false;
char scanError[512] = {};

void onMessage(enum cl_msg severity, const char* fullmsg, const char* msg, void*) {
  if (messagesToStderr && fullmsg != nullptr) {
    fputs(fullmsg, stderr);
  }
  if (severity == CL_MSG_ERROR && msg != nullptr && scanError[0] == '\0') {
    formatInto(scanError, sizeof scanError, "%s", msg);
    // The message ends in a newline (and often a full stop), which a
    // verdict line must not carry; any other control character becomes a
    // space so that the verdict stays on its one line.
    size_t length = strlen(scanError);
    while (length > 0 && (scanError[length - 1] == '\n' || scanError[length - 1] == '.' ||
                          scanError[length - 1] == ' ' || scanError[length - 1] == '\r')) {
      scanError[--length] = '\0';
    }
    for (size_t i = 0; i < length; ++i) {
      if (static_cast<unsigned char>(scanError[i]) < 0x20) {
        scanError[i] = ' ';
      }
    }
  }
}

// The first detection name of the current scan, as libclamav announces it.
// libclamav 1.4 hands a limit heuristic's name (Heuristics.Limits.Exceeded.
// MaxFileSize, say) to this callback but returns no name from the scan call
// itself unless such a callback is registered, so the name is kept here.
char foundName[256] = {};

void onVirusFound(int, const char* name, void*) {
  if (name != nullptr && foundName[0] == '\0') {
    formatInto(foundName, sizeof foundName, "%s", name);
  }
}

bool isWritableTmpfs(const char* path) {
  struct statfs info;
  if (statfs(path, &info) != 0 || info.f_type != TMPFS_MAGIC) {
    return false;
  }
  return access(path, W_OK | X_OK) == 0;
}

// The temporary folder: the engine's own variable, else /dev/shm when it is a
// writable tmpfs, else what libclamav would use by itself ($TMPDIR or /tmp).
// `variable` names where the choice came from, for a refusal's message.
void pickTmpdir(char* out, size_t size, const char** variable) {
  *variable = kTmpEnv;
  const char* chosen = getenv(kTmpEnv);
  if (chosen == nullptr || chosen[0] == '\0') {
    *variable = "TMPDIR";
    chosen = isWritableTmpfs(kShm) ? kShm : getenv("TMPDIR");
  }
  if (chosen == nullptr || chosen[0] == '\0') {
    chosen = P_tmpdir;
  }
  formatInto(out, size, "%s", chosen);
}

// The harness runs in the folder that it scans, so a relative path in a
// variable would be resolved inside the scanned folder, whose files could
// then plant a database or an unpack folder. Such a path is refused.
bool isAbsolute(const char* path) { return path[0] == '/'; }

// Finds the folder of this very library, so that a database lying beside it
// is found wherever the user put the pair.
bool libraryFolder(char* out, size_t size) {
  Dl_info info;
  if (dladdr(reinterpret_cast<void*>(&TAVIKOR_Version), &info) == 0 || info.dli_fname == nullptr) {
    return false;
  }
  // The loader records the path it found the library at. A bare name would
  // have to be resolved against the current folder, which is the folder
  // being scanned, and a database there must not be picked up by accident.
  const char* slash = strrchr(info.dli_fname, '/');
  if (slash == nullptr || !isAbsolute(info.dli_fname)) {
    return false;
  }
  size_t length = static_cast<size_t>(slash - info.dli_fname);
  if (length == 0) {
    length = 1;  // The library sits in the root folder.
  }
  if (length >= size) {
    return false;
  }
  memcpy(out, info.dli_fname, length);
  out[length] = '\0';
  return true;
}

// Picks the signature database: the environment variable first, then a
// database beside the library, then the system's ClamAV database folder (the
// one that freshclam keeps up to date). Returns false with a reason in `why`
// when none is there, and sets `fromSystem` when the system folder is taken.
// Nothing else is ever taken instead: the project's test database is used
// only where it is named or put beside the library.
bool pickDatabase(char* out, size_t size, bool* fromSystem, char* why, size_t whySize) {
  *fromSystem = false;
  const char* fromEnv = getenv(kDbEnv);
  if (fromEnv != nullptr && fromEnv[0] != '\0') {
    if (!isAbsolute(fromEnv)) {
      formatInto(why, whySize, "%s=%s is not an absolute path", kDbEnv, fromEnv);
      return false;
    }
    // A path the user names is used as it is, even if it is missing, so
    // that a typo is reported instead of silently scanning with another
    // database.
    formatInto(out, size, "%s", fromEnv);
    return true;
  }
  char folder[4096];
  struct stat info;
  if (libraryFolder(folder, sizeof folder)) {
    formatInto(out, size, "%s/%s", folder, kDbBesideLibrary);
    if (stat(out, &info) == 0) {
      return true;
    }
  }
  const char* systemDb = cl_retdbdir();
  if (systemDb != nullptr && stat(systemDb, &info) == 0 && S_ISDIR(info.st_mode)) {
    formatInto(out, size, "%s", systemDb);
    *fromSystem = true;
    return true;
  }
  formatInto(why, whySize,
             "no database: %s is missing (install clamav-freshclam), or name one in %s",
             systemDb != nullptr ? systemDb : "the system's database folder", kDbEnv);
  return false;
}

// Whether the folder `path` holds a database as freshclam keeps one: a
// file whose name ends in .cvd, .cld or .cud. Before freshclam has succeeded
// once, the system's folder holds none (at most freshclam's own state file).
bool holdsFreshclamDatabase(const char* path) {
  DIR* folder = opendir(path);
  if (folder == nullptr) {
    return false;
  }
  bool found = false;
  while (const dirent* entry = readdir(folder)) {
    const char* dot = strrchr(entry->d_name, '.');
    if (dot != nullptr &&
        (strcmp(dot, ".cvd") == 0 || strcmp(dot, ".cld") == 0 || strcmp(dot, ".cud") == 0)) {
      found = true;
      break;
    }
  }
  closedir(folder);
  return found;
}

// The start time of a process, in clock ticks since boot (field 22 of
// /proc/<pid>/stat), or 0 when it cannot be read. With the process id it
// names a process uniquely, even after the id is reused.
unsigned long long startTime(pid_t pid) {
  char path[64];
  formatInto(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return 0;
  }
  char text[1024];
  ssize_t length = read(fd, text, sizeof text - 1);
  close(fd);
  if (length <= 0) {
    return 0;
  }
  text[length] = '\0';
  // The command name (field 2) may hold spaces and parentheses; the fields
  // after its closing parenthesis are plain numbers and letters.
  const char* field = strrchr(text, ')');
  for (int number = 2; field != nullptr && number < 22; ++number) {
    field = strchr(field + 1, ' ');
  }
  return field != nullptr ? strtoull(field + 1, nullptr, 10) : 0;
}

int removeEntry(const char* path, const struct stat*, int, struct FTW*) {
  remove(path);
  return 0;  // Go on with the rest whatever happened to this one.
}

// Removes a folder with everything in it, never following a symbolic link.
void removeTree(const char* path) { nftw(path, removeEntry, 16, FTW_DEPTH | FTW_PHYS); }

// The run folders of runs that are gone: folders of this user in `tmpdir`
// whose process no longer exists, or exists with another start time (the id
// was reused). A process whose start time cannot be read is taken to be the
// owner and its folder is kept.
void removeStaleRunFolders(const char* tmpdir) {
  DIR* dir = opendir(tmpdir);
  if (dir == nullptr) {
    return;
  }
  const size_t prefix = strlen(kRunFolderPrefix);
  while (const dirent* entry = readdir(dir)) {
    if (strncmp(entry->d_name, kRunFolderPrefix, prefix) != 0) {
      continue;
    }
    char* end = nullptr;
    long pid = strtol(entry->d_name + prefix, &end, 10);
    if (pid <= 0 || *end != '.') {
      continue;
    }
    unsigned long long start = strtoull(end + 1, &end, 10);
    struct stat info;
    if (*end != '\0' || fstatat(dirfd(dir), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISDIR(info.st_mode) || info.st_uid != geteuid()) {
      continue;
    }
    if (kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM) {
      unsigned long long now = startTime(static_cast<pid_t>(pid));
      if (now == 0 || now == start) {
        continue;
      }
    }
    char path[4400];
    formatInto(path, sizeof path, "%s/%s", tmpdir, entry->d_name);
    removeTree(path);
  }
  closedir(dir);
}

// This run's folder, removed when the process ends normally.
char runFolder[4400] = {};

__attribute__((destructor)) void RemoveRunFolder() {
  if (runFolder[0] != '\0') {
    removeTree(runFolder);
  }
}

// Records a set-up failure in the version text. The engine stays without a
// compiled database and every verdict becomes an error, so the harness can
// still run to its end and show what went wrong.
void setUpFailed(const char* what) {
  formatInto(engineState.version, sizeof engineState.version, "libclamav %s, set-up failed: %s",
             cl_retver(), what);
  if (engineState.engine != nullptr) {
    cl_engine_free(engineState.engine);
    engineState.engine = nullptr;
  }
}

void setUpOnce() {
  if (engineState.setUpTried) {
    return;
  }
  engineState.setUpTried = true;

  const char* verbose = getenv(kVerboseEnv);
  messagesToStderr = verbose != nullptr && verbose[0] != '\0' && strcmp(verbose, "0") != 0;
  cl_set_clcb_msg(onMessage);

  char reason[1200];
  cl_error_t status = cl_init(CL_INIT_DEFAULT);
  if (status != CL_SUCCESS) {
    formatInto(reason, sizeof reason, "cl_init: %s", cl_strerror(status));
    setUpFailed(reason);
    return;
  }
  engineState.engine = cl_engine_new();
  if (engineState.engine == nullptr) {
    setUpFailed("cl_engine_new returned null");
    return;
  }

  // libclamav makes a fresh directory under its temporary folder for every
  // scan, even of a plain file, and removes it afterwards; there is no
  // option that avoids it (CL_ENGINE_KEEPTMP would only leave every one of
  // those directories behind). On a tmpfs that costs a few system calls
  // and no disk.
  char tmpdir[4096];
  const char* tmpVariable = nullptr;
  pickTmpdir(tmpdir, sizeof tmpdir, &tmpVariable);
  if (!isAbsolute(tmpdir)) {
    formatInto(reason, sizeof reason, "%s=%s is not an absolute path", tmpVariable, tmpdir);
    setUpFailed(reason);
    return;
  }
  // libclamav answers "clean" for every file when it cannot make its
  // folder there, so an unusable folder is a set-up failure.
  struct stat tmpInfo;
  if (stat(tmpdir, &tmpInfo) != 0 || !S_ISDIR(tmpInfo.st_mode) ||
      access(tmpdir, W_OK | X_OK) != 0) {
    formatInto(reason, sizeof reason, "temporary folder %s is not a writable folder", tmpdir);
    setUpFailed(reason);
    return;
  }
  // In a folder that other users can write to, only the sticky bit keeps
  // them from renaming or replacing this run's folder.
  if ((tmpInfo.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (tmpInfo.st_mode & S_ISVTX) == 0) {
    formatInto(reason, sizeof reason,
               "temporary folder %s is writable by other users and lacks the sticky bit", tmpdir);
    setUpFailed(reason);
    return;
  }
  removeStaleRunFolders(tmpdir);
  formatInto(runFolder, sizeof runFolder, "%s/%s%d.%llu", tmpdir, kRunFolderPrefix,
             static_cast<int>(getpid()), startTime(getpid()));
  if (mkdir(runFolder, 0700) != 0) {
    formatInto(reason, sizeof reason, "temporary folder %s: %s", runFolder, strerror(errno));
    runFolder[0] = '\0';
    setUpFailed(reason);
    return;
  }
  status = cl_engine_set_str(engineState.engine, CL_ENGINE_TMPDIR, runFolder);
  if (status != CL_SUCCESS) {
    formatInto(reason, sizeof reason, "temporary folder %s: %s", tmpdir, cl_strerror(status));
    setUpFailed(reason);
    return;
  }

  char database[4200];
  bool fromSystem = false;
  if (!pickDatabase(database, sizeof database, &fromSystem, reason, sizeof reason)) {
    setUpFailed(reason);
    return;
  }
  cl_engine_set_clcb_virus_found(engineState.engine, onVirusFound);

  unsigned int signatures = 0;
  status = cl_load(database, engineState.engine, &signatures, CL_DB_STDOPT);
  // The system's folder before freshclam has filled it holds no database,
  // which libclamav reports as a folder it cannot open; files that hold no
  // signature load without an error, and would answer OK for every file.
  // Both stop the set-up; for the system's folder, the message says how to
  // fill it.
  bool systemUnfilled = fromSystem && !holdsFreshclamDatabase(database);
  if ((status != CL_SUCCESS && systemUnfilled) || (status == CL_SUCCESS && signatures == 0)) {
    if (fromSystem) {
      formatInto(reason, sizeof reason,
                 "no signatures in %s (run freshclam, or name a database in %s)", database, kDbEnv);
    } else {
      formatInto(reason, sizeof reason, "no signatures in %s", database);
    }
    setUpFailed(reason);
    return;
  }
  if (status != CL_SUCCESS) {
    formatInto(reason, sizeof reason, "loading %s: %s", database, cl_strerror(status));
    setUpFailed(reason);
    return;
  }
  status = cl_engine_compile(engineState.engine);
  if (status != CL_SUCCESS) {
    formatInto(reason, sizeof reason, "compiling %s: %s", database, cl_strerror(status));
    setUpFailed(reason);
    return;
  }

  // The same scan options as clamscan's defaults: every parser, so that
  // archives and packed programs are unpacked, plus the heuristics that
  // clamscan turns on unless told otherwise.
  engineState.options.parse = ~0u;
  engineState.options.general = CL_SCAN_GENERAL_HEURISTICS;
  // A file or archive member past libclamav's limits is not scanned whole;
  // this heuristic answers it as Heuristics.Limits.Exceeded.<limit> instead
  // of "clean".
  engineState.options.heuristic = CL_SCAN_HEURISTIC_EXCEEDS_MAX;

  formatInto(engineState.version, sizeof engineState.version,
             "libclamav %s, %u signature%s from %s", cl_retver(), signatures,
             signatures == 1 ? "" : "s", database);
}

const char* verdict(const char* format, ...) __attribute__((format(printf, 1, 2)));

const char* verdict(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vsnprintf(engineState.verdict, sizeof engineState.verdict, format, args);
  va_end(args);
  return engineState.verdict;
}

const char* kindOf(mode_t mode) {
  if (S_ISFIFO(mode)) return "FIFO";
  if (S_ISSOCK(mode)) return "socket";
  if (S_ISCHR(mode)) return "character device";
  if (S_ISBLK(mode)) return "block device";
  if (S_ISDIR(mode)) return "directory";
  return "special file";
}

// Reads the whole of a small file into the shared buffer. A file that grew
// since its size was taken is left to the descriptor path, so no byte goes
// unscanned; one that shrank is scanned as it now is.
bool readWhole(int fd, size_t expected, size_t* length) {
  size_t want = expected + 1;  // One more byte shows whether it grew.
  if (engineState.bufferSize < want) {
    void* grown = realloc(engineState.buffer, want);
    if (grown == nullptr) {
      return false;
    }
    engineState.buffer = static_cast<unsigned char*>(grown);
    engineState.bufferSize = want;
  }
  size_t got = 0;
  while (got < want) {
    ssize_t n = pread(fd, engineState.buffer + got, want - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return false;
    }
    if (n == 0) {
      break;
    }
    got += static_cast<size_t>(n);
  }
  if (got > expected || got == 0) {
    return false;
  }
  *length = got;
  return true;
}

// Opens `name` for reading if it is a regular file (a symbolic link is judged
// by what it points to); otherwise, or when it cannot be opened, returns -1
// with the verdict written.
//
// The type is learnt before the file is opened for reading, because opening
// a FIFO waits for a writer and opening a device can have side effects (a
// tape rewinds, a modem line rings). An O_PATH descriptor names the file
// without opening it; its type comes from that descriptor, and the file is
// then opened for reading through /proc/self/fd, which reaches the same
// file without a second lookup of the name. A name swapped for a link to a
// device after the check is therefore never opened. Without /proc the name
// is looked up a second time: a device swapped in between is opened (with
// O_NONBLOCK and O_NOCTTY) and then refused.
int openRegularFile(const char* name) {
  int pathFd = open(name, O_PATH | O_CLOEXEC);
  if (pathFd < 0) {
    int error = errno;
    struct stat link;
    if (error == ENOENT && lstat(name, &link) == 0 && S_ISLNK(link.st_mode)) {
      verdict("ERROR: broken symbolic link");
    } else {
      verdict("ERROR: %s", strerror(error));
    }
    return -1;
  }
  struct stat info;
  if (fstat(pathFd, &info) != 0) {
    verdict("ERROR: %s", strerror(errno));
    close(pathFd);
    return -1;
  }
  if (!S_ISREG(info.st_mode)) {
    verdict("ERROR: %s not scanned", kindOf(info.st_mode));
    close(pathFd);
    return -1;
  }
  char byDescriptor[64];
  formatInto(byDescriptor, sizeof byDescriptor, "/proc/self/fd/%d", pathFd);
  constexpr int kReadFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  int fd = open(byDescriptor, kReadFlags);
  if (fd < 0 && errno == ENOENT) {
    fd = open(name, kReadFlags);  // No /proc.
  }
  int error = errno;
  close(pathFd);
  if (fd < 0) {
    verdict("ERROR: %s", strerror(error));
    return -1;
  }
  struct stat opened;
  if (fstat(fd, &opened) != 0 || opened.st_dev != info.st_dev || opened.st_ino != info.st_ino) {
    close(fd);
    verdict("ERROR: file changed while scanning");
    return -1;
  }
  return fd;
}

const char* scanOne(const char* name) {
  if (engineState.engine == nullptr) {
    return verdict("ERROR: engine not set up");
  }
  if (name == nullptr || name[0] == '\0') {
    return verdict("ERROR: no file name");
  }

  int fd = openRegularFile(name);
  if (fd < 0) {
    return engineState.verdict;
  }
  struct stat info;
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(fd);
    return verdict("ERROR: file changed while scanning");
  }

  const char* virus = nullptr;
  unsigned long scanned = 0;
  scanError[0] = '\0';
  foundName[0] = '\0';
  cl_error_t status = CL_CLEAN;
  size_t length = 0;
  if (info.st_size > 0 && static_cast<size_t>(info.st_size) <= kMemoryScanLimit &&
      readWhole(fd, static_cast<size_t>(info.st_size), &length)) {
    close(fd);
    cl_fmap_t* map = cl_fmap_open_memory(engineState.buffer, length);
    if (map == nullptr) {
      return verdict("ERROR: %s", cl_strerror(CL_EMAP));
    }
    status = cl_scanmap_callback(map, name, &virus, &scanned, engineState.engine,
                                 &engineState.options, nullptr);
    cl_fmap_close(map);
  } else {
    status = cl_scandesc(fd, name, &virus, &scanned, engineState.engine, &engineState.options);
    close(fd);
  }

  switch (status) {
    case CL_CLEAN:
      if (scanError[0] != '\0') {
        return verdict("ERROR: %s", scanError);
      }
      return verdict("OK");
    case CL_VIRUS:
      // The name points into the engine's database, which outlives the
      // call, but it is copied so the returned text has one owner.
      if (virus == nullptr && foundName[0] != '\0') {
        virus = foundName;
      }
      return verdict("%s", virus != nullptr ? virus : "detected");
    default:
      return verdict("ERROR: %s", cl_strerror(status));
  }
}

// The host may run with floating-point exceptions unmasked: the harness
// unmasks invalid operation, division by zero and overflow (x87 control word
// 0x1332 and the matching MXCSR), so that they fault. libclamav and the libraries under it are
// written for the C default of masked exceptions: libxml2 computes NaN and infinity on purpose
// while cl_init runs, and would die of SIGFPE. Each export therefore masks every exception on entry
// and gives the caller back its own floating-point environment, flags included, on the way out.
class FloatingPointGuard {
 public:
  FloatingPointGuard() { feholdexcept(&saved_); }
  ~FloatingPointGuard() { fesetenv(&saved_); }
  FloatingPointGuard(const FloatingPointGuard&) = delete;
  FloatingPointGuard& operator=(const FloatingPointGuard&) = delete;

 private:
  fenv_t saved_;
};

}  // namespace

extern "C" TAVIKOR_API const char* TAVIKOR_CALL TAVIKOR_Version(void) {
  FloatingPointGuard guard;
  setUpOnce();
  return engineState.version;
}

extern "C" TAVIKOR_API const char* TAVIKOR_CALL ScanSingleFile(const char* name, int32_t mode) {
  // Mode 1 is the only mode the harness uses; other values are scanned the
  // same way instead of failing, since they carry no meaning here.
  (void)mode;
  FloatingPointGuard guard;
  setUpOnce();
  return scanOne(name);
}
