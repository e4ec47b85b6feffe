// Scan engine for the harness, backed by Debian's libclamav.
//
// The library is written against the C interfaces of libc and libclamav only,
// so that it pulls in no C++ runtime: it is built without exceptions and RTTI,
// and the linker drops libstdc++ with --as-needed.
//
// The harness calls the two exports from one thread, one after the other, so
// the state below is plain process-wide data with no locking.

#include <clamav.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <fenv.h>
#include <linux/magic.h>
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
  bool set_up_tried = false;
  cl_engine* engine = nullptr;  // Null when the set-up failed.
  cl_scan_options options{};
  // The two texts live in separate buffers so that the version text is not
  // overwritten by a verdict; both only need to last until the next call.
  char version[1024] = {};
  char verdict[1024] = {};
  // Small files are read into this buffer and scanned from memory; it
  // grows to the largest such file and is kept for the next one.
  unsigned char* buffer = nullptr;
  size_t buffer_size = 0;
};

EngineState g_state;

void FormatInto(char* buffer, size_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

void FormatInto(char* buffer, size_t size, const char* format, ...) {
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
bool g_messages_to_stderr = false;
char g_scan_error[512] = {};

void OnMessage(enum cl_msg severity, const char* fullmsg, const char* msg, void*) {
  if (g_messages_to_stderr && fullmsg != nullptr) {
    fputs(fullmsg, stderr);
  }
  if (severity == CL_MSG_ERROR && msg != nullptr && g_scan_error[0] == '\0') {
    FormatInto(g_scan_error, sizeof g_scan_error, "%s", msg);
    // The message ends in a newline (and often a full stop), which a
    // verdict line must not carry; any other control character becomes a
    // space so that the verdict stays on its one line.
    size_t length = strlen(g_scan_error);
    while (length > 0 && (g_scan_error[length - 1] == '\n' || g_scan_error[length - 1] == '.' ||
                          g_scan_error[length - 1] == ' ' || g_scan_error[length - 1] == '\r')) {
      g_scan_error[--length] = '\0';
    }
    for (size_t i = 0; i < length; ++i) {
      if (static_cast<unsigned char>(g_scan_error[i]) < 0x20) {
        g_scan_error[i] = ' ';
      }
    }
  }
}

bool IsWritableTmpfs(const char* path) {
  struct statfs info;
  if (statfs(path, &info) != 0 || info.f_type != TMPFS_MAGIC) {
    return false;
  }
  return access(path, W_OK | X_OK) == 0;
}

// The temporary folder: the engine's own variable, else /dev/shm when it is a
// writable tmpfs, else what libclamav would use by itself ($TMPDIR or /tmp).
void PickTmpdir(char* out, size_t size) {
  const char* chosen = getenv(kTmpEnv);
  if (chosen == nullptr || chosen[0] == '\0') {
    chosen = IsWritableTmpfs(kShm) ? kShm : getenv("TMPDIR");
  }
  if (chosen == nullptr || chosen[0] == '\0') {
    chosen = P_tmpdir;
  }
  FormatInto(out, size, "%s", chosen);
}

// Finds the folder of this very library, so that a database lying beside it
// is found wherever the user put the pair.
bool LibraryFolder(char* out, size_t size) {
  Dl_info info;
  if (dladdr(reinterpret_cast<void*>(&TAVIKOR_Version), &info) == 0 || info.dli_fname == nullptr) {
    return false;
  }
  // The loader records the path it found the library at. A bare name would
  // have to be resolved against the current folder, which is the folder
  // being scanned, and a database there must not be picked up by accident.
  const char* slash = strrchr(info.dli_fname, '/');
  if (slash == nullptr) {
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

// Picks the signature database: the environment variable first, then the
// folder beside the library, then the system's ClamAV database folder.
// Returns false with a reason in `why` when none exists.
bool PickDatabase(char* out, size_t size, char* why, size_t why_size) {
  const char* from_env = getenv(kDbEnv);
  if (from_env != nullptr && from_env[0] != '\0') {
    // A path the user names is used as it is, even if it is missing, so
    // that a typo is reported instead of silently scanning with another
    // database.
    FormatInto(out, size, "%s", from_env);
    return true;
  }
  char folder[4096];
  struct stat info;
  if (LibraryFolder(folder, sizeof folder)) {
    FormatInto(out, size, "%s/%s", folder, kDbBesideLibrary);
    if (stat(out, &info) == 0) {
      return true;
    }
  }
  const char* system_db = cl_retdbdir();
  if (system_db != nullptr && stat(system_db, &info) == 0 && S_ISDIR(info.st_mode)) {
    FormatInto(out, size, "%s", system_db);
    return true;
  }
  FormatInto(why, why_size, "no database: set %s, or put %s beside the library", kDbEnv,
             kDbBesideLibrary);
  return false;
}

// Records a set-up failure in the version text. The engine stays without a
// compiled database and every verdict becomes an error, so the harness can
// still run to its end and show what went wrong.
void SetUpFailed(const char* what) {
  FormatInto(g_state.version, sizeof g_state.version, "libclamav %s, set-up failed: %s",
             cl_retver(), what);
  if (g_state.engine != nullptr) {
    cl_engine_free(g_state.engine);
    g_state.engine = nullptr;
  }
}

void SetUpOnce() {
  if (g_state.set_up_tried) {
    return;
  }
  g_state.set_up_tried = true;

  const char* verbose = getenv(kVerboseEnv);
  g_messages_to_stderr = verbose != nullptr && verbose[0] != '\0' && strcmp(verbose, "0") != 0;
  cl_set_clcb_msg(OnMessage);

  char reason[1200];
  cl_error_t status = cl_init(CL_INIT_DEFAULT);
  if (status != CL_SUCCESS) {
    FormatInto(reason, sizeof reason, "cl_init: %s", cl_strerror(status));
    SetUpFailed(reason);
    return;
  }
  g_state.engine = cl_engine_new();
  if (g_state.engine == nullptr) {
    SetUpFailed("cl_engine_new returned null");
    return;
  }

  // libclamav makes a fresh directory under its temporary folder for every
  // scan, even of a plain file, and removes it afterwards; there is no
  // option that avoids it (CL_ENGINE_KEEPTMP would only leave every one of
  // those directories behind). On a tmpfs that costs a few system calls
  // and no disk.
  char tmpdir[4096];
  PickTmpdir(tmpdir, sizeof tmpdir);
  // libclamav answers "clean" for every file when it cannot make its
  // folder there, so an unusable folder is a set-up failure.
  struct stat tmp_info;
  if (stat(tmpdir, &tmp_info) != 0 || !S_ISDIR(tmp_info.st_mode) ||
      access(tmpdir, W_OK | X_OK) != 0) {
    FormatInto(reason, sizeof reason, "temporary folder %s is not a writable folder", tmpdir);
    SetUpFailed(reason);
    return;
  }
  status = cl_engine_set_str(g_state.engine, CL_ENGINE_TMPDIR, tmpdir);
  if (status != CL_SUCCESS) {
    FormatInto(reason, sizeof reason, "temporary folder %s: %s", tmpdir, cl_strerror(status));
    SetUpFailed(reason);
    return;
  }

  char database[4200];
  if (!PickDatabase(database, sizeof database, reason, sizeof reason)) {
    SetUpFailed(reason);
    return;
  }
  unsigned int signatures = 0;
  status = cl_load(database, g_state.engine, &signatures, CL_DB_STDOPT);
  if (status != CL_SUCCESS) {
    FormatInto(reason, sizeof reason, "loading %s: %s", database, cl_strerror(status));
    SetUpFailed(reason);
    return;
  }
  status = cl_engine_compile(g_state.engine);
  if (status != CL_SUCCESS) {
    FormatInto(reason, sizeof reason, "compiling %s: %s", database, cl_strerror(status));
    SetUpFailed(reason);
    return;
  }

  // The same scan options as clamscan's defaults: every parser, so that
  // archives and packed programs are unpacked, plus the heuristics that
  // clamscan turns on unless told otherwise.
  g_state.options.parse = ~0u;
  g_state.options.general = CL_SCAN_GENERAL_HEURISTICS;

  FormatInto(g_state.version, sizeof g_state.version, "libclamav %s, %u signature%s", cl_retver(),
             signatures, signatures == 1 ? "" : "s");
}

const char* Verdict(const char* format, ...) __attribute__((format(printf, 1, 2)));

const char* Verdict(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vsnprintf(g_state.verdict, sizeof g_state.verdict, format, args);
  va_end(args);
  return g_state.verdict;
}

const char* KindOf(mode_t mode) {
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
bool ReadWhole(int fd, size_t expected, size_t* length) {
  size_t want = expected + 1;  // One more byte shows whether it grew.
  if (g_state.buffer_size < want) {
    void* grown = realloc(g_state.buffer, want);
    if (grown == nullptr) {
      return false;
    }
    g_state.buffer = static_cast<unsigned char*>(grown);
    g_state.buffer_size = want;
  }
  size_t got = 0;
  while (got < want) {
    ssize_t n = pread(fd, g_state.buffer + got, want - got, static_cast<off_t>(got));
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

const char* ScanOne(const char* name) {
  if (g_state.engine == nullptr) {
    return Verdict("ERROR: engine not set up");
  }
  if (name == nullptr || name[0] == '\0') {
    return Verdict("ERROR: no file name");
  }

  // The type is checked before opening, because opening a FIFO for reading
  // waits for a writer and opening a device can have side effects (a tape
  // rewinds, a modem line rings). stat follows a symbolic link, so a link
  // is judged by what it points to.
  struct stat info;
  if (stat(name, &info) != 0) {
    int error = errno;
    struct stat link;
    if (error == ENOENT && lstat(name, &link) == 0 && S_ISLNK(link.st_mode)) {
      return Verdict("ERROR: broken symbolic link");
    }
    return Verdict("ERROR: %s", strerror(error));
  }
  if (!S_ISREG(info.st_mode)) {
    return Verdict("ERROR: %s not scanned", KindOf(info.st_mode));
  }

  // O_NONBLOCK keeps the open from hanging if the name was swapped for a
  // FIFO since the check above; the type is checked again on the open file.
  int fd = open(name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    return Verdict("ERROR: %s", strerror(errno));
  }
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(fd);
    return Verdict("ERROR: file changed while scanning");
  }

  const char* virus = nullptr;
  unsigned long scanned = 0;
  g_scan_error[0] = '\0';
  cl_error_t status = CL_CLEAN;
  size_t length = 0;
  if (info.st_size > 0 && static_cast<size_t>(info.st_size) <= kMemoryScanLimit &&
      ReadWhole(fd, static_cast<size_t>(info.st_size), &length)) {
    close(fd);
    cl_fmap_t* map = cl_fmap_open_memory(g_state.buffer, length);
    if (map == nullptr) {
      return Verdict("ERROR: %s", cl_strerror(CL_EMAP));
    }
    status =
        cl_scanmap_callback(map, name, &virus, &scanned, g_state.engine, &g_state.options, nullptr);
    cl_fmap_close(map);
  } else {
    status = cl_scandesc(fd, name, &virus, &scanned, g_state.engine, &g_state.options);
    close(fd);
  }

  switch (status) {
    case CL_CLEAN:
      if (g_scan_error[0] != '\0') {
        return Verdict("ERROR: %s", g_scan_error);
      }
      return Verdict("OK");
    case CL_VIRUS:
      // The name points into the engine's database, which outlives the
      // call, but it is copied so the returned text has one owner.
      return Verdict("%s", virus != nullptr ? virus : "detected");
    default:
      return Verdict("ERROR: %s", cl_strerror(status));
  }
}

// The host may run with floating-point exceptions unmasked: the harness
// unmasks invalid operation, division by zero and overflow (x87 control word
// 0x1332 and the matching MXCSR), so that they fault. libclamav and the libraries under it are written
// for the C default of masked exceptions: libxml2 computes NaN and infinity
// on purpose while cl_init runs, and would die of SIGFPE. Each export
// therefore masks every exception on entry and gives the caller back its own
// floating-point environment, flags included, on the way out.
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
  SetUpOnce();
  return g_state.version;
}

extern "C" TAVIKOR_API const char* TAVIKOR_CALL ScanSingleFile(const char* name, int32_t mode) {
  // Mode 1 is the only mode the harness uses; other values are scanned the
  // same way instead of failing, since they carry no meaning here.
  (void)mode;
  FloatingPointGuard guard;
  SetUpOnce();
  return ScanOne(name);
}
