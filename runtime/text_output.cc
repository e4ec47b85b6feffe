// Fault context safe: everything in this file may run after a processor fault
// (the report of a fatal stop is written through these streams). Only the
// stream's own write function, static storage and hand-written formatting.
#include "text_output.h"

#include <cstring>

namespace rt {

std::uint16_t ioResult = 0;
TextOutput stdOutput;
TextOutput stdReport;

// Fault context.
void openOutput(TextOutput& stream, std::intptr_t handle, WriteOnceFn writeOnce,
                std::uint16_t* result) {
  stream.handle = handle;
  stream.writeOnce = writeOnce;
  stream.result = result;
  stream.position = 0;
  stream.lineOpen = false;
  stream.writerTag = 0;
}

// Fault context.
std::size_t writeOnAfter(TextOutput& stream, std::size_t held, long first) {
  std::size_t taken = 0;
  for (long n = first; n > 0;) {
    taken += static_cast<std::size_t>(n);
    if (taken >= held) break;
    n = stream.writeOnce(stream.handle, stream.buffer + taken, held - taken);
  }
  return taken;
}

// Fault context.
void writeBytes(TextOutput& stream, const char* bytes, std::size_t count) {
  if (*stream.result != 0) return;
  while (count > 0) {
    if (stream.position == kBufferSize) {
      writeOut(stream, false);
      if (*stream.result != 0) return;
    }
    std::size_t room = kBufferSize - stream.position;
    std::size_t chunk = count < room ? count : room;
    std::memcpy(stream.buffer + stream.position, bytes, chunk);
    stream.position += chunk;
    bytes += chunk;
    count -= chunk;
  }
}

// Fault context.
void writeEscaped(TextOutput& stream, const char* text, std::size_t length) {
  constexpr std::size_t kPiece = 64;
  char printed[kPiece * 4];
  while (length > 0) {
    const std::size_t piece = length < kPiece ? length : kPiece;
    writeBytes(stream, printed, escapeName(text, piece, printed));
    text += piece;
    length -= piece;
  }
}

// Fault context.
void writePrintedRest(TextOutput& stream, const char* text, std::size_t checked) {
  const std::size_t length = checked + std::strlen(text + checked);
  if (needsEscaping(text + checked, length - checked)) {
    writeBytes(stream, text, checked);
    writeEscaped(stream, text + checked, length - checked);
  } else {
    writeBytes(stream, text, length);
  }
}

// Fault context.
void writeDecimal(TextOutput& stream, std::uint64_t value) {
  char digits[20];
  std::size_t n = 0;
  do {
    digits[sizeof digits - 1 - n] = static_cast<char>('0' + value % 10);
    value /= 10;
    ++n;
  } while (value != 0);
  writeBytes(stream, digits + sizeof digits - n, n);
}

}  // namespace rt
