/*
 * Checks the fault trap's portable core without raising a real fault: exception codes and made-up
 * addresses are passed straight to its functions. The first tests cover the mapping from codes to
 * run-time errors, the next ones the table of pending faults, and the last ones the decision on
 * where a report runs. The later tests share the process-wide pendingFaults, so their fixture
 * empties it around each test. The decision tests replace the claim and the gathering of facts
 * with small lambdas, so no thread ever claims the process's end here.
 */
#include "fault_trap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>

namespace rt {
namespace {

// What the fault table must guarantee, rather than the table once more.
const std::uint32_t kSystemCodes[] = {
    exception::kBreakpoint,           exception::kSingleStep,
    exception::kAccessViolation,      exception::kInPageError,
    exception::kIllegalInstruction,   exception::kArrayBoundsExceeded,
    exception::kFloatDenormalOperand, exception::kFloatDivideByZero,
    exception::kFloatInexactResult,   exception::kFloatInvalidOperation,
    exception::kFloatOverflow,        exception::kFloatStackCheck,
    exception::kFloatUnderflow,       exception::kIntegerDivideByZero,
    exception::kIntegerOverflow,      exception::kPrivilegedInstruction,
    exception::kStackOverflow,
};

TEST(FaultTable, TakesEveryProcessorFaultButBreakpointsAndInexactResults) {
  for (std::uint32_t code : kSystemCodes) {
    FaultMapping mapping = {0, false};
    // The two codes of the list that the mapping must refuse; the expectation below is the
    // negation of this.
    bool passedOn = code == exception::kBreakpoint || code == exception::kFloatInexactResult;
    EXPECT_EQ(mapFault(code, &mapping), !passedOn) << std::hex << code;
  }
  // Codes that are no processor fault at all: a guard page, a C++
  // exception, a control-C, nothing.
  for (std::uint32_t code : {0x80000001u, 0xE06D7363u, 0x40010005u, 0u}) {
    FaultMapping mapping = {0, false};
    EXPECT_FALSE(mapFault(code, &mapping)) << std::hex << code;
  }
}

// The Windows exception table, row by row, as the README gives it: each
// code's run-time error, and whether the floating-point unit is reset.
TEST(FaultTable, MapsEveryCodeToItsRunTimeError) {
  // The expected values are written out as plain numbers, independent of the table under test, so
  // a changed row there fails here until both agree.
  struct Row {
    std::uint32_t code;
    int runTimeError;
    bool resetFloatingPoint;
  };
  const Row kRows[] = {
      {exception::kSingleStep, 217, false},
      {exception::kAccessViolation, 216, false},
      {exception::kInPageError, 217, false},
      {exception::kIllegalInstruction, 217, false},
      {exception::kArrayBoundsExceeded, 201, false},
      {exception::kFloatDenormalOperand, 216, true},
      {exception::kFloatDivideByZero, 200, true},
      {exception::kFloatInvalidOperation, 207, true},
      {exception::kFloatOverflow, 205, true},
      {exception::kFloatStackCheck, 207, true},
      {exception::kFloatUnderflow, 206, true},
      {exception::kIntegerDivideByZero, 200, false},
      {exception::kIntegerOverflow, 215, false},
      {exception::kPrivilegedInstruction, 217, false},
      {exception::kStackOverflow, 202, false},
  };
  for (const Row& row : kRows) {
    FaultMapping mapping = {0, false};
    // An assertion, not an expectation: after a false answer the mapping holds only the initial
    // zeros, and comparing it would say nothing.
    ASSERT_TRUE(mapFault(row.code, &mapping)) << std::hex << row.code;
    // Widened to int so that a failure prints a number; the code is an 8-bit type, which streams
    // as a character.
    EXPECT_EQ(int{mapping.code}, row.runTimeError) << std::hex << row.code;
    EXPECT_EQ(mapping.resetFloatingPoint, row.resetFloatingPoint) << std::hex << row.code;
  }
}

// Empties the process-wide table before and after each test, so that no test sees another's
// faults. Resetting the count is enough, as the entries above it are not read as pending.
class PendingTable : public ::testing::Test {
 protected:
  void SetUp() override { pendingFaults.count = 0; }
  void TearDown() override { pendingFaults.count = 0; }
};

TEST_F(PendingTable, TakesFaultsOfTheTableUntilFull) {
  EXPECT_FALSE(faultTrap(exception::kBreakpoint, 0x1000)) << "not in the table";
  EXPECT_EQ(pendingFaults.count, 0u);
  for (std::size_t i = 0; i < kMaxPendingFaults; ++i) {
    // Distinct addresses, but the same code each time: repeated faults are not merged, and each
    // takes an entry of its own.
    EXPECT_TRUE(faultTrap(exception::kFloatDivideByZero, 0x1000 + i));
  }
  // This code is in the mapping, so only the full table can be the reason for the refusal; the
  // count must then stay at 16.
  EXPECT_FALSE(faultTrap(exception::kAccessViolation, 0x2000)) << "table full";
  EXPECT_EQ(pendingFaults.count, kMaxPendingFaults);
}

TEST_F(PendingTable, ReportsTheMostRecentFaultFirst) {
  // The two faults differ in location, code and reset flag (216 without a reset, 205 with one), so
  // an answer mixed from both entries would show.
  ASSERT_TRUE(faultTrap(exception::kAccessViolation, 0x1111));
  ASSERT_TRUE(faultTrap(exception::kFloatOverflow, 0x2222));
  PendingFault second = takePendingFault();
  EXPECT_EQ(second.location, 0x2222u);
  EXPECT_EQ(second.code, 205);
  EXPECT_EQ(second.resetFloatingPoint, 1);
  PendingFault first = takePendingFault();
  EXPECT_EQ(first.location, 0x1111u);
  EXPECT_EQ(first.code, 216);
  EXPECT_EQ(first.resetFloatingPoint, 0);
  EXPECT_EQ(pendingFaults.count, 0u);
  // The count is unsigned: a decrement at 0 would wrap to the largest value, and the next append
  // would index far outside the array.
  takePendingFault();  // an empty table stays empty
  EXPECT_EQ(pendingFaults.count, 0u);
}

// The decision after a fault, on a fake context: who owns the end, what the
// frame register holds, where the stack pointer lies.
class FaultDecisionTest : public PendingTable {};

// A made-up stack of 1 MiB. These addresses are only compared, never dereferenced.
constexpr std::uintptr_t kStackLow = 0x100000;
constexpr std::uintptr_t kStackHigh = 0x200000;

// The baseline that each case starts from: the frame register lies inside the stack, and the stack
// pointer is 0xE0000 bytes above the lowest writable address, far more than the 16512 needed.
// Unchanged, it gives kResume.
FaultFacts factsOnTheStack() {
  FaultFacts facts;
  facts.exceptionCode = exception::kAccessViolation;
  facts.location = 0x4000;
  facts.framePointer = 0x1F0000;
  facts.stackPointer = 0x1E0000;
  facts.stackLow = kStackLow;
  facts.stackHigh = kStackHigh;
  facts.writableLow = kStackLow;
  facts.writableHigh = kStackHigh;
  facts.reservedBelow = 128;
  return facts;
}

// One row: the claim's answer, a change to the baseline facts, and the expected outcome. `change`
// is a plain function pointer, so its lambdas cannot capture. `taken` says whether exactly one
// pending fault must be left behind.
struct DecisionCase {
  const char* what;
  StopClaim claim;
  void (*change)(FaultFacts&);
  FaultAction action;
  std::uintptr_t errorFrame;
  bool taken;
};

// The claim callback is a plain function pointer with no context argument, so its lambda cannot
// capture the loop variable and finds the current row through this pointer.
const DecisionCase* currentCase = nullptr;

TEST_F(FaultDecisionTest, FollowsTheOwnerTheFrameAndTheStack) {
  // The two cases on room sit on either side of the limit: 16384 + 64 bytes above the low end is
  // less than 16512, so the report runs on the trap's stack, while 16384 + 128 is exactly enough
  // to resume.
  const DecisionCase cases[] = {
      {"a fault on a usable stack", StopClaim::kOwned, [](FaultFacts&) {}, FaultAction::kResume,
       0x1F0000, true},
      {"the run ends normally on another thread", StopClaim::kNormalEnd, [](FaultFacts&) {},
       FaultAction::kPassOn, 0, false},
      {"no processor fault", StopClaim::kOwned, [](FaultFacts& f) { f.exceptionCode = 0; },
       FaultAction::kPassOn, 0, false},
      {"a breakpoint", StopClaim::kOwned,
       [](FaultFacts& f) { f.exceptionCode = exception::kBreakpoint; }, FaultAction::kPassOn, 0,
       false},
      {"a null frame register", StopClaim::kOwned, [](FaultFacts& f) { f.framePointer = 0; },
       FaultAction::kResume, 0, true},
      {"a frame register off the stack", StopClaim::kOwned,
       [](FaultFacts& f) { f.framePointer = 0x5A5A5A5A; }, FaultAction::kResume, 0, true},
      {"the frame register at the stack's end", StopClaim::kOwned,
       [](FaultFacts& f) { f.framePointer = kStackHigh; }, FaultAction::kResume, 0, true},
      {"a stack overflow", StopClaim::kOwned,
       [](FaultFacts& f) { f.exceptionCode = exception::kStackOverflow; }, FaultAction::kReportHere,
       0x1F0000, true},
      {"too little room below the stack pointer", StopClaim::kOwned,
       [](FaultFacts& f) { f.stackPointer = kStackLow + kReportStepRoom + 64; },
       FaultAction::kReportHere, 0x1F0000, true},
      {"just room enough", StopClaim::kOwned,
       [](FaultFacts& f) { f.stackPointer = kStackLow + kReportStepRoom + 128; },
       FaultAction::kResume, 0x1F0000, true},
      {"a read-only or unmapped stack", StopClaim::kOwned,
       [](FaultFacts& f) { f.writableLow = f.writableHigh = 0; }, FaultAction::kReportHere,
       0x1F0000, true},
      {"a stack pointer below the writable memory", StopClaim::kOwned,
       [](FaultFacts& f) { f.stackPointer = kStackLow - 0x1000; }, FaultAction::kReportHere,
       0x1F0000, true},
      {"a stack pointer that is no address", StopClaim::kOwned,
       [](FaultFacts& f) {
         // The highest page of the address space, with both ranges empty. The empty stack range
         // also rejects the baseline frame register, so the error frame is 0 here, unlike in the
         // read-only case, which keeps the stack range.
         f.stackPointer = ~std::uintptr_t{0} - 0xFFF;
         f.writableLow = f.writableHigh = 0;
         f.stackLow = f.stackHigh = 0;
       },
       FaultAction::kReportHere, 0, true},
  };
  for (const DecisionCase& c : cases) {
    // The fixture empties the table once per test, not once per row; without this the count would
    // add up over the rows and the check for 0 or 1 would fail.
    pendingFaults.count = 0;
    currentCase = &c;
    FaultDecision decision = decideFault([] { return currentCase->claim; },
                                         [](void*, FaultFacts* facts) {
                                           *facts = factsOnTheStack();
                                           // Applied after the baseline is copied in, so each row
                                           // alters fresh facts and nothing carries over from the
                                           // row before.
                                           currentCase->change(*facts);
                                         },
                                         nullptr);
    EXPECT_EQ(decision.action, c.action) << c.what;
    EXPECT_EQ(decision.errorFrame, c.errorFrame) << c.what;
    EXPECT_EQ(pendingFaults.count, c.taken ? 1u : 0u) << c.what;
  }
}

TEST_F(FaultDecisionTest, ReadsNothingOfTheFaultBeforeTheEndIsClaimed) {
  // Static, so that the lambda below can set it without a capture, which the function pointer
  // parameter would not accept.
  static bool gathered;
  // A static keeps its value when the test is repeated in one process, so it is cleared on each
  // run.
  gathered = false;
  decideFault([] { return StopClaim::kNormalEnd; }, [](void*, FaultFacts*) { gathered = true; },
              nullptr);
  EXPECT_FALSE(gathered);
}

}  // namespace
}  // namespace rt
