/*
 * Builds a small directory tree for each test, lists it through the portable listing calls and
 * compares what comes back with what the POSIX search must deliver. The outcome of a listing is
 * not returned but left in the shared listingStatus: 0 means the DirListing holds an entry,
 * anything else ends or fails the listing. It must therefore be read before another listing
 * starts.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>

#include "dir_listing.h"
#include "dir_listing_test_support.h"
#include "run_process.h"

namespace rt {
namespace {

namespace fs = std::filesystem;

class PosixListingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char templ[] = "/tmp/listing-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    dir = templ;
  }
  void TearDown() override { fs::remove_all(dir); }
  // The mode given to open is cut by the process's umask, so chmod sets it again exactly. A name
  // with a directory part, such as "sub/inner.txt", needs that directory to exist already.
  void file(const std::string& name, mode_t mode = 0644) {
    int fd = open((dir / name).c_str(), O_CREAT | O_WRONLY, mode);
    ASSERT_GE(fd, 0);
    close(fd);
    chmod((dir / name).c_str(), mode);
  }
  // name -> complete attributes, for everything the listing delivers.
  std::map<std::string, std::uint32_t> listAll(const std::string& pattern,
                                               std::uint32_t requested) {
    std::map<std::string, std::uint32_t> found;
    DirListing listing;
    listFirst(pattern.c_str(), requested, listing);
    while (listingStatus == 0) {
      found[std::string(listing.name, listing.nameLength)] = completeAttributes(listing);
      listNext(listing);
    }
    EXPECT_EQ(listingStatus, 18);
    return found;
  }
  fs::path dir;
};

TEST_F(PosixListingTest, AttributesFollowTheEntryType) {
  file("plain");
  file(".hidden");
  file("readonly", 0444);
  fs::create_directory(dir / "sub");
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0644), 0);
  int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  std::string socketPath = (dir / "sock").string();
  // Strictly less, so that strcpy's terminating null fits in sun_path too.
  ASSERT_LT(socketPath.size(), sizeof address.sun_path);
  std::strcpy(address.sun_path, socketPath.c_str());
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // The targets are relative, so they resolve from the directory that holds the link. "missing" is
  // never created: the stat of "dangling" fails, which makes it a system entry.
  fs::create_symlink("plain", dir / "to-file");
  fs::create_symlink("readonly", dir / "to-readonly");
  fs::create_symlink("sub", dir / "to-dir");
  fs::create_symlink("missing", dir / "dangling");

  const std::map<std::string, std::uint32_t> expected = {
      {".", kDirectory | kHidden},
      {"..", kDirectory | kHidden},
      {"plain", kArchive},
      {".hidden", kHidden | kArchive},
      {"readonly", kReadOnly | kArchive},
      {"sub", kDirectory},
      {"fifo", kSystem},
      {"sock", kSystem},
      {"to-file", kArchive},
      {"to-readonly", kReadOnly | kArchive},
      {"to-dir", kDirectory},
      {"dangling", kSystem},
  };
  EXPECT_EQ(listAll((dir / "*.*").string(), 0x3F), expected);

  // The harness's own request: no directories, and links to them neither.
  std::map<std::string, std::uint32_t> scanned = expected;
  // 39 is 0x27, which is 0x3F without 0x18. "to-dir" goes as well because its target, not the link
  // itself, decides its kind.
  for (const char* name : {".", "..", "sub", "to-dir"}) scanned.erase(name);
  EXPECT_EQ(listAll((dir / "*.*").string(), 39), scanned);
  close(sock);
}

TEST_F(PosixListingTest, RelativePatternsNameTheCurrentDirectory) {
  file("a.txt");
  file("b.bin");
  fs::create_directory(dir / "sub");
  file("sub/inner.txt");
  char previous[4096];
  ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
  // The working directory belongs to the whole process, so it is put back before the results are
  // checked and before TearDown deletes the directory.
  ASSERT_EQ(chdir(dir.c_str()), 0);
  auto all = listAll("*.*", 39);
  auto texts = listAll("*.txt", 39);
  auto inner = listAll("sub/*.*", 39);
  ASSERT_EQ(chdir(previous), 0);
  // Just a.txt and b.bin: "sub", "." and ".." are directories, which 39 does not ask for.
  EXPECT_EQ(all.size(), 2u);
  EXPECT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts.count("a.txt"), 1u);
  EXPECT_EQ(inner.count("inner.txt"), 1u);
}

TEST_F(PosixListingTest, FailuresHaveTheirWindowsNumbers) {
  file("plain");
  struct Case {
    std::string pattern;
    std::int16_t status;
  };
  // findFirst reports 2 when nothing matches, yet listingStatus shows 18. The last pattern ends in
  // a slash, so its wildcard is empty and no directory is opened.
  const Case cases[] = {
      {(dir / "*.none").string(), 18},      // nothing matched
      {(dir / "missing/*.*").string(), 3},  // no such directory
      {(dir / "plain/*.*").string(), 3},    // not a directory
      {(dir / "").string(), 18},            // no wildcard at all
  };
  for (const Case& c : cases) {
    DirListing listing;
    listFirst(c.pattern.c_str(), 39, listing);
    EXPECT_EQ(listingStatus, c.status) << c.pattern;
  }
}

TEST_F(PosixListingTest, AnUnreadableDirectoryIsAccessDenied) {
  fs::create_directory(dir / "closed");
  // mkdtemp creates the directory with mode 0700; opened up, it lets the unprivileged child
  // through, so the refusal comes from "closed" itself.
  chmod(dir.c_str(), 0755);
  chmod((dir / "closed").c_str(), 0);
  // Root reads every directory, so the listing runs in a child that has
  // given up its privileges.
  e2e::RunOptions options;
  if (geteuid() == 0) options.runAsUid = 65534;
  const std::string pattern = (dir / "closed/*.*").string();
  e2e::RunResult result = e2e::runInChild(
      [&] {
        DirListing listing;
        listFirst(pattern.c_str(), 39, listing);
        // The child's listingStatus is its own copy, so the value travels back as the exit status,
        // which keeps only the low eight bits; 5 fits.
        _exit(listingStatus);
      },
      options);
  ASSERT_TRUE(result.exited) << result.describe();
  EXPECT_EQ(result.exitStatus, 5);
}

}  // namespace
}  // namespace rt
