/*
 * Checks the hexadecimal address form, the report's line layout and the caller-chain walk against
 * a stack made of plain words. The fixture lays out linked frames in a FakeStack, whose window
 * gives walkCallers a reader that serves only that stack's words and counts reads outside them.
 * Report text goes through a TextOutput whose write function appends to a string. Reader and write
 * function are plain function pointers, so the stack, the read counter and the captured text are
 * globals that SetUp resets before each test.
 */
#include "report.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace rt {
namespace {

std::string captured;

long captureWrite(std::intptr_t, const char* bytes, std::size_t count) {
  captured.append(bytes, count);
  return static_cast<long>(count);
}

// A fake stack: an array of words at a made-up address range, so that frames
// can be laid out exactly and reads outside it are caught.
struct FakeStack {
  // A multiple of the word size, so every frame address is aligned, and above zero, so that a
  // start can also lie below the window.
  static constexpr std::uintptr_t kBase = 0x7000;
  std::vector<std::uintptr_t> words = std::vector<std::uintptr_t>(4096, 0);

  std::uintptr_t address(std::size_t index) const { return kBase + index * sizeof(std::uintptr_t); }
  // A frame at `index`: caller frame, then return location.
  void frame(std::size_t index, std::uintptr_t callerFrame, std::uintptr_t returnLocation) {
    words[index] = callerFrame;
    words[index + 1] = returnLocation;
  }
  StackWindow window() const {
    return {kBase, kBase + words.size() * sizeof(std::uintptr_t), readFake};
  }
  static bool readFake(std::uintptr_t address, std::uintptr_t* value);
};
FakeStack* stack = nullptr;
int readsOutside = 0;

bool FakeStack::readFake(std::uintptr_t address, std::uintptr_t* value) {
  std::size_t index = (address - kBase) / sizeof(std::uintptr_t);
  if (address < kBase || index >= stack->words.size()) {
    ++readsOutside;
    return false;
  }
  *value = stack->words[index];
  return true;
}

class ReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    stack = &fakeStack;
    readsOutside = 0;
    captured.clear();
    // The result is process-wide: a 101 left by a failed write would make every later write be
    // skipped.
    ioResult = 0;
    openOutput(out, 1, captureWrite);
  }
  // Lays out a chain of `depth` frames whose return locations are 0x1000 + i;
  // the outermost frame's caller frame is `end`. Returns the innermost frame.
  std::uintptr_t chain(std::size_t depth, std::uintptr_t end = 0) {
    for (std::size_t i = 0; i < depth; ++i) {
      // Frame i takes words 4 * i and 4 * i + 1, so each caller lies at a higher address, as the
      // walk demands; 400 frames use 1600 of the 4096 words.
      std::size_t index = 4 * i;
      std::uintptr_t caller = i + 1 < depth ? fakeStack.address(4 * (i + 1)) : end;
      fakeStack.frame(index, caller, 0x1000 + i);
    }
    return fakeStack.address(0);
  }
  std::vector<std::uintptr_t> walk(std::uintptr_t frame, std::size_t limit = kFrameLimit) {
    std::vector<std::uintptr_t> seen;
    walkCallers(
        frame, fakeStack.window(), limit,
        [](void* context, std::uintptr_t location) {
          static_cast<std::vector<std::uintptr_t>*>(context)->push_back(location);
        },
        &seen);
    return seen;
  }
  FakeStack fakeStack;
  TextOutput out;
};

TEST_F(ReportTest, HexAddressesHaveAtLeastEightUpperCaseDigits) {
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0x00000000"},
      {0xABC, "0x00000ABC"},
      {0xDEADBEEF, "0xDEADBEEF"},
      {0x1DEADBEEF, "0x1DEADBEEF"},
      {0x7FFF12345678, "0x7FFF12345678"},
  };
  for (const auto& [value, text] : cases) {
    if (value > UINTPTR_MAX) continue;  // wider than a 32-bit address
    captured.clear();
    writeHexAddress(out, static_cast<std::uintptr_t>(value));
    // The digits stay in the buffer until the line ends; only this write-out brings them to
    // `captured`.
    endLine(out);
    EXPECT_EQ(captured, std::string(text) + "\r\n");
  }
}

