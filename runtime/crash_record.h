// The crash record: what the watcher writes on standard error when a fault
// ends the run, and when the process ends by a signal or exception that the
// fault table passes on. The report on standard output stays as it is; the
// record says what the report cannot: which file was being scanned, what
// exactly arrived, the registers, and the stack of every thread, unwound
// with the modules' unwind tables where they could be read, followed by the
// module map of every address it names.
//
// Its lines, each ended by CR LF, on standard error only:
//   "Crash:"
//   "  end: run-time error <code>"      the report on standard output ends it
//   "  end: <how>"                      or the process ends otherwise, for
//                                       instance "signal 6 (SIGABRT)"
//   "  call: <export>"                  the engine call under way:
//                                       "ScanSingleFile", "TAVIKOR_Version",
//                                       or "none" (start-up, the end)
//   "  file: <name>"                    with ScanSingleFile: the name being
//                                       scanned, printed as the scan prints it
//   "  cause: <text>"                   what arrived, in the platform's terms
//   "  registers: <name> 0x<value> ..." the thread's registers at that moment
//   "  stacks: <how>"                   "unwind tables" or "frame pointers"
//   "  thread <id> (<role>):"           one block per thread, the one that
//   "    0x<address>"                   faulted first ("faulting"), then the
//                                       others ("other"); each frame's
//                                       location, innermost first (the first
//                                       is where the thread is, the rest are
//                                       return locations)
//   "Modules:"                          the module map (module_map.h) of the
//   "  0x<start> 0x<end> <identity> <path>"   report's and the record's addresses
//
// Fault context safe: static storage and the streams only, so that an
// in-process end can write it too.
#ifndef SCANHARNESS_RUNTIME_CRASH_RECORD_H
#define SCANHARNESS_RUNTIME_CRASH_RECORD_H

#include <cstddef>
#include <cstdint>

#include "module_map.h"
#include "text_output.h"

namespace rt {

// One thread's stack in a record.
struct CrashStack {
  std::uintptr_t thread = 0;
  bool faulting = false;
  const std::uintptr_t* frames = nullptr;
  std::size_t count = 0;
};

struct CrashRecord {
  std::uint16_t runtimeError = 0;  // the report's number; 0 when `ending` says how it ends
  const char* ending = nullptr;
  const char* call = nullptr;  // null: no engine call under way
  const char* file = nullptr;  // the name's bytes, with the ScanSingleFile call
  std::size_t fileLength = 0;
  const char* cause = nullptr;
  const char* registers = nullptr;
  const char* unwinding = nullptr;
  const CrashStack* stacks = nullptr;
  std::size_t stackCount = 0;
  // Addresses that the module map names besides the stacks' (the report's).
  const std::uintptr_t* reported = nullptr;
  std::size_t reportedCount = 0;
};

// The most addresses that one record's module map looks at.
constexpr std::size_t kMaxRecordAddresses = 4096;

// Fault context. Writes `record`, then the module map of its addresses.
void writeCrashRecord(TextOutput& stream, const CrashRecord& record, DescribeModuleFn describe);

}  // namespace rt

#endif
