// Fault context safe: static storage and hand-written formatting only.
#include "module_map.h"

#include <cstring>

#include "printed_name.h"
#include "report.h"

namespace rt {

namespace {

constexpr std::size_t kMaxModules = 32;
ModuleInfo modules[kMaxModules];

// Fault context.
void writePrinted(TextOutput& stream, const char* text, bool backslashSeparates) {
  static char printed[sizeof ModuleInfo::path * 4];
  std::size_t length = std::strlen(text);
  writeBytes(stream, printed, escapeName(text, length, printed, !backslashSeparates));
}

}  // namespace

// Fault context.
void appendHex(char* out, std::size_t room, const unsigned char* bytes, std::size_t count) {
  static const char kHex[] = "0123456789abcdef";
  std::size_t n = std::strlen(out);
  for (std::size_t i = 0; i < count && n + 2 < room; ++i) {
    out[n++] = kHex[bytes[i] >> 4];
    out[n++] = kHex[bytes[i] & 0xF];
  }
  out[n] = '\0';
}

// Fault context.
void writeModuleMap(TextOutput& stream, const std::uintptr_t* addresses, std::size_t count,
                    DescribeModuleFn describe, bool backslashSeparates) {
  std::size_t known = 0;
  for (std::size_t i = 0; i < count && known < kMaxModules; ++i) {
    bool seen = false;
    for (std::size_t m = 0; m < known && !seen; ++m) {
      seen = addresses[i] >= modules[m].start && addresses[i] < modules[m].end;
    }
    if (seen) continue;
    modules[known] = ModuleInfo();
    if (describe(addresses[i], &modules[known]) && modules[known].start < modules[known].end) {
      ++known;
    }
  }
  if (known == 0) return;
  writeBytes(stream, "Modules:", 8);
  endLine(stream);
  for (std::size_t m = 0; m < known; ++m) {
    writeBytes(stream, "  ", 2);
    writeHexAddress(stream, modules[m].start);
    writeBytes(stream, " ", 1);
    writeHexAddress(stream, modules[m].end);
    writeBytes(stream, " ", 1);
    writeString(stream, modules[m].identity);
    writeBytes(stream, " ", 1);
    writePrinted(stream, modules[m].path, backslashSeparates);
    endLine(stream);
  }
}

}  // namespace rt
