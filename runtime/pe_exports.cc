/*
 * Walks from an image's first bytes through its PE headers to the export directory, then answers
 * from the tables found there. Both public functions begin with exportsOf, which checks the
 * headers and copies out the directory's fields, and both take their strings through readString.
 * Nothing is kept between calls, so each lookup walks the headers again. A failed read ends the
 * lookup with false or 0.
 */
#include "pe_exports.h"

#include <cstring>

namespace rt::pe {

namespace {

bool read32(const Memory& memory, std::uint64_t address, std::uint32_t* value) {
  return memory.read(memory.context, address, value, sizeof *value);
}

// The export directory's fields, from the image's headers.
struct Exports {
  std::uint64_t directory = 0;  // address of IMAGE_EXPORT_DIRECTORY
  std::uint32_t size = 0;       // of the directory's data, for forwarders
  std::uint32_t name = 0;       // image-relative
  // Bounds the ordinals, while nameCount bounds the search: an image may export functions without
  // names, so the two can differ.
  std::uint32_t functionCount = 0;
  std::uint32_t nameCount = 0;
  // Image-relative, like the two below: 32-bit addresses indexed by ordinal. The names table
  // (32-bit) and the ordinals table (16-bit) run in parallel, one entry per name.
  std::uint32_t functions = 0;
  std::uint32_t names = 0;
  std::uint32_t ordinals = 0;
};

// On false, `exports` may be partly filled (directory and size are set before the last read), so
// use it only after true.
bool exportsOf(const Memory& memory, std::uint64_t imageBase, Exports* exports) {
  std::uint16_t magic = 0;
  std::uint32_t headerAt = 0;
  if (!memory.read(memory.context, imageBase, &magic, sizeof magic) || magic != 0x5A4D ||
      !read32(memory, imageBase + 0x3C, &headerAt)) {
    return false;
  }
  const std::uint64_t nt = imageBase + headerAt;
  std::uint32_t signature = 0;
  std::uint16_t optionalMagic = 0;
  if (!read32(memory, nt, &signature) || signature != 0x4550 ||
      !memory.read(memory.context, nt + 24, &optionalMagic, sizeof optionalMagic)) {
    return false;
  }
  // The data directories start at 96 (PE32) or 112 (PE32+); the export
  // directory is the first.
  std::uint64_t directories = 0;
  if (optionalMagic == 0x10B) {
    directories = nt + 24 + 96;
  } else if (optionalMagic == 0x20B) {
    directories = nt + 24 + 112;
  } else {
    return false;
  }
  std::uint32_t entry[2];
  // 40 bytes is the whole directory structure, the ten 32-bit fields read below.
  if (!memory.read(memory.context, directories, entry, sizeof entry) || entry[0] == 0 ||
      entry[1] < 40) {
    return false;
  }
  std::uint32_t fields[10];
  exports->directory = imageBase + entry[0];
  exports->size = entry[1];
  if (!memory.read(memory.context, exports->directory, fields, sizeof fields)) return false;
  exports->name = fields[3];
  exports->functionCount = fields[5];
  exports->nameCount = fields[6];
  exports->functions = fields[7];
  exports->names = fields[8];
  exports->ordinals = fields[9];
  return true;
}

// Reads the zero-terminated string at `address` into `text` of `size`.
bool readString(const Memory& memory, std::uint64_t address, char* text, std::size_t size) {
  // Goes byte by byte so that no read passes the terminator, where memory may end. On false `text`
  // may hold an unterminated part.
  for (std::size_t i = 0; i < size; ++i) {
    if (!memory.read(memory.context, address + i, &text[i], 1)) return false;
    if (text[i] == '\0') return true;
  }
  return false;
}

}  // namespace

bool exportedName(const Memory& memory, std::uint64_t imageBase, char* name, std::size_t size) {
  Exports exports;
  return size > 0 && exportsOf(memory, imageBase, &exports) && exports.name != 0 &&
         readString(memory, imageBase + exports.name, name, size);
}

std::uint64_t exportAddress(const Memory& memory, std::uint64_t imageBase, const char* name) {
  Exports exports;
  if (!exportsOf(memory, imageBase, &exports)) return 0;
  const std::size_t length = std::strlen(name);
  char candidate[256];
  if (length + 1 > sizeof candidate) return 0;
  // The names are sorted: a binary search.
  std::uint32_t low = 0;
  // The match, if any, lies in [low, high). With five names, a search for the last tries index 2,
  // then 3 + (5 - 3) / 2 = 4.
  std::uint32_t high = exports.nameCount;
  while (low < high) {
    const std::uint32_t middle = low + (high - low) / 2;
    std::uint32_t nameAt = 0;
    if (!read32(memory, imageBase + exports.names + 4ull * middle, &nameAt) ||
        !readString(memory, imageBase + nameAt, candidate, sizeof candidate)) {
      return 0;
    }
    const int order = std::strcmp(candidate, name);
    if (order < 0) {
      low = middle + 1;
    } else if (order > 0) {
      high = middle;
    } else {
      std::uint16_t ordinal = 0;
      std::uint32_t function = 0;
      // The name's index selects an ordinal, and the ordinal, not the index, selects the
      // function's address.
      if (!memory.read(memory.context, imageBase + exports.ordinals + 2ull * middle, &ordinal,
                       sizeof ordinal) ||
          ordinal >= exports.functionCount ||
          !read32(memory, imageBase + exports.functions + 4ull * ordinal, &function) ||
          function == 0) {
        return 0;
      }
      // An address inside the directory is a forwarder's text.
      const std::uint64_t at = imageBase + function;
      if (at >= exports.directory && at < exports.directory + exports.size) return 0;
      return at;
    }
  }
  return 0;
}

}  // namespace rt::pe
