// The modules of the process on Linux, for the module map of a report: the
// memory map in /proc/self/maps and each module's own ELF headers in memory,
// read with reads that cannot fault. Nothing of the dynamic loader's (its
// locks may be held by the thread that faulted).
//
// Fault context: everything here runs after a fault, from the exit sequence.
#include <elf.h>
#include <link.h>
#include <unistd.h>

#include <cstring>

#include "../module_map.h"
#include "../platform.h"
#include "stack_posix.h"

namespace rt {

namespace {

// Fault context.
bool samePath(const posix::MapLine& a, const char* path, std::size_t length) {
  return a.pathLength == length && std::memcmp(a.path, path, length) == 0;
}

// The run of mappings of one file that holds the address: the file's image
// starts at the mapping with offset 0 and ends with the run.
struct Search {
  std::uintptr_t address;
  bool found = false;
  char path[sizeof ModuleInfo::path] = {};
  std::size_t pathLength = 0;
  std::uintptr_t start = 0;  // of the current file's image
  std::uintptr_t end = 0;
};

// Fault context.
bool visitLine(void* raw, const posix::MapLine& line) {
  Search& search = *static_cast<Search*>(raw);
  bool file = line.pathLength > 0 && (line.path[0] == '/' || samePath(line, "[vdso]", 6));
  bool continues = file && search.pathLength > 0 && samePath(line, search.path, search.pathLength);
  if (search.found && !continues) return false;
  if (!file) {
    search.pathLength = 0;
    return true;
  }
  if (!continues || line.offset == 0) {
    if (line.pathLength >= sizeof search.path) return true;
    std::memcpy(search.path, line.path, line.pathLength);
    search.path[line.pathLength] = '\0';
    search.pathLength = line.pathLength;
    search.start = line.start;
  }
  search.end = line.end;
  if (search.address >= line.start && search.address < line.end) search.found = true;
  return true;
}

// Fault context. A path as the memory map shows it, back to its bytes into
// `out` (room for `length` + 1): the kernel writes a newline of a name as
// "\012" (and a backslash as itself, so a name holding "\012" itself reads
// as a newline: the identity check of a reader then finds no file, and says
// so).
void unmangle(const char* path, std::size_t length, char* out) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < length; ++i) {
    if (path[i] == '\\' && i + 3 < length && std::memcmp(path + i + 1, "012", 3) == 0) {
      out[n++] = '\n';
      i += 3;
    } else {
      out[n++] = path[i];
    }
  }
  out[n] = '\0';
}

// Fault context. The GNU build ID of the ELF image at `start`, as hex, into
// `identity`.
void buildIdOf(std::uintptr_t start, char* identity, std::size_t room) {
  std::strcpy(identity, "build-id:");
  ElfW(Ehdr) header;
  if (!posix::readChecked(start, &header, sizeof header) ||
      std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0) {
    std::strcat(identity, "none");
    return;
  }
  // The image's addresses are relative to its first loaded segment.
  std::uintptr_t bias = start;
  bool biasKnown = false;
  for (int pass = 0; pass < 2; ++pass) {
    for (unsigned i = 0; i < header.e_phnum; ++i) {
      ElfW(Phdr) segment;
      if (!posix::readChecked(start + header.e_phoff + i * sizeof segment, &segment,
                              sizeof segment))
        break;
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
      if (!posix::readChecked(bias + segment.p_vaddr, notes, size)) continue;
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
  if (!posix::forEachMapping(visitLine, &search) || !search.found) return false;
  module->start = search.start;
  module->end = search.end;
  unmangle(search.path, search.pathLength, module->path);
  buildIdOf(search.start, module->identity, sizeof module->identity);
  return true;
}

}  // namespace platform

}  // namespace rt
