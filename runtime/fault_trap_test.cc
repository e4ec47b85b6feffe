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

TEST(FaultTable, GivesEachFaultARunTimeErrorOfTheFaultRange) {
  const int kFaultErrors[] = {200, 201, 202, 205, 206, 207, 215, 216, 217};
  for (std::uint32_t code : kSystemCodes) {
    FaultMapping mapping = {0, false};
    if (!mapFault(code, &mapping)) continue;
    EXPECT_NE(std::find(std::begin(kFaultErrors), std::end(kFaultErrors), mapping.code),
              std::end(kFaultErrors))
        << std::hex << code << ": " << std::dec << int{mapping.code};
  }
}

TEST(FaultTable, ResetsTheFloatingPointUnitForFloatingPointFaultsOnly) {
  // The floating-point codes are the contiguous range 0xC000008D..93.
  for (std::uint32_t code : kSystemCodes) {
    FaultMapping mapping = {0, false};
    if (!mapFault(code, &mapping)) continue;
    bool floatingPoint =
        code >= exception::kFloatDenormalOperand && code <= exception::kFloatUnderflow;
    EXPECT_EQ(mapping.resetFloatingPoint, floatingPoint) << std::hex << code;
  }
}

class PendingTable : public ::testing::Test {
 protected:
  void SetUp() override { pendingFaults.count = 0; }
  void TearDown() override { pendingFaults.count = 0; }
};

TEST_F(PendingTable, TakesFaultsOfTheTableUntilFull) {
  EXPECT_FALSE(faultTrap(exception::kBreakpoint, 0x1000)) << "not in the table";
  EXPECT_EQ(pendingFaults.count, 0u);
  for (std::size_t i = 0; i < kMaxPendingFaults; ++i) {
    EXPECT_TRUE(faultTrap(exception::kFloatDivideByZero, 0x1000 + i));
  }
  EXPECT_FALSE(faultTrap(exception::kAccessViolation, 0x2000)) << "table full";
  EXPECT_EQ(pendingFaults.count, kMaxPendingFaults);
}

TEST_F(PendingTable, ReportsTheMostRecentFaultFirst) {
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
  takePendingFault();  // an empty table stays empty
  EXPECT_EQ(pendingFaults.count, 0u);
}

}  // namespace
}  // namespace rt
