#include "module_map.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace rt {
namespace {

std::string captured;

long captureWrite(std::intptr_t, const char* bytes, std::size_t count) {
  captured.append(bytes, count);
  return static_cast<long>(count);
}

// Three modules, each mapped as several segments: the engine at
// 0x1000-0x4000, the program at 0x8000-0x9000, a library whose path holds
// every byte a path can hold at 0x20000-0x21000.
std::string everyByte() {
  std::string path;
  for (int byte = 1; byte < 256; ++byte) path += static_cast<char>(byte);
  return path;
}

bool describeFake(std::uintptr_t address, ModuleInfo* module) {
  if (address >= 0x1000 && address < 0x4000) {
    *module = {0x1000, 0x4000, "build-id:aa", "/e/libtavi_kor.so"};
    return true;
  }
  if (address >= 0x8000 && address < 0x9000) {
    *module = {0x8000, 0x9000, "pe:00000000-00001000,rsds:00-10", "C:\\x64\\scanharness.exe"};
    return true;
  }
  if (address >= 0x20000 && address < 0x21000) {
    *module = {0x20000, 0x21000, "build-id:none", ""};
    std::memcpy(module->path, everyByte().data(), 255);
    return true;
  }
  return false;
}

std::string mapOf(std::initializer_list<std::uintptr_t> addresses) {
  captured.clear();
  TextOutput out;
  std::uint16_t result = 0;
  openOutput(out, 2, captureWrite, &result);
  writeModuleMap(out, std::data(addresses), addresses.size(), describeFake);
  return captured;
}

TEST(ModuleMapTest, OneLinePerModuleWhateverItsAddressesAndSegments) {
  // Addresses in three segments of the engine, one in no module, two in
  // the program: a line per module, in the order the addresses first name
  // them.
  EXPECT_EQ(mapOf({0x1010, 0x8010, 0x2020, 0x50, 0x3ff0, 0x8020, 0x1010}),
            "Modules:\r\n"
            "  0x00001000 0x00004000 build-id:aa /e/libtavi_kor.so\r\n"
            "  0x00008000 0x00009000 pe:00000000-00001000,rsds:00-10 "
            "C:\\x5Cx64\\x5Cscanharness.exe\r\n");
  EXPECT_EQ(mapOf({0x50, 0x60}), "");
}

TEST(ModuleMapTest, APathIsPrintedWithOneEscapingOfEveryByte) {
  // Control bytes, DEL and the backslash as "\xHH", every other byte as it
  // is, on every platform: a reader undoes it with one rule.
  std::string expected = "Modules:\r\n  0x00020000 0x00021000 build-id:none ";
  for (int byte = 1; byte < 256; ++byte) {
    if (byte < 0x20 || byte == 0x7F || byte == '\\') {
      static const char kHex[] = "0123456789ABCDEF";
      expected += std::string("\\x") + kHex[byte >> 4] + kHex[byte & 0xF];
    } else {
      expected += static_cast<char>(byte);
    }
  }
  EXPECT_EQ(mapOf({0x20010}), expected + "\r\n");
}

struct PeIdentityCase {
  std::uint32_t age;
  const char* expected;
};

class PeIdentityTest : public ::testing::TestWithParam<PeIdentityCase> {};

TEST_P(PeIdentityTest, TheCodeViewAgeIsWrittenInFull) {
  unsigned char codeView[24] = {'R', 'S', 'D', 'S'};
  for (int i = 0; i < 16; ++i) codeView[4 + i] = static_cast<unsigned char>(0xA0 + i);
  const std::uint32_t age = GetParam().age;
  for (int i = 0; i < 4; ++i) codeView[20 + i] = static_cast<unsigned char>(age >> (8 * i));
  char identity[128];
  writePeIdentity(identity, sizeof identity, 0, 0x2A000, codeView);
  EXPECT_EQ(std::string(identity), std::string("pe:00000000-0002A000,rsds:"
                                               "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf-") +
                                       GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Ages, PeIdentityTest,
                         ::testing::Values(PeIdentityCase{1, "1"}, PeIdentityCase{15, "F"},
                                           PeIdentityCase{16, "10"}, PeIdentityCase{0x1F3, "1F3"},
                                           PeIdentityCase{0xFFFFFFFF, "FFFFFFFF"}));

TEST(PeIdentityTest, WithoutACodeViewRecordTheStampAndSizeOnly) {
  char identity[128];
  writePeIdentity(identity, sizeof identity, 0x5F000001, 0x1000, nullptr);
  EXPECT_STREQ(identity, "pe:5F000001-00001000");
}

struct Utf8Case {
  std::u16string units;
  std::string utf8;
};

class Utf8FromUtf16Test : public ::testing::TestWithParam<Utf8Case> {};

// The code units of `text`, as the loader's list holds them.
std::vector<std::uint16_t> unitsOf(const std::u16string& text) {
  return std::vector<std::uint16_t>(text.begin(), text.end());
}

TEST_P(Utf8FromUtf16Test, ConvertsEachCharacterOnce) {
  char out[64];
  const std::vector<std::uint16_t> units = unitsOf(GetParam().units);
  std::size_t length = utf8FromUtf16(units.data(), units.size(), out, sizeof out);
  EXPECT_EQ(std::string(out, length), GetParam().utf8);
  EXPECT_EQ(out[length], '\0');
}

INSTANTIATE_TEST_SUITE_P(Characters, Utf8FromUtf16Test,
                         ::testing::Values(Utf8Case{u"C:\\a.dll", "C:\\a.dll"},
                                           Utf8Case{u"\u00e9", "\xC3\xA9"},
                                           Utf8Case{u"\u20ac", "\xE2\x82\xAC"},
                                           // A character outside the BMP is one 4-byte sequence,
                                           // never two 3-byte ones for its surrogates.
                                           Utf8Case{u"x\U0001D11Ey", "x\xF0\x9D\x84\x9Ey"},
                                           Utf8Case{u"\U0010FFFF", "\xF4\x8F\xBF\xBF"},
                                           // An unpaired surrogate stays a character of its own.
                                           Utf8Case{std::u16string(1, char16_t(0xD834)) + u"a",
                                                    "\xED\xA0\xB4"
                                                    "a"}));

TEST(Utf8FromUtf16Test, StopsBeforeACharacterThatDoesNotFit) {
  const std::vector<std::uint16_t> units = unitsOf(u"ab\U0001D11E");
  char out[5];
  EXPECT_EQ(utf8FromUtf16(units.data(), units.size(), out, sizeof out), 2u);
  EXPECT_STREQ(out, "ab");
}

}  // namespace
}  // namespace rt
