#include "text_output.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace rt {
namespace {

// A handle that records every write and answers from a script: each entry is
// how many bytes the next call takes (negative: the call fails). Past the
// script's end every call takes everything.
struct FakeHandle {
  std::vector<long> script;
  std::size_t calls = 0;
  std::vector<std::string> writes;     // bytes offered by each call
  std::string taken;                   // bytes the handle kept
  std::vector<std::uintptr_t> claims;  // the writer claim during each call
};
FakeHandle* fake = nullptr;

long fakeWriteOnce(std::intptr_t, const char* bytes, std::size_t count) {
  fake->writes.emplace_back(bytes, count);
  fake->claims.push_back(endClaims.writer.load());
  long answer =
      fake->calls < fake->script.size() ? fake->script[fake->calls] : static_cast<long>(count);
  ++fake->calls;
  if (answer > 0) fake->taken.append(bytes, static_cast<std::size_t>(answer));
  return answer;
}

class TextOutputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake = &handle;
    ioResult = 0;
    openOutput(stream, 1, fakeWriteOnce);
  }
  std::vector<std::size_t> writeSizes() const {
    std::vector<std::size_t> sizes;
    for (const auto& w : handle.writes) sizes.push_back(w.size());
    return sizes;
  }
  FakeHandle handle;
  TextOutput stream;
};

struct ChunkCase {
  std::size_t length;                  // bytes written before the line end
  std::vector<std::size_t> beforeEnd;  // write sizes before the line end
  std::vector<std::size_t> afterEnd;   // write sizes once the line has ended
};

class LineChunking : public TextOutputTest, public ::testing::WithParamInterface<ChunkCase> {};

TEST_P(LineChunking, FullBuffersGoOutOnlyWhenMoreBytesCome) {
  const ChunkCase& c = GetParam();
  std::string line;
  for (std::size_t i = 0; i < c.length; ++i) line.push_back(static_cast<char>('a' + i % 26));
  writeBytes(stream, line.data(), line.size());
  EXPECT_EQ(writeSizes(), c.beforeEnd);
  endLine(stream);
  EXPECT_EQ(writeSizes(), c.afterEnd);
  EXPECT_EQ(handle.taken, line + "\r\n");
  EXPECT_EQ(ioResult, 0);
  EXPECT_EQ(stream.position, 0u);
}

INSTANTIATE_TEST_SUITE_P(Lengths, LineChunking,
                         ::testing::Values(ChunkCase{0, {}, {2}}, ChunkCase{10, {}, {12}},
                                           ChunkCase{254, {}, {256}},
                                           // CR fills the buffer; LF pushes it out.
                                           ChunkCase{255, {}, {256, 1}},
                                           // Exactly full: held until the line ends.
                                           ChunkCase{256, {}, {256, 2}},
                                           ChunkCase{257, {256}, {256, 3}},
                                           ChunkCase{512, {256}, {256, 256, 2}},
                                           ChunkCase{600, {256, 256}, {256, 256, 90}}));

TEST_F(TextOutputTest, PiecesOfOneLineAreWrittenOutTogether) {
  writeString(stream, "name");
  writeBytes(stream, ":  \t", 4);
  writeString(stream, nullptr);
  writeString(stream, "OK");
  EXPECT_TRUE(handle.writes.empty());
  endLine(stream);
  ASSERT_EQ(handle.writes.size(), 1u);
  EXPECT_EQ(handle.writes[0], "name:  \tOK\r\n");
}

// An engine's text in the printed form of names, whether it is short enough
// for the inline path or goes out in pieces, escapes at their edges.
TEST_F(TextOutputTest, EngineTextsArePrintedAsNamesAre) {
  const struct {
    std::string text;
    std::string printed;
  } cases[] = {
      {"OK", "OK"},
      {"", ""},
      {"a\r\nb:  \tOK", "a\\x0D\\x0Ab:  \\x09OK"},
      {"C:\\x41", "C:\\x5Cx41"},
      {std::string(63, 'v') + "\n\n" + std::string(100, 'w') + "\x7f",
       std::string(63, 'v') + "\\x0A\\x0A" + std::string(100, 'w') + "\\x7F"},
  };
  for (const auto& c : cases) {
    handle.taken.clear();
    writePrinted(stream, c.text.c_str());
    writePrinted(stream, nullptr);
    endLine(stream);
    EXPECT_EQ(handle.taken, c.printed + "\r\n");
  }
}

