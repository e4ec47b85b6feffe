// scanharness-corpus-walk: the corpus runner's walk of a corpus, as a
// program of its own. The runner starts it beside the engine's start-up and
// reads what it finds while the scan goes on; listing a folder of hundreds of
// thousands of files takes it a fraction of what it takes the runner's own
// language, and none of the runner's time.
//
//   scanharness-corpus-walk CORPUS_FD OUT_FD BATCH EXCLUDED TEXT...
//
// CORPUS_FD is the corpus's folder, open; OUT_FD takes the messages. BATCH
// is the most files of a unit of work (0: a folder is one unit). EXCLUDED
// names the folders left out of the walk (the output folder) as
// "device:inode" pairs, comma-separated. The six TEXTs are the reasons for an
// entry without a scan, in the runner's words: a folder not listable, a
// folder not searchable, an entry gone before its turn, a special file, a
// link to a folder, and the start of "not readable" (an error text follows).
//
// The walk is depth first, each folder listed from an open descriptor and
// each entry reached relative to its folder's, so that no path is spelled out
// (any depth works); only the deepest folders on the way down keep their
// descriptors, the others are opened again by name from the corpus. A
// folder's files, in its listing order (the harness's), make its units of
// work; a unit that is all of its folder's entries can be scanned in place.
//
// Each message is its kind (one byte), the length of what follows (four
// bytes, this machine's order), and that:
//   U  a unit: its batch (four bytes), whether it is all of its folder (one
//      byte), the folder's path, then each name, all separated by NULs
//   S  an entry without a scan: its path, a NUL, the reason
//   E  the end: the entries walked (eight bytes), the corpus digest in hex
// Ended by a signal, or once the runner is gone (its pipe), it stops.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "digest.h"

namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// Folders of the walk that keep their descriptor open (the deepest ones).
constexpr std::size_t kHeldFolders = 32;

struct Texts {
  std::string notListable, notSearchable, vanished, special, folderLink, notReadable;
};

struct Excluded {
  dev_t device;
  ino_t inode;
};

// A folder on the way down: its path in the corpus ("" for the corpus), its
// descriptor (-1 once closed to keep under the process's limit), the
// subfolders still to walk, and the digest's parts of what was walked in it.
struct Frame {
  std::string path;
  int fd = -1;
  std::vector<std::string> pending;
  std::vector<std::string> leaves;
  std::vector<corpus::FolderPart> folders;
};

class Walk {
 public:
  Walk(int root, int out, std::size_t batch, std::vector<Excluded> excluded, Texts texts)
      : root_(root),
        out_(out),
        batch_(batch),
        excluded_(std::move(excluded)),
        texts_(std::move(texts)) {}

  bool run();

 private:
  void visit(Frame& frame, Frame* parent);
  void skip(Frame& frame, const std::string& name, const std::string& path,
            const std::string& reason);
  std::string why(int error, const std::string& otherwise) const;
  int openFolder(const std::string& path) const;
  bool excluded(const struct stat& status) const;
  void message(char kind, std::string_view body);
  bool flush();

  int root_;
  int out_;
  std::size_t batch_;
  std::vector<Excluded> excluded_;
  Texts texts_;
  std::uint64_t walked_ = 0;
  std::string buffer_;
  bool failed_ = false;
};

std::string prefixOf(const std::string& path) { return path.empty() ? path : path + "/"; }

std::string Walk::why(int error, const std::string& otherwise) const {
  if (error == ENOENT || error == ENOTDIR) return texts_.vanished;
  return otherwise + ": " + std::strerror(error);
}

bool Walk::excluded(const struct stat& status) const {
  for (const Excluded& folder : excluded_) {
    if (folder.device == status.st_dev && folder.inode == status.st_ino) return true;
  }
  return false;
}

// The corpus's folder at `path`, opened name by name from the corpus,
// following no link; -1 with errno set when it cannot be.
int Walk::openFolder(const std::string& path) const {
  int fd = fcntl(root_, F_DUPFD_CLOEXEC, 0);
  std::size_t start = 0;
  while (fd >= 0 && start < path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string part = path.substr(start, end - start);
    const int child = openat(fd, part.c_str(), kFolderFlags);
    const int error = errno;
    close(fd);
    errno = error;
    fd = child;
    start = end + 1;
  }
  return fd;
}

