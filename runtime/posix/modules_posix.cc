// The modules of the process on Linux, for the module map of a report: the
// memory map in /proc/self/maps and each module's own ELF headers in memory,
// read with reads that cannot fault. Nothing of the dynamic loader's (its
// locks may be held by the thread that faulted).
//
// Fault context: everything here runs after a fault, from the exit sequence.
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <unistd.h>

#include <cstring>

#include "../module_map.h"
#include "../platform.h"
#include "stack_posix.h"

namespace rt {

namespace {

// A line of /proc/self/maps: "start-end perms offset dev inode   path".
struct MapLine {
  std::uintptr_t start = 0;
  std::uintptr_t end = 0;
  std::uintptr_t offset = 0;
  const char* path = nullptr;  // empty for anonymous memory
  std::size_t pathLength = 0;
};

// Fault context.
std::uintptr_t hexField(const char*& p, const char* end) {
  std::uintptr_t value = 0;
  for (; p < end; ++p) {
    char c = *p;
    if (c >= '0' && c <= '9') {
      value = value << 4 | static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      value = value << 4 | static_cast<unsigned>(c - 'a' + 10);
    } else {
      break;
    }
  }
  return value;
}

// Fault context.
void skipField(const char*& p, const char* end) {
  while (p < end && *p == ' ') ++p;
  while (p < end && *p != ' ') ++p;
}

// Fault context.
MapLine parseLine(const char* p, const char* end) {
  MapLine line;
  line.start = hexField(p, end);
  if (p < end && *p == '-') ++p;
  line.end = hexField(p, end);
  skipField(p, end);  // permissions
  while (p < end && *p == ' ') ++p;
  line.offset = hexField(p, end);
  skipField(p, end);  // device
  skipField(p, end);  // inode
  while (p < end && *p == ' ') ++p;
  line.path = p;
  line.pathLength = static_cast<std::size_t>(end - p);
  return line;
}

// Fault context.
bool samePath(const MapLine& a, const char* path, std::size_t length) {
  return a.pathLength == length && std::memcmp(a.path, path, length) == 0;
}

// The run of mappings of one file that holds the address: the file's image
// starts at the mapping with offset 0 and ends with the run.
struct Search {
  std::uintptr_t address;
  bool found = false;
  bool done = false;
  char path[sizeof ModuleInfo::path] = {};
  std::size_t pathLength = 0;
  std::uintptr_t start = 0;  // of the current file's image
  std::uintptr_t end = 0;
};

// Fault context.
void visitLine(Search& search, const MapLine& line) {
  bool file = line.pathLength > 0 && (line.path[0] == '/' || samePath(line, "[vdso]", 6));
  bool continues = file && search.pathLength > 0 && samePath(line, search.path, search.pathLength);
  if (search.found && !continues) {
    search.done = true;
    return;
  }
  if (!file) {
    search.pathLength = 0;
    return;
  }
  if (!continues || line.offset == 0) {
    if (line.pathLength >= sizeof search.path) return;
    std::memcpy(search.path, line.path, line.pathLength);
    search.path[line.pathLength] = '\0';
    search.pathLength = line.pathLength;
    search.start = line.start;
  }
  search.end = line.end;
  if (search.address >= line.start && search.address < line.end) search.found = true;
}

// Fault context.
bool findImage(Search& search) {
  int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  static char buffer[8192];
  std::size_t held = 0;
  while (!search.done) {
    ssize_t n = read(fd, buffer + held, sizeof buffer - held);
    if (n <= 0) break;
    held += static_cast<std::size_t>(n);
    std::size_t start = 0;
    for (std::size_t i = 0; i < held && !search.done; ++i) {
      if (buffer[i] != '\n') continue;
      visitLine(search, parseLine(buffer + start, buffer + i));
      start = i + 1;
    }
    held -= start;
    std::memmove(buffer, buffer + start, held);
    // A line longer than the buffer is no mapping that can be named.
    if (held == sizeof buffer) held = 0;
  }
  close(fd);
  return search.found;
}

// Fault context.
bool readAt(std::uintptr_t address, void* bytes, std::size_t count) {
  return posix::readChecked(address, bytes, count);
}

// Fault context. The GNU build ID of the ELF image at `start`, as hex, into
// `identity`.
void buildIdOf(std::uintptr_t start, char* identity, std::size_t room) {
  std::strcpy(identity, "build-id:");
  ElfW(Ehdr) header;
  if (!readAt(start, &header, sizeof header) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0) {
    std::strcat(identity, "none");
    return;
  }
  // The image's addresses are relative to its first loaded segment.
  std::uintptr_t bias = start;
  bool biasKnown = false;
  for (int pass = 0; pass < 2; ++pass) {
    for (unsigned i = 0; i < header.e_phnum; ++i) {
      ElfW(Phdr) segment;
      if (!readAt(start + header.e_phoff + i * sizeof segment, &segment, sizeof segment)) break;
      if (pass == 0) {
        if (segment.p_type == PT_LOAD && !biasKnown) {
          bias = start - (segment.p_vaddr & ~static_cast<ElfW(Addr)>(segment.p_align - 1));
          biasKnown = true;
        }
        continue;
      }
      if (segment.p_type != PT_NOTE) continue;
      static unsigned char notes[4096];
      std::size_t size = segment.p_memsz < sizeof notes ? segment.p_memsz : sizeof notes;
      if (!readAt(bias + segment.p_vaddr, notes, size)) continue;
      for (std::size_t at = 0; at + sizeof(ElfW(Nhdr)) <= size;) {
        ElfW(Nhdr) note;
        std::memcpy(&note, notes + at, sizeof note);
        std::size_t name = at + sizeof note;
        std::size_t descriptor = name + ((note.n_namesz + 3) & ~3u);
        std::size_t next = descriptor + ((note.n_descsz + 3) & ~3u);
        if (next > size) break;
        if (note.n_type == NT_GNU_BUILD_ID && note.n_namesz == 4 &&
            std::memcmp(notes + name, "GNU", 4) == 0) {
          appendHex(identity, room, notes + descriptor, note.n_descsz);
          return;
        }
        at = next;
      }
    }
  }
  std::strcat(identity, "none");
}

}  // namespace

namespace platform {

// Fault context.
std::intptr_t standardErrorHandle() { return STDERR_FILENO; }

// Fault context.
bool describeModule(std::uintptr_t address, ModuleInfo* module) {
  static Search search;
  search = Search();
  search.address = address;
  if (!findImage(search)) return false;
  module->start = search.start;
  module->end = search.end;
  std::memcpy(module->path, search.path, search.pathLength + 1);
  buildIdOf(search.start, module->identity, sizeof module->identity);
  return true;
}

}  // namespace platform

}  // namespace rt
