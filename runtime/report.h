// The run-time error report: its line forms and the walk of the caller chain.
//
// Portable: the stack is reached only through a StackWindow and a word
// reader, so the same code serves every platform and the unit tests' fake
// stacks. Fault context safe.
#ifndef SCANHARNESS_RUNTIME_REPORT_H
#define SCANHARNESS_RUNTIME_REPORT_H

#include <cstddef>
#include <cstdint>

#include "text_output.h"

namespace rt {

// Reads the machine word at `address` into `value`. Returns false when the
// word cannot be read; it must never fault.
using ReadWordFn = bool (*)(std::uintptr_t address, std::uintptr_t* value);

// A ReadWordFn for memory known to be readable: a plain load.
bool readWordDirect(std::uintptr_t address, std::uintptr_t* value);

// The stack that a caller chain may be read from: [low, high).
struct StackWindow {
  std::uintptr_t low = 0;
  std::uintptr_t high = 0;
  ReadWordFn readWord = nullptr;
};

// Caller lines on a character device (a console) and elsewhere.
constexpr std::size_t kCharDeviceFrameLimit = 9;
constexpr std::size_t kFrameLimit = 257;

// Writes "0x" and `value` in upper-case hexadecimal, zero-padded to at least
// eight digits (wider values keep all their digits).
void writeHexAddress(TextOutput& stream, std::uintptr_t value);

// Receives each return location of a caller chain, innermost first.
using CallerVisitor = void (*)(void* context, std::uintptr_t returnLocation);

// Walks the saved-frame-pointer chain from `frame`. A frame holds the caller's
// frame in its first word and the return location into the caller in its
// second. The walk ends at a frame whose caller frame is null, not above it,
// outside the window, or misaligned, and after `limit` frames. Calls `visit`
// for each walked frame whose return location is not null, and returns the
// number of frames walked.
// Fault context.
std::size_t walkCallers(std::uintptr_t frame, const StackWindow& window, std::size_t limit,
                        CallerVisitor visit, void* context);

// A caller chain as some walk delivers it: the saved-frame-pointer walk
// above, or a platform's own unwinder.
struct CallerChain {
  std::size_t (*walk)(const void* source, std::size_t limit, CallerVisitor visit, void* context);
  const void* source;
};

// The saved-frame-pointer chain from `frame` in `window`, as a CallerChain.
// Every platform whose chains follow saved frame pointers gives only the
// window and its reader. The chain is kept in static storage until the next
// call: a report is written by one thread, once the fatal stop is its own.
CallerChain frameChain(std::uintptr_t frame, const StackWindow& window);

// The addresses that the last report named: its location, then each caller
// line's return location. Filled by writeReport, for the module map.
struct ReportedAddresses {
  std::uintptr_t at[kFrameLimit + 1];
  std::size_t count;
};
extern ReportedAddresses reportedAddresses;

// Writes the whole report to `stream`, every line written out at its end:
//   "Runtime error <code> at 0x<location>"
//   "  0x<location>"
//   "  0x<return location>" for each caller, up to `limit`
//   ""
void writeReport(TextOutput& stream, std::uint16_t code, std::uintptr_t location,
                 const CallerChain& callers, std::size_t limit);

}  // namespace rt

#endif
