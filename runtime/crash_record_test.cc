/*
 * Checks the exact text of a crash record by writing it into a string instead of a real stream.
 * The fixture opens a TextOutput on captureWrite, each test fills a CrashRecord and calls
 * writeCrashRecord, and the result is compared with `captured`. Module lookups go to describeFake,
 * so the map does not depend on where the test program is loaded.
 */
#include "crash_record.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace rt {
namespace {

// Kept outside the fixture because captureWrite is a plain function and has no pointer to the
// running test.
std::string captured;

long captureWrite(std::intptr_t, const char* bytes, std::size_t count) {
  // Takes every byte at once and reports the full count, so no test here meets a short or failed
  // write.
  captured.append(bytes, count);
  return static_cast<long>(count);
}

// Two modules: the engine at 0x1000-0x2000, the program at 0x5000-0x6000.
bool describeFake(std::uintptr_t address, ModuleInfo* module) {
  // The end address is exclusive: 0x1fff lies in the engine, 0x2000 in no module.
  if (address >= 0x1000 && address < 0x2000) {
    *module = {0x1000, 0x2000, "build-id:aa", "/e/libtavi_kor.so"};
    return true;
  }
  if (address >= 0x5000 && address < 0x6000) {
    *module = {0x5000, 0x6000, "build-id:bb", "/p/scan\nharness"};
    return true;
  }
  return false;
}

class CrashRecordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The string outlives each test, so text from the one before would otherwise stay in front.
    captured.clear();
    openOutput(out, 2, captureWrite, &result);
  }
  TextOutput out;
  std::uint16_t result = 0;
};

TEST_F(CrashRecordTest, HoldsEveryFieldThenTheMapOfEveryAddress) {
  const std::uintptr_t faulting[] = {0x1010, 0x1020, 0x5030};
  // 0x9000 lies in neither fake module, so it shows as a frame but adds no line to the map.
  const std::uintptr_t other[] = {0x1040, 0x9000};
  const CrashStack stacks[] = {{77, true, faulting, 3}, {78, false, other, 2}};
  const std::uintptr_t reported[] = {0x5050};
  CrashRecord record;
  record.runtimeError = 216;
  record.call = "ScanSingleFile";
  const char name[] = "bad\r\nname\\";
  record.file = name;
  // Leaves out the literal's NUL: ten bytes, of which CR, LF and the backslash are printed
  // escaped.
  record.fileLength = sizeof name - 1;
  record.cause = "signal 11 (SIGSEGV)";
  record.registers = "rip 0x1";
  record.unwinding = "unwind tables";
  record.stacks = stacks;
  record.stackCount = 2;
  record.reported = reported;
  record.reportedCount = 1;
  writeCrashRecord(out, record, describeFake);
  EXPECT_EQ(captured,
            "Crash:\r\n"
            "  end: run-time error 216\r\n"
            "  call: ScanSingleFile\r\n"
            "  file: bad\\x0D\\x0Aname\\x5C\r\n"
            "  cause: signal 11 (SIGSEGV)\r\n"
            "  registers: rip 0x1\r\n"
            "  stacks: unwind tables\r\n"
            "  thread 77 (faulting):\r\n"
            "    0x00001010\r\n"
            "    0x00001020\r\n"
            "    0x00005030\r\n"
            "  thread 78 (other):\r\n"
            "    0x00001040\r\n"
            "    0x00009000\r\n"
            // The report's modules come first; an address in no module
            // names none.
            "Modules:\r\n"
            "  0x00005000 0x00006000 build-id:bb /p/scan\\x0Aharness\r\n"
            "  0x00001000 0x00002000 build-id:aa /e/libtavi_kor.so\r\n");
}

TEST_F(CrashRecordTest, AnEndByASignalOutsideTheEngineSaysSo) {
  const std::uintptr_t frames[] = {0x5010};
  const CrashStack stacks[] = {{9, true, frames, 1}};
  CrashRecord record;
  // With runtimeError left at 0, this text becomes the end line. The null call prints as "none",
  // and the other null fields give no line.
  record.ending = "signal 6 (SIGABRT)";
  record.stacks = stacks;
  record.stackCount = 1;
  writeCrashRecord(out, record, describeFake);
  EXPECT_EQ(captured,
            "Crash:\r\n"
            "  end: signal 6 (SIGABRT)\r\n"
            "  call: none\r\n"
            "  thread 9 (faulting):\r\n"
            "    0x00005010\r\n"
            "Modules:\r\n"
            "  0x00005000 0x00006000 build-id:bb /p/scan\\x0Aharness\r\n");
}

TEST_F(CrashRecordTest, ANameIsCutAtTheListingsLimit) {
  std::string name(300, 'n');
  CrashRecord record;
  record.runtimeError = 200;
  record.call = "ScanSingleFile";
  record.file = name.data();
  record.fileLength = name.size();
  writeCrashRecord(out, record, describeFake);
  // The line break right after the 255th letter proves the cut, as a longer name would have
  // another letter there.
  EXPECT_NE(captured.find("  file: " + std::string(255, 'n') + "\r\n"), std::string::npos)
      << captured;
}

}  // namespace
}  // namespace rt
