// The directory search on POSIX, served by opendir/readdir in the order the
// system enumerates entries. Attribute bits come from the entry type that
// the listing itself reports; a stat-family call is made only for bits the
// type cannot tell (symbolic links, unknown types, the read-only bit), and
// only when those bits are needed.
//
// Error numbers are the Windows ones for the same conditions:
//   ENOENT, ENOTDIR -> 3 (path not found; also the end of a removed directory)
//   EACCES, EPERM   -> 5 (access denied)
//   EMFILE, ENFILE  -> 4 (too many open files) ENOMEM -> 8 (not enough memory)
//   ENAMETOOLONG    -> 206 (name too long)     ELOOP -> 1921 (cannot resolve name)
//   EINVAL          -> 87 (invalid parameter)  EIO -> 1117 (I/O device error)
//   EBADF           -> 6 (invalid handle: the listing's descriptor was closed)
//   anything else   -> 31 (device not functioning)
// A pattern that matches nothing is 2 (file not found); the end of the
// listing is 18 (no more files).
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "../find.h"
#include "../wildcard.h"

namespace rt {

namespace {

constexpr std::uint32_t kTypeBits = kDirectory | kArchive | kSystem;

struct PosixSearch {
  DIR* dir;
  bool everyName;
  char wildcard[256];
};

std::uint32_t windowsError(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
      return 3;
    case EACCES:
    case EPERM:
      return 5;
    case EMFILE:
    case ENFILE:
      return 4;
    case ENOMEM:
      return 8;
    case ENAMETOOLONG:
      return 206;
    case ELOOP:
      return 1921;
    case EINVAL:
      return 87;
    case EIO:
      return 1117;
    case EBADF:
      return 6;
    default:
      return 31;
  }
}

// The directory's descriptor, moved high up: an engine that closes every
// descriptor and opens files of its own gets the low numbers, so that the
// listing's reads fail (EBADF) rather than go on in a file or a directory of
// the engine's that took its number. Just under the harness's own copy of
// standard output (999), or under a lower descriptor limit.
int openHigh(const char* directory) {
  int fd = open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fd;
  int floor = 998;
  rlimit limit = {};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur <= 999 && limit.rlim_cur > 6) {
    floor = static_cast<int>(limit.rlim_cur) - 2;
  }
  int high = fcntl(fd, F_DUPFD_CLOEXEC, floor);
  if (high < 0) return fd;
  close(fd);
  return high;
}

void describe(const dirent* entry, FoundEntry* found) {
  std::uint32_t attributes = entry->d_name[0] == '.' ? kHidden : 0;
  std::uint32_t unresolved = kReadOnly;
  switch (entry->d_type) {
    case DT_DIR:
      attributes |= kDirectory;
      break;
    case DT_REG:
      attributes |= kArchive;
      break;
    case DT_LNK:
    case DT_UNKNOWN:
      unresolved |= kTypeBits;
      break;
    default:  // FIFO, socket, device
      attributes |= kSystem;
      break;
  }
  found->attributes = attributes;
  found->unresolved = unresolved;
  found->name = entry->d_name;
}

// Answers a read that delivered no entry: the end of the listing, or the
// failure that errno holds. The C library reports the end of a directory
// that has been removed (before or during the listing, which the system
// answers with ENOENT) as the end of the listing, so an end is checked
// against the directory's link count: a removed directory has none left,
// and its listing ends with "path not found" like any other that cannot go
// on. The check runs once per listing, at its end.
[[gnu::noinline]] bool noEntry(PosixSearch* search, std::uint32_t* error) {
  if (errno != 0) {
    *error = windowsError(errno);
    return false;
  }
  struct stat status;
  const bool removed = fstat(dirfd(search->dir), &status) == 0 && status.st_nlink == 0;
  *error = removed ? windowsError(ENOENT) : kNoMoreFiles;
  return false;
}

// Reads on to the next entry whose name matches the search's wildcard.
bool readMatching(PosixSearch* search, FoundEntry* found, std::uint32_t* error) {
  for (;;) {
    errno = 0;
    const dirent* entry = readdir(search->dir);
    if (entry == nullptr) return noEntry(search, error);
    if (search->everyName || matchesWildcard(search->wildcard, entry->d_name)) {
      describe(entry, found);
      return true;
    }
  }
}

bool findFirst(const char* pattern, void** handle, FoundEntry* found, std::uint32_t* error) {
  const char* slash = std::strrchr(pattern, '/');
  const char* wildcard = slash != nullptr ? slash + 1 : pattern;
  if (*wildcard == '\0') {
    *error = kFileNotFound;
    return false;
  }
  char directory[256];
  if (slash == nullptr) {
    std::strcpy(directory, ".");
  } else if (slash == pattern) {
    std::strcpy(directory, "/");
  } else {
    std::size_t length = static_cast<std::size_t>(slash - pattern);
    std::memcpy(directory, pattern, length);
    directory[length] = '\0';
  }

  // calloc rather than new: the harness links no C++ run-time library.
  auto* search = static_cast<PosixSearch*>(std::calloc(1, sizeof(PosixSearch)));
  if (search == nullptr) {
    *error = windowsError(ENOMEM);
    return false;
  }
  int fd = openHigh(directory);
  search->dir = fd >= 0 ? fdopendir(fd) : nullptr;
  if (search->dir == nullptr) {
    *error = windowsError(errno);
    if (fd >= 0) close(fd);
    std::free(search);
    return false;
  }
  std::strcpy(search->wildcard, wildcard);
  search->everyName = matchesEveryName(wildcard);
  if (!readMatching(search, found, error)) {
    if (*error == kNoMoreFiles) *error = kFileNotFound;
    closedir(search->dir);
    std::free(search);
    return false;
  }
  *handle = search;
  return true;
}

bool findNext(void* handle, FoundEntry* found, std::uint32_t* error) {
  // A search for every name (the scan run's) reads exactly one entry,
  // without the wildcard's loop around the read, which would keep more
  // across it: this runs for every entry of a listing.
  auto* search = static_cast<PosixSearch*>(handle);
  if (!search->everyName) return readMatching(search, found, error);
  errno = 0;
  const dirent* entry = readdir(search->dir);
  if (entry == nullptr) return noEntry(search, error);
  describe(entry, found);
  return true;
}

void resolve(void* handle, FoundEntry* found, std::uint32_t /*bits*/) {
  // One stat settles every bit, so all of them are resolved at once. A link
  // is judged by what it points to; a dangling one is a system entry like
  // any other special file.
  auto* search = static_cast<PosixSearch*>(handle);
  struct stat status;
  std::uint32_t attributes = found->attributes & ~(kTypeBits | kReadOnly);
  if (fstatat(dirfd(search->dir), found->name, &status, 0) == 0) {
    if (S_ISDIR(status.st_mode)) {
      attributes |= kDirectory;
    } else if (S_ISREG(status.st_mode)) {
      attributes |= kArchive;
    } else {
      attributes |= kSystem;
    }
    if ((status.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) attributes |= kReadOnly;
  } else if (found->unresolved & kTypeBits) {
    attributes |= kSystem;
  } else {
    attributes |= found->attributes & kTypeBits;
  }
  found->attributes = attributes;
  found->unresolved = 0;
}

void findClose(void* handle) {
  auto* search = static_cast<PosixSearch*>(handle);
  closedir(search->dir);
  std::free(search);
}

const FindOps kPosixFind = {findFirst, findNext, resolve, findClose};

}  // namespace

const FindOps& platformFind() { return kPosixFind; }

}  // namespace rt