TEST_F(ReportTest, ReportHasItsFixedLineForms) {
  // Frame 0 is called from frame 1, the outermost: one caller line.
  std::uintptr_t frame = chain(2);
  writeReport(out, 101, 0x401A2B, frameChain(frame, fakeStack.window()), kFrameLimit);
  EXPECT_EQ(captured,
            "Runtime error 101 at 0x00401A2B\r\n"
            "  0x00401A2B\r\n"
            "  0x00001000\r\n"
            "\r\n");
}

TEST_F(ReportTest, WalkStopsAtTheOutermostFrame) {
  // The outermost frame is never visited, so a chain of n frames yields n - 1 locations.
  EXPECT_EQ(walk(chain(1)), std::vector<std::uintptr_t>{});
  EXPECT_EQ(walk(chain(4)), (std::vector<std::uintptr_t>{0x1000, 0x1001, 0x1002}));
}

TEST_F(ReportTest, WalkHonoursTheFrameLimits) {
  std::uintptr_t frame = chain(400);
  EXPECT_EQ(walk(frame, kCharDeviceFrameLimit).size(), 9u);
  EXPECT_EQ(walk(frame, kFrameLimit).size(), 257u);
}

TEST_F(ReportTest, NullReturnLocationsAreWalkedButNotPrinted) {
  std::uintptr_t frame = chain(4);
  fakeStack.words[4 + 1] = 0;  // frame 1's return location
  EXPECT_EQ(walk(frame), (std::vector<std::uintptr_t>{0x1000, 0x1002}));
  // The limit counts walked frames, not visited ones: frames 0 and 1 use it up, and only frame 0
  // is visited.
  EXPECT_EQ(walk(frame, 2), std::vector<std::uintptr_t>{0x1000});
}

TEST_F(ReportTest, BrokenChainsEndTheWalkWithoutReadingOutside) {
  struct Case {
    const char* what;
    std::uintptr_t callerOfSecond;  // caller frame stored in frame 1
    std::size_t expected;
  };
  // Frame i lies at word 4 * i (see chain); the stack has 4096 words.
  constexpr std::uintptr_t kWord = sizeof(std::uintptr_t);
  // Frame 0 links soundly to frame 1 and yields 0x1000; frame 1 holds the bad caller and is not
  // reported, hence one location each time. The last case is aligned and inside the window, but
  // has room for one word where a frame needs two.
  const Case cases[] = {
      {"null caller", 0, 1},
      {"caller below", FakeStack::kBase, 1},
      {"caller is itself", FakeStack::kBase + 4 * kWord, 1},
      {"caller outside the stack", 0xFFFFFFF0, 1},
      {"misaligned caller", FakeStack::kBase + 8 * kWord + 3, 1},
      {"caller at the stack's last word", FakeStack::kBase + 4095 * kWord, 1},
  };
  for (const Case& c : cases) {
    std::uintptr_t frame = chain(3);
    fakeStack.words[4] = c.callerOfSecond;
    EXPECT_EQ(walk(frame).size(), c.expected) << c.what;
  }
  // In turn: null, below the window, inside but misaligned, and aligned but far above it.
  for (std::uintptr_t start :
       {std::uintptr_t{0}, std::uintptr_t{0x10}, std::uintptr_t{0x7003}, ~std::uintptr_t{7}}) {
    EXPECT_TRUE(walk(start).empty()) << start;
  }
  // Bad frames must be rejected before the reader is called, not by its returning false.
  EXPECT_EQ(readsOutside, 0);
}

TEST_F(ReportTest, ReportLinesStopOnceAWriteFails) {
  std::uintptr_t frame = chain(5);
  ioResult = 0;
  static int calls;
  // A static keeps its value when the test is repeated in one process.
  calls = 0;
  TextOutput failing;
  openOutput(failing, 1, [](std::intptr_t, const char*, std::size_t) -> long {
    ++calls;
    return -1;
  });
  writeReport(failing, 216, 0x1234, frameChain(frame, fakeStack.window()), kFrameLimit);
  // The first line's failed write sets the result, and the remaining lines are skipped without
  // another call.
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(ioResult, 101);
}

}  // namespace
}  // namespace rt
