// The corpus digest: SHA-256 over every path of a corpus, in the order of
// the paths' bytes, each path followed by a NUL. It names a corpus as it was
// walked, so that shards of one corpus can be told from shards of another.
//
// The walk lists folder by folder, not in path order; the digest's bytes are
// put together folder by folder as each one's walk ends. All the paths under
// a subfolder sort together, where the subfolder's name and a slash would
// among its folder's entries (no name holds a slash), so a folder's part of
// the digest is its own paths and its subfolders' parts, merged by name.
// Pure: no file system here.
#ifndef SCANHARNESS_CORPUS_DIGEST_H
#define SCANHARNESS_CORPUS_DIGEST_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corpus {

// SHA-256 (FIPS 180-4), fed in pieces of any size.
class Sha256 {
 public:
  Sha256();
  void update(std::string_view data);
  // The digest as 64 lowercase hexadecimal digits; the object is spent.
  std::string hexDigest();

 private:
  void block(const unsigned char* data);
  std::array<std::uint32_t, 8> state_;
  std::array<unsigned char, 64> pending_{};
  std::size_t pendingSize_ = 0;
  std::uint64_t total_ = 0;
};

// One folder's part of the digest, in order: pieces of bytes, each some
// paths with a NUL after each.
using Pieces = std::vector<std::string>;

// A subfolder's part, under its name and a slash.
using FolderPart = std::pair<std::string, Pieces>;

// The part of the folder whose paths begin with `prefix` (empty for the
// corpus itself, else its path and a slash): `leaves` are the names of its
// entries that are paths of their own (files, entries that have a reason
// instead of a scan), `folders` its subfolders' parts. Both are sorted here.
Pieces folderPieces(std::string_view prefix, std::vector<std::string>& leaves,
                    std::vector<FolderPart>& folders);

}  // namespace corpus

#endif
