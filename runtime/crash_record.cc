// Fault context safe: static storage and hand-written formatting only.
#include "crash_record.h"

#include "printed_name.h"
#include "report.h"

namespace rt {

namespace {

// Fault context.
void writeField(TextOutput& stream, const char* name, const char* value) {
  writeBytes(stream, "  ", 2);
  writeString(stream, name);
  writeBytes(stream, ": ", 2);
  writeString(stream, value);
  endLine(stream);
}

// Fault context.
void writeDecimalLine(TextOutput& stream, const char* name, std::uint64_t value) {
  writeBytes(stream, "  ", 2);
  writeString(stream, name);
  // The count is the literal's length without its NUL, so it has to change together with the text.
  writeBytes(stream, ": run-time error ", 17);
  writeDecimal(stream, value);
  endLine(stream);
}

}  // namespace

// Fault context.
void writeCrashRecord(TextOutput& stream, const CrashRecord& record, DescribeModuleFn describe) {
  // The report's addresses first: the map names their modules whatever
  // the stacks hold.
  static std::uintptr_t addresses[kMaxRecordAddresses];
  // The count restarts at zero on each call, so what an earlier record left in the static array is
  // not read.
  std::size_t count = 0;
  for (std::size_t i = 0; i < record.reportedCount && count < kMaxRecordAddresses; ++i) {
    addresses[count++] = record.reported[i];
  }

  writeBytes(stream, "Crash:", 6);
  endLine(stream);
  if (record.runtimeError != 0) {
    writeDecimalLine(stream, "end", record.runtimeError);
  } else {
    writeField(stream, "end", record.ending != nullptr ? record.ending : "unknown");
  }
  writeField(stream, "call", record.call != nullptr ? record.call : "none");
  if (record.file != nullptr) {
    static char printed[kMaxPrintedName];
    // The cut counts raw bytes, before escaping. The printed form can be longer, since a carriage
    // return comes out as the four characters \x0D.
    std::size_t length = record.fileLength < 255 ? record.fileLength : 255;
    writeBytes(stream, "  file: ", 8);
    writeBytes(stream, printed, escapeName(record.file, length, printed));
    endLine(stream);
  }
  // The end and call lines always appear, with a fallback word for null. This line and the next
  // two are left out when their text is null.
  if (record.cause != nullptr) writeField(stream, "cause", record.cause);
  if (record.registers != nullptr) writeField(stream, "registers", record.registers);
  if (record.unwinding != nullptr) writeField(stream, "stacks", record.unwinding);
  for (std::size_t s = 0; s < record.stackCount; ++s) {
    const CrashStack& stack = record.stacks[s];
    writeBytes(stream, "  thread ", 9);
    writeDecimal(stream, stack.thread);
    writeString(stream, stack.faulting ? " (faulting):" : " (other):");
    endLine(stream);
    for (std::size_t f = 0; f < stack.count; ++f) {
      writeBytes(stream, "    ", 4);
      writeHexAddress(stream, stack.frames[f]);
      endLine(stream);
      // Once the array is full, further frames are still printed above but add nothing to the map.
      // With 4090 reported addresses, only the first six frames would get in.
      if (count < kMaxRecordAddresses) addresses[count++] = stack.frames[f];
    }
  }
  // Addresses go in as collected, repeats included, with the reported ones ahead of the frames.
  writeModuleMap(stream, addresses, count, describe);
}

}  // namespace rt
