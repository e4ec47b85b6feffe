/*
 * Checks export lookup against small images built in memory, whose tables each test can then
 * damage one field at a time. FakeImage lays out the headers and tables in a byte vector and
 * serves them through a bounds-checked reader, so a stray address becomes a failed read. On
 * Windows, a last test compares the lookup with the loader's own answers for a library loaded in
 * the process.
 */
#include "pe_exports.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#endif

namespace rt::pe {
namespace {

// An image of one region: headers, an export directory, and its tables.
struct FakeImage {
  static constexpr std::uint64_t kBase = 0x10000000;
  // Zero-filled, so a field that the constructor leaves out reads as 0. Offsets into it are
  // image-relative addresses.
  std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(0x3000);

  // Does no bounds check: `at + count` must stay within the 0x3000 bytes.
  void put(std::uint32_t at, const void* data, std::size_t count) {
    std::memcpy(bytes.data() + at, data, count);
  }
  void put32(std::uint32_t at, std::uint32_t value) { put(at, &value, 4); }
  void put16(std::uint32_t at, std::uint16_t value) { put(at, &value, 2); }
  void putText(std::uint32_t at, const std::string& text) {
    put(at, text.c_str(), text.size() + 1);
  }

  // Headers of a PE32+ (wide) or PE32 image; exports at 0x1000, `size`.
  FakeImage(bool wide, const std::string& name, const std::vector<std::string>& names,
            std::uint32_t size = 0x800) {
    // The smallest set of headers that exportsOf accepts: the DOS magic, the PE header's offset,
    // its signature and the optional header's magic.
    put16(0, 0x5A4D);
    put32(0x3C, 0x80);
    put32(0x80, 0x4550);
    put16(0x80 + 24, wide ? 0x20B : 0x10B);
    // 0x108 for PE32+, 0xF8 for PE32.
    const std::uint32_t directories = 0x80 + 24 + (wide ? 112 : 96);
    put32(directories, 0x1000);
    put32(directories + 4, size);
    const auto count = static_cast<std::uint32_t>(names.size());
    put32(0x1000 + 12, 0x1400);  // the image's name
    put32(0x1000 + 20, count);   // functions
    put32(0x1000 + 24, count);   // names
    put32(0x1000 + 28, 0x1100);  // function addresses
    put32(0x1000 + 32, 0x1200);  // name addresses
    put32(0x1000 + 36, 0x1300);  // ordinals
    putText(0x1400, name);
    // The names' texts are packed one after another from here, each with its zero.
    std::uint32_t text = 0x1500;
    for (std::uint32_t i = 0; i < count; ++i) {
      // Ordinals in reverse, so that a name's ordinal is not its index.
      const std::uint32_t ordinal = count - 1 - i;
      put32(0x1200 + 4 * i, text);
      putText(text, names[i]);
      text += static_cast<std::uint32_t>(names[i].size() + 1);
      put16(0x1300 + 2 * i, static_cast<std::uint16_t>(ordinal));
      // With five names, the first has ordinal 4, so its address 0x2000 goes to slot 4, at 0x1110.
      // The default directory ends at 0x1800, so these addresses do not count as forwarders.
      put32(0x1100 + 4 * ordinal, 0x2000 + 0x10 * i);
    }
  }

