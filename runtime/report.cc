// Fault context safe: runs in the exit sequence after a processor fault. No
// allocation, no stdio, no locks; the stack is read only through the window's
// reader.
#include "report.h"

namespace rt {

// Fault context.
void writeHexAddress(TextOutput& stream, std::uintptr_t value) {
  static const char kDigits[] = "0123456789ABCDEF";
  char text[2 + 2 * sizeof(std::uintptr_t)];
  std::size_t digits = 0;
  char reversed[2 * sizeof(std::uintptr_t)];
  do {
    reversed[digits++] = kDigits[value & 0xF];
    value >>= 4;
  } while (value != 0);
  while (digits < 8) reversed[digits++] = '0';
  text[0] = '0';
  text[1] = 'x';
  for (std::size_t i = 0; i < digits; ++i) text[2 + i] = reversed[digits - 1 - i];
  writeBytes(stream, text, 2 + digits);
}

// Fault context.
bool readWordDirect(std::uintptr_t address, std::uintptr_t* value) {
  *value = *reinterpret_cast<const volatile std::uintptr_t*>(address);
  return true;
}

namespace {

// Fault context.
bool holdsFrame(const StackWindow& window, std::uintptr_t frame) {
  constexpr std::uintptr_t kWord = sizeof(std::uintptr_t);
  return frame % kWord == 0 && frame >= window.low && frame < window.high &&
         window.high - frame >= 2 * kWord;
}

}  // namespace

// Fault context.
std::size_t walkCallers(std::uintptr_t frame, const StackWindow& window, std::size_t limit,
                        CallerVisitor visit, void* context) {
  std::size_t walked = 0;
  while (walked < limit && holdsFrame(window, frame)) {
    std::uintptr_t callerFrame = 0;
    std::uintptr_t returnLocation = 0;
    if (!window.readWord(frame, &callerFrame) ||
        !window.readWord(frame + sizeof(std::uintptr_t), &returnLocation)) {
      break;
    }
    // The outermost frame of the program has no caller frame of its own;
    // its return location leads out of the program and is not reported.
    if (callerFrame <= frame || !holdsFrame(window, callerFrame)) break;
    ++walked;
    if (returnLocation != 0) visit(context, returnLocation);
    frame = callerFrame;
  }
  return walked;
}

ReportedAddresses reportedAddresses;

namespace {

// Fault context.
void noteAddress(std::uintptr_t address) {
  if (reportedAddresses.count < kFrameLimit + 1) {
    reportedAddresses.at[reportedAddresses.count++] = address;
  }
}

// Fault context.
void writeCallerLine(void* context, std::uintptr_t returnLocation) {
  TextOutput& stream = *static_cast<TextOutput*>(context);
  noteAddress(returnLocation);
  writeBytes(stream, "  ", 2);
  writeHexAddress(stream, returnLocation);
  endLine(stream);
}

}  // namespace

namespace {

struct FrameChain {
  std::uintptr_t frame;
  StackWindow window;
};
FrameChain reportChain;

// Fault context.
std::size_t walkFrameChain(const void* source, std::size_t limit, CallerVisitor visit,
                           void* context) {
  const auto& chain = *static_cast<const FrameChain*>(source);
  return walkCallers(chain.frame, chain.window, limit, visit, context);
}

}  // namespace

// Fault context.
CallerChain frameChain(std::uintptr_t frame, const StackWindow& window) {
  reportChain = {frame, window};
  return {walkFrameChain, &reportChain};
}

// Fault context.
void writeReport(TextOutput& stream, std::uint16_t code, std::uintptr_t location,
                 const CallerChain& callers, std::size_t limit) {
  reportedAddresses.count = 0;
  noteAddress(location);
  writeBytes(stream, "Runtime error ", 14);
  writeDecimal(stream, code);
  writeBytes(stream, " at ", 4);
  writeHexAddress(stream, location);
  endLine(stream);
  writeBytes(stream, "  ", 2);
  writeHexAddress(stream, location);
  endLine(stream);
  callers.walk(callers.source, limit, writeCallerLine, &stream);
  endLine(stream);
}

}  // namespace rt
