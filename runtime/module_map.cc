// Fault context safe: static storage and hand-written formatting only.
#include "module_map.h"

#include <cstring>

#include "printed_name.h"
#include "report.h"

namespace rt {

namespace {

constexpr std::size_t kMaxModules = 32;
ModuleInfo modules[kMaxModules];

// Fault context. The path printed as names are, the backslash escaped on
// every platform, so that a reader has one rule to undo.
void writePrintedPath(TextOutput& stream, const char* text) {
  static char printed[sizeof ModuleInfo::path * 4];
  std::size_t length = std::strlen(text);
  writeBytes(stream, printed, escapeName(text, length, printed));
}

// Fault context. Upper-case hex digits of `value`: `digits` of them, or as
// many as it needs when `digits` is 0.
void appendHexNumber(char* out, std::size_t room, std::uint32_t value, int digits) {
  static const char kHex[] = "0123456789ABCDEF";
  if (digits == 0) {
    digits = 1;
    while (digits < 8 && (value >> (digits * 4)) != 0) ++digits;
  }
  std::size_t n = std::strlen(out);
  for (int shift = (digits - 1) * 4; shift >= 0 && n + 1 < room; shift -= 4) {
    out[n++] = kHex[(value >> shift) & 0xF];
  }
  out[n] = '\0';
}

// Fault context.
void appendText(char* out, std::size_t room, const char* text) {
  std::size_t n = std::strlen(out);
  while (*text != '\0' && n + 1 < room) out[n++] = *text++;
  out[n] = '\0';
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
void writePeIdentity(char* out, std::size_t room, std::uint32_t stamp, std::uint32_t imageSize,
                     const unsigned char* codeView) {
  out[0] = '\0';
  appendText(out, room, "pe:");
  appendHexNumber(out, room, stamp, 8);
  appendText(out, room, "-");
  appendHexNumber(out, room, imageSize, 8);
  if (codeView == nullptr) return;
  appendText(out, room, ",rsds:");
  appendHex(out, room, codeView + 4, 16);
  appendText(out, room, "-");
  const std::uint32_t age = codeView[20] | static_cast<std::uint32_t>(codeView[21]) << 8 |
                            static_cast<std::uint32_t>(codeView[22]) << 16 |
                            static_cast<std::uint32_t>(codeView[23]) << 24;
  appendHexNumber(out, room, age, 0);
}

// Fault context.
std::size_t utf8FromUtf16(const std::uint16_t* units, std::size_t count, char* out,
                          std::size_t room) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < count; ++i) {
    std::uint32_t c = units[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < count && units[i + 1] >= 0xDC00 &&
        units[i + 1] < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (units[i + 1] - 0xDC00u);
      ++i;
    }
    const std::size_t length = c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
    if (n + length >= room) break;
    if (length == 1) {
      out[n++] = static_cast<char>(c);
      continue;
    }
    static const unsigned char kLead[] = {0, 0, 0xC0, 0xE0, 0xF0};
    out[n] = static_cast<char>(kLead[length] | c >> (6 * (length - 1)));
    for (std::size_t k = 1; k < length; ++k) {
      out[n + k] = static_cast<char>(0x80 | ((c >> (6 * (length - 1 - k))) & 0x3F));
    }
    n += length;
  }
  if (room > 0) out[n] = '\0';
  return n;
}

// Fault context.
void writeModuleMap(TextOutput& stream, const std::uintptr_t* addresses, std::size_t count,
                    DescribeModuleFn describe) {
  std::size_t known = 0;
  for (std::size_t i = 0; i < count && known < kMaxModules; ++i) {
    // A module is described once, by the first address that names it; the
    // addresses after it in the same image are its too.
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
    writePrintedPath(stream, modules[m].path);
    endLine(stream);
  }
}

}  // namespace rt
