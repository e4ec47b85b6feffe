// Buffered text streams on the standard output handle.
//
// Errors travel in a result code, never as exceptions: a failed write-out
// sets the stream's result to 101, and every later write or line end on the
// stream is skipped until the code is consumed. The scan run's stream uses
// the process-wide `ioResult`, which `checkIo` (see run_error.h) consumes;
// the report's stream has a result of its own, so that a write of the scan
// run that failed just before a fault cannot silence the fault's report. Nothing here allocates,
// locks or calls the C library's stdio, so the report of a fatal stop can use these streams too
// (fault context safe).
#ifndef SCANHARNESS_RUNTIME_TEXT_OUTPUT_H
#define SCANHARNESS_RUNTIME_TEXT_OUTPUT_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "copy_bytes.h"
#include "fatal_stop.h"
#include "printed_name.h"

namespace rt {

// One attempt to hand bytes to an output handle. Returns the number of bytes
// taken (possibly fewer than asked, possibly 0), or a negative number when the
// system reported a failure. Interrupted and momentarily-blocked writes are the
// platform layer's business: it retries them and never reports them here.
using WriteOnceFn = long (*)(std::intptr_t handle, const char* bytes, std::size_t count);

constexpr std::size_t kBufferSize = 256;
constexpr std::uint16_t kWriteFailed = 101;

// Process-wide I/O result: 0 when clear, otherwise the pending error code.
extern std::uint16_t ioResult;

struct TextOutput {
  std::intptr_t handle = -1;
  WriteOnceFn writeOnce = nullptr;
  std::uint16_t* result = &ioResult;  // 0 when clear, else the pending code
  std::size_t position = 0;           // bytes held, 0 to kBufferSize
  bool lineOpen = false;              // part of the current line is out
  // The tag (see fatal_stop.h) of the thread that writes the stream, taken
  // at its first line and kept until it is opened again: each stream is
  // written by one thread, the scan run's lines by the scan run's thread and
  // a report by the owner of the fatal stop, so the tag need not be looked
  // up for every line. 0 until the first line.
  std::uintptr_t writerTag = 0;
  char buffer[kBufferSize];
};

// The scan run's lines and the run-time error reports: two streams over the
// same handle, each with its own buffer.
extern TextOutput stdOutput;
extern TextOutput stdReport;

// Prepares `stream` on `handle`, with an empty buffer, its errors going to
// `result`.
void openOutput(TextOutput& stream, std::intptr_t handle, WriteOnceFn writeOnce,
                std::uint16_t* result = &ioResult);

// Appends `count` bytes. When the buffer is full and bytes are still to come,
// the buffer is written out first. A buffer that becomes exactly full stays
// held until the next byte arrives or the line ends. Skipped while the
// stream's result is set, and stops as soon as a write-out fails.
void writeBytes(TextOutput& stream, const char* bytes, std::size_t count);

// writeBytes for the common case of bytes that fit the buffer, inline for the
// scan run's per-file path; the rest goes to writeBytes.
inline void appendBytes(TextOutput& stream, const char* bytes, std::size_t count) {
  const std::size_t position = stream.position;
  if (*stream.result == 0 && count <= kBufferSize - position) {
    copyBytes(stream.buffer + position, bytes, count);
    stream.position = position + count;
    return;
  }
  writeBytes(stream, bytes, count);
}

// Appends as many of the bytes as the buffer has room for, and writes
// nothing out. Returns how many it took; the caller appends the rest later
// with writeBytes. While the stream's result is set it takes nothing and answers
// `count`, as every other write skips its bytes then.
inline std::size_t holdBytes(TextOutput& stream, const char* bytes, std::size_t count) {
  if (*stream.result != 0) return count;
  const std::size_t position = stream.position;
  const std::size_t room = kBufferSize - position;
  if (count <= room) {
    copyBytes(stream.buffer + position, bytes, count);
    stream.position = position + count;
    return count;
  }
  copyBytes(stream.buffer + position, bytes, room);
  stream.position = kBufferSize;
  return room;
}

// Appends the bytes up to the NUL; a null pointer writes nothing.
inline void writeString(TextOutput& stream, const char* text) {
  if (text == nullptr) return;
  appendBytes(stream, text, std::strlen(text));
}

// Appends the `length` bytes of `text` in their printed form (see
// printed_name.h), in pieces. Out of line: only a text that holds a byte to
// escape comes here.
void writeEscaped(TextOutput& stream, const char* text, std::size_t length);

// The rest of writePrinted for a text whose first `checked` bytes are
// printed as they are and that goes on: a long text, or one that holds a
// byte to escape.
void writePrintedRest(TextOutput& stream, const char* text, std::size_t checked);

// Appends a text of the engine's, up to its NUL, in the printed form of
// names: a verdict or a version built from a sample's bytes can then neither
// end its line early nor forge another. A null pointer writes nothing.
// Inline, as every file's verdict comes through here: a short text (the
// usual verdict) is measured and checked in one pass, the NUL being itself
// a byte that stops the check.
inline void writePrinted(TextOutput& stream, const char* text) {
  if (text == nullptr) return;
  constexpr std::size_t kShort = 16;
  std::size_t n = 0;
  while (n < kShort && !kEscapeTable.escaped[static_cast<unsigned char>(text[n])]) ++n;
  if (n < kShort && text[n] == '\0') {
    appendBytes(stream, text, n);
    return;
  }
  writePrintedRest(stream, text, n);
}

// Appends the decimal digits of `value`, without leading zeros.
void writeDecimal(TextOutput& stream, std::uint64_t value);

// The rest of writeOut when the first call took `first` of the `held`
// bytes (negative: it failed): continues while calls take bytes, and
// returns how many were taken in all.
std::size_t writeOnAfter(TextOutput& stream, std::size_t held, long first);

// Hands the held bytes to the handle, continuing partial writes until all
// are taken, a call takes nothing, or a call fails. Any shortfall sets the
// stream's result to 101. The buffer is empty afterwards in every case: bytes not
// taken are dropped. `lineEnds` says whether the bytes end a line: a line
// written in pieces counts as one write to standard output from its first
// piece to its last (see enterOutput in fatal_stop.h). Waits for the
// process to end instead when another thread owns a fatal stop. Inline, as
// the scan run writes out every line.
inline void writeOut(TextOutput& stream, bool lineEnds = true) {
  const std::size_t held = stream.position;
  if (!stream.lineOpen) {
    if (stream.writerTag == 0) stream.writerTag = currentTag();
    enterOutput(stream.writerTag);
  }
  std::size_t taken = 0;
  if (held != 0) {
    const long first = stream.writeOnce(stream.handle, stream.buffer, held);
    taken = first == static_cast<long>(held) ? held : writeOnAfter(stream, held, first);
  }
  stream.lineOpen = !lineEnds && taken == held;
  if (!stream.lineOpen) leaveOutput();
  if (taken < held) *stream.result = kWriteFailed;
  stream.position = 0;
}

// Appends CR LF and writes the buffer out: every line reaches the handle when
// it ends, whether the handle is a console, a file or a pipe.
inline void endLine(TextOutput& stream) {
  if (*stream.result != 0) return;
  const std::size_t position = stream.position;
  if (position > kBufferSize - 2) {
    writeBytes(stream, "\r\n", 2);
    if (*stream.result != 0) return;
  } else {
    __builtin_memcpy(stream.buffer + position, "\r\n", 2);
    stream.position = position + 2;
  }
  writeOut(stream);
}

}  // namespace rt

#endif