  // Refuses a range that is not wholly inside the image, and then leaves `out` untouched.
  static bool read(void* raw, std::uint64_t address, void* out, std::size_t count) {
    auto* self = static_cast<FakeImage*>(raw);
    if (address < kBase || address + count > kBase + self->bytes.size()) return false;
    std::memcpy(out, self->bytes.data() + (address - kBase), count);
    return true;
  }
  // Holds a pointer to this image, which must outlive it and stay in place. The lookups here call
  // only the reader, so the other function is null.
  Memory memory() { return {read, nullptr, this}; }
};

TEST(PeExports, FindsTheNameAndEveryExportOfBothWidths) {
  // Must be in strcmp order for the binary search: '_' (0x5F) sorts before the lower-case letters.
  const std::vector<std::string> names = {"_exit", "abort", "calloc", "signal", "strlen"};
  for (bool wide : {true, false}) {
    SCOPED_TRACE(wide ? "PE32+" : "PE32");
    FakeImage image(wide, "msvcrt.dll", names);
    char name[32];
    ASSERT_TRUE(exportedName(image.memory(), FakeImage::kBase, name, sizeof name));
    EXPECT_STREQ(name, "msvcrt.dll");
    // The name needs 11 bytes with its zero.
    EXPECT_FALSE(exportedName(image.memory(), FakeImage::kBase, name, 5)) << "does not fit";
    for (std::size_t i = 0; i < names.size(); ++i) {
      EXPECT_EQ(exportAddress(image.memory(), FakeImage::kBase, names[i].c_str()),
                FakeImage::kBase + 0x2000 + 0x10 * i)
          << names[i];
    }
    // Misses before the first name, after the last and between two, with a different case, a
    // longer name and a bare prefix among them.
    for (const char* missing : {"", "Abort", "aborts", "zzz", "_"}) {
      EXPECT_EQ(exportAddress(image.memory(), FakeImage::kBase, missing), 0u) << missing;
    }
  }
}

TEST(PeExports, AnswersNothingForForwardersAndBrokenImages) {
  // The export's address lies inside the directory: a forwarder's text.
  FakeImage forwarding(true, "api.dll", {"abort"}, 0x1100);
  // Slot 0 of the function addresses: 0x1050 falls in the directory's range, 0x1000 to 0x2100.
  forwarding.put32(0x1100, 0x1050);
  EXPECT_EQ(exportAddress(forwarding.memory(), FakeImage::kBase, "abort"), 0u);

  FakeImage noMagic(true, "x.dll", {"abort"});
  noMagic.put16(0, 0);
  FakeImage outside(true, "x.dll", {"abort"});
  outside.put32(0x1000 + 32, 0x7FFF0000);  // name addresses past the image
  FakeImage badOrdinal(true, "x.dll", {"abort"});
  // The one name now has ordinal 9 in a table of one function.
  badOrdinal.put16(0x1300, 9);
  for (FakeImage* image : {&noMagic, &outside, &badOrdinal}) {
    EXPECT_EQ(exportAddress(image->memory(), FakeImage::kBase, "abort"), 0u);
  }
  char name[16];
  EXPECT_FALSE(exportedName(noMagic.memory(), FakeImage::kBase, name, sizeof name));
}

#if defined(_WIN32)
// The system's own library (which forwards nothing), read in this process,
// agrees with the loader.
TEST(PeExports, AgreesWithTheLoaderOnALiveImage) {
  // Takes no reference on the library, so there is nothing to release.
  HMODULE kernel = GetModuleHandleA("ntdll.dll");
  ASSERT_NE(kernel, nullptr);
  // Copies directly, since the image is mapped in this process; it has no way to report a failed
  // read.
  Memory memory = {[](void*, std::uint64_t address, void* out, std::size_t count) {
                     std::memcpy(out, reinterpret_cast<const void*>(address), count);
                     return true;
                   },
                   nullptr, nullptr};
  const auto base = reinterpret_cast<std::uintptr_t>(kernel);
  char name[32];
  ASSERT_TRUE(exportedName(memory, base, name, sizeof name));
  EXPECT_STREQ(name, "ntdll.dll");
  for (const char* wanted : {"DbgBreakPoint", "NtClose", "RtlRaiseException"}) {
    EXPECT_EQ(
        exportAddress(memory, base, wanted),
        reinterpret_cast<std::uintptr_t>(reinterpret_cast<void*>(GetProcAddress(kernel, wanted))))
        << wanted;
  }
}
#endif

}  // namespace
}  // namespace rt::pe