void Walk::message(char kind, std::string_view body) {
  const auto size = static_cast<std::uint32_t>(body.size());
  buffer_ += kind;
  buffer_.append(reinterpret_cast<const char*>(&size), sizeof size);
  buffer_ += body;
}

bool Walk::flush() {
  std::size_t at = 0;
  while (at < buffer_.size()) {
    const ssize_t n = write(out_, buffer_.data() + at, buffer_.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      failed_ = true;
      return false;
    }
    at += static_cast<std::size_t>(n);
  }
  buffer_.clear();
  return true;
}

void Walk::skip(Frame& frame, const std::string& name, const std::string& path,
                const std::string& reason) {
  frame.leaves.push_back(name);
  ++walked_;
  std::string body = path;
  body += '\0';
  body += reason;
  message('S', body);
}

void Walk::visit(Frame& frame, Frame* parent) {
  const std::string prefix = prefixOf(frame.path);
  // Listed from a duplicate of the folder's own descriptor: the folder that
  // is open, whatever its path has become.
  struct Entry {
    std::string name;
    unsigned char type;
  };
  std::vector<Entry> entries;
  int error = 0;
  const int listing = fcntl(frame.fd, F_DUPFD_CLOEXEC, 0);
  DIR* folder = listing >= 0 ? fdopendir(listing) : nullptr;
  if (folder == nullptr) {
    error = errno;
    if (listing >= 0) close(listing);
  } else {
    rewinddir(folder);
    for (;;) {
      errno = 0;
      const dirent* entry = readdir(folder);
      if (entry == nullptr) {
        error = errno;
        break;
      }
      if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
      entries.push_back({entry->d_name, entry->d_type});
    }
    closedir(folder);
  }
  if (error != 0) {
    const std::size_t slash = frame.path.rfind('/');
    const std::string name = frame.path.empty()           ? "."
                             : slash == std::string::npos ? frame.path
                                                          : frame.path.substr(slash + 1);
    skip(parent != nullptr ? *parent : frame, name, frame.path.empty() ? "." : frame.path,
         why(error, texts_.notListable));
    return;
  }
  if (faccessat(frame.fd, ".", X_OK, 0) != 0) {
    for (const Entry& entry : entries) {
      skip(frame, entry.name, prefix + entry.name, texts_.notSearchable);
    }
    return;
  }
  std::vector<std::string> names;
  bool whole = true;
  for (Entry& entry : entries) {
    unsigned char type = entry.type;
    struct stat status;
    if (type == DT_UNKNOWN) {
      if (fstatat(frame.fd, entry.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        skip(frame, entry.name, prefix + entry.name, why(errno, texts_.notReadable));
        whole = false;
        continue;
      }
      type = S_ISREG(status.st_mode)   ? DT_REG
             : S_ISDIR(status.st_mode) ? DT_DIR
             : S_ISLNK(status.st_mode) ? DT_LNK
                                       : DT_FIFO;
    }
    if (type == DT_REG) {
      names.push_back(std::move(entry.name));
      continue;
    }
    if (type == DT_DIR) {
      if (fstatat(frame.fd, entry.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        skip(frame, entry.name, prefix + entry.name, why(errno, texts_.notReadable));
        whole = false;
      } else if (!excluded(status)) {
        frame.pending.push_back(std::move(entry.name));
      }
      continue;
    }
    bool regular = false;
    if (type == DT_LNK) {
      if (fstatat(frame.fd, entry.name.c_str(), &status, 0) != 0) {
        regular = true;  // a broken link: the harness scans it
      } else if (S_ISDIR(status.st_mode)) {
        skip(frame, entry.name, prefix + entry.name, texts_.folderLink);
        continue;
      } else {
        regular = S_ISREG(status.st_mode);
      }
    }
    if (!regular) {
      // A pipe or a device would hold the engine: never handed over.
      skip(frame, entry.name, prefix + entry.name, texts_.special);
      whole = false;
      continue;
    }
    names.push_back(std::move(entry.name));
  }
  walked_ += names.size();
  const std::size_t size = batch_ == 0 || names.size() <= batch_ ? names.size() : batch_;
  const std::size_t pieces = size == 0 ? 0 : (names.size() + size - 1) / size;
  for (std::size_t index = 0; index < pieces; ++index) {
    std::string body(4 + 1, '\0');
    const auto batch = static_cast<std::uint32_t>(index);
    std::memcpy(body.data(), &batch, sizeof batch);
    body[4] = static_cast<char>(whole && pieces == 1);
    body += frame.path;
    for (std::size_t i = index * size; i < names.size() && i < (index + 1) * size; ++i) {
      body += '\0';
      body += names[i];
    }
    message('U', body);
  }
  for (std::string& name : names) frame.leaves.push_back(std::move(name));
  std::reverse(frame.pending.begin(), frame.pending.end());
}

bool Walk::run() {
  std::vector<Frame> stack(1);
  stack[0].fd = fcntl(root_, F_DUPFD_CLOEXEC, 0);
  if (stack[0].fd < 0) return false;
  visit(stack[0], nullptr);
  corpus::Pieces top;
  while (!stack.empty()) {
    if (!flush()) return false;
    Frame& frame = stack.back();
    if (frame.pending.empty()) {
      if (frame.fd >= 0) close(frame.fd);
      corpus::Pieces pieces =
          corpus::folderPieces(prefixOf(frame.path), frame.leaves, frame.folders);
      const std::string path = std::move(frame.path);
      stack.pop_back();
      if (stack.empty()) {
        top = std::move(pieces);
      } else {
        const std::size_t slash = path.rfind('/');
        stack.back().folders.emplace_back(
            (slash == std::string::npos ? path : path.substr(slash + 1)) + "/", std::move(pieces));
      }
      continue;
    }
    std::string name = std::move(frame.pending.back());
    frame.pending.pop_back();
    std::string path = prefixOf(frame.path) + name;
    if (frame.fd < 0) frame.fd = openFolder(frame.path);
    const int child = frame.fd < 0 ? -1 : openat(frame.fd, name.c_str(), kFolderFlags);
    if (child < 0) {
      skip(frame, name, path, why(errno, texts_.notListable));
      continue;
    }
    Frame next;
    next.path = std::move(path);
    next.fd = child;
    stack.push_back(std::move(next));
    visit(stack.back(), &stack[stack.size() - 2]);
    if (stack.size() > kHeldFolders) {
      Frame& deep = stack[stack.size() - kHeldFolders - 1];
      if (deep.fd >= 0) {
        close(deep.fd);
        deep.fd = -1;
      }
    }
  }
  corpus::Sha256 digest;
  for (const std::string& piece : top) digest.update(piece);
  std::string end(sizeof walked_, '\0');
  std::memcpy(end.data(), &walked_, sizeof walked_);
  end += digest.hexDigest();
  message('E', end);
  return flush();
}

bool parseExcluded(const char* text, std::vector<Excluded>* out) {
  std::string_view rest(text);
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    const std::string pair(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    char* end = nullptr;
    errno = 0;
    const unsigned long long device = std::strtoull(pair.c_str(), &end, 10);
    if (errno != 0 || *end != ':') return false;
    const unsigned long long inode = std::strtoull(end + 1, &end, 10);
    if (errno != 0 || *end != '\0') return false;
    out->push_back({static_cast<dev_t>(device), static_cast<ino_t>(inode)});
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 11) {
    const char usage[] = "usage: scanharness-corpus-walk CORPUS_FD OUT_FD BATCH EXCLUDED TEXT x6\n";
    ssize_t ignored = write(2, usage, sizeof usage - 1);
    (void)ignored;
    return 2;
  }
  std::vector<Excluded> excluded;
  char* end = nullptr;
  const long root = std::strtol(argv[1], &end, 10);
  const long out = std::strtol(argv[2], &end, 10);
  const unsigned long long batch = std::strtoull(argv[3], &end, 10);
  if (root < 0 || out < 0 || !parseExcluded(argv[4], &excluded)) return 2;
  Walk walk(static_cast<int>(root), static_cast<int>(out), static_cast<std::size_t>(batch),
            std::move(excluded), Texts{argv[5], argv[6], argv[7], argv[8], argv[9], argv[10]});
  return walk.run() ? 0 : 1;
}
