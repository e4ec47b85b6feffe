#include "fault_trap.h"

#include <gtest/gtest.h>

namespace rt {
namespace {

TEST(FaultTable, MapsEachExceptionToItsRunTimeError) {
  struct Row {
    std::uint32_t exceptionCode;
    int code;  // 0: passed on
    bool reset;
  };
  const Row rows[] = {
      {0x80000004, 217, false}, {0xC0000005, 216, false},
      {0xC0000006, 217, false}, {0xC000001D, 217, false},
      {0xC000008C, 201, false}, {0xC000008D, 216, true},
      {0xC000008E, 200, true},  {0xC0000090, 207, true},
      {0xC0000091, 205, true},  {0xC0000092, 207, true},
      {0xC0000093, 206, true},  {0xC0000094, 200, false},
      {0xC0000095, 215, false}, {0xC0000096, 217, false},
      {0xC00000FD, 202, false}, {0x80000003, 0, false},
      {0xC000008F, 0, false},   {0x40010005, 0, false},
      {0xE06D7363, 0, false},   {0, 0, false},
  };
  for (const Row& row : rows) {
    FaultMapping mapping = {0, false};
    bool taken = mapFault(row.exceptionCode, &mapping);
    EXPECT_EQ(taken, row.code != 0) << std::hex << row.exceptionCode;
    if (!taken) continue;
    EXPECT_EQ(mapping.code, row.code) << std::hex << row.exceptionCode;
    EXPECT_EQ(mapping.resetFloatingPoint, row.reset) << std::hex << row.exceptionCode;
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