TEST_F(TextOutputTest, WritesDecimalWithoutPadding) {
  for (std::uint64_t value : {0ull, 7ull, 101ull, 65535ull, 18446744073709551615ull}) {
    writeDecimal(stream, value);
    writeBytes(stream, " ", 1);
  }
  endLine(stream);
  EXPECT_EQ(handle.taken, "0 7 101 65535 18446744073709551615 \r\n");
}

struct WriteOutCase {
  const char* what;
  std::vector<long> script;
  std::vector<std::size_t> offered;  // size offered by each call
  std::uint16_t result;
};

class WriteOutResults : public TextOutputTest,
                        public ::testing::WithParamInterface<WriteOutCase> {};

TEST_P(WriteOutResults, ContinuesPartialWritesAndFlagsAnyShortfall) {
  const WriteOutCase& c = GetParam();
  handle.script = c.script;
  writeBytes(stream, "0123456789", 10);
  endLine(stream);
  EXPECT_EQ(writeSizes(), c.offered) << c.what;
  EXPECT_EQ(ioResult, c.result) << c.what;
  EXPECT_EQ(stream.position, 0u) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Scripts, WriteOutResults,
                         ::testing::Values(WriteOutCase{"all at once", {12}, {12}, 0},
                                           WriteOutCase{"in pieces", {5, 4, 3}, {12, 7, 3}, 0},
                                           WriteOutCase{"zero bytes taken", {0}, {12}, 101},
                                           WriteOutCase{"piece then zero", {5, 0}, {12, 7}, 101},
                                           WriteOutCase{"failure", {-1}, {12}, 101},
                                           WriteOutCase{
                                               "piece then failure", {11, -1}, {12, 1}, 101}));

TEST_F(TextOutputTest, EverythingIsSkippedWhileAnErrorIsPending) {
  handle.script = {-1};
  writeBytes(stream, "first", 5);
  endLine(stream);
  ASSERT_EQ(ioResult, 101);
  writeBytes(stream, "second", 6);
  writeString(stream, "third");
  writeDecimal(stream, 4);
  endLine(stream);
  EXPECT_EQ(handle.calls, 1u);
  EXPECT_EQ(stream.position, 0u);
}

TEST_F(TextOutputTest, AFailedWriteOutDropsTheRestOfALongLine) {
  // The first full buffer fails; the remaining 344 bytes must not be tried.
  handle.script = {-1};
  std::string line(600, 'x');
  writeBytes(stream, line.data(), line.size());
  endLine(stream);
  EXPECT_EQ(writeSizes(), std::vector<std::size_t>{256});
  EXPECT_EQ(ioResult, 101);
}

TEST_F(TextOutputTest, StreamsOnOneHandleKeepTheirOwnBuffers) {
  TextOutput other;
  openOutput(other, 1, fakeWriteOnce);
  writeBytes(stream, "held", 4);
  writeBytes(other, "report", 6);
  endLine(other);
  EXPECT_EQ(handle.taken, "report\r\n");
  EXPECT_EQ(stream.position, 4u);
}

// The writer claim (fatal_stop.h) holds the writing thread's tag from the
// first piece of a line to its last, whatever becomes of the line, and is
// free once the line is out; a stream opened again takes the tag of the
// thread that writes it then.
TEST_F(TextOutputTest, TheWriterClaimSpansEachLineWithTheWritersTag) {
  struct Case {
    const char* what;
    std::size_t length;
    std::vector<long> script;
    std::size_t calls;
  };
  const Case cases[] = {
      {"one piece", 10, {}, 1},
      {"three pieces", 600, {}, 3},
      {"a partial write", 10, {5, 7}, 2},
      {"a failed piece", 600, {256, -1}, 2},
  };
  const std::uintptr_t self = stopTag(platform::currentThread());
  for (const Case& c : cases) {
    handle = FakeHandle{};
    handle.script = c.script;
    ioResult = 0;
    std::string line(c.length, 'x');
    writeBytes(stream, line.data(), line.size());
    endLine(stream);
    EXPECT_EQ(handle.claims, std::vector<std::uintptr_t>(c.calls, self)) << c.what;
    EXPECT_EQ(endClaims.writer.load(), 0u) << c.what;
  }

  ioResult = 0;
  std::uintptr_t other = 0;
  std::thread([&] {
    other = stopTag(platform::currentThread());
    openOutput(stream, 1, fakeWriteOnce);
    handle = FakeHandle{};
    writeBytes(stream, "line", 4);
    endLine(stream);
  }).join();
  EXPECT_NE(other, self);
  EXPECT_EQ(handle.claims, std::vector<std::uintptr_t>{other});
  EXPECT_EQ(endClaims.writer.load(), 0u);
}

}  // namespace
}  // namespace rt
