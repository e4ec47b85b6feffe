#include "digest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace corpus {
namespace {

struct Vector {
  std::string input;
  const char* digest;
};

TEST(Sha256, GivesTheStandardsDigestsHoweverItIsFed) {
  const std::vector<Vector> vectors = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Vector& vector : vectors) {
    // Whole, and in pieces that cross the blocks' bounds unevenly.
    for (std::size_t piece : {vector.input.size() + 1, std::size_t{1}, std::size_t{63},
                              std::size_t{65}, std::size_t{1000}}) {
      Sha256 digest;
      for (std::size_t at = 0; at < vector.input.size(); at += piece) {
        digest.update(std::string_view(vector.input).substr(at, piece));
      }
      EXPECT_EQ(digest.hexDigest(), vector.digest) << vector.input.size() << " by " << piece;
    }
  }
}

// A folder of the walk in a fake tree: its names that are paths of their
// own, and its subfolders.
struct Folder {
  std::vector<std::string> leaves;
  std::map<std::string, Folder> folders;
};

Pieces piecesOf(const std::string& prefix, Folder folder) {
  std::vector<FolderPart> parts;
  for (auto& [name, inner] : folder.folders) {
    parts.emplace_back(name + "/", piecesOf(prefix + name + "/", inner));
  }
  return folderPieces(prefix, folder.leaves, parts);
}

void pathsOf(const std::string& prefix, const Folder& folder, std::vector<std::string>* out) {
  for (const std::string& leaf : folder.leaves) out->push_back(prefix + leaf);
  for (const auto& [name, inner] : folder.folders) pathsOf(prefix + name + "/", inner, out);
}

TEST(FolderPieces, PutTogetherEveryPathInTheOrderOfItsBytes) {
  // Names that sort otherwise than their folders: "a-b" and "a.b" before
  // "a/", "a0" after; a file and a folder whose names only differ at the
  // end; bytes above 0x7F; an empty folder; a folder of folders only.
  Folder tree;
  tree.leaves = {"b", "a0", "a.b", "\xff", "a-b", "a"};
  tree.folders["a"].leaves = {"z", "y", "x!", "x0"};
  tree.folders["a"].folders["x"].leaves = {"deep", "\x01"};
  tree.folders["a-"].leaves = {"q"};
  tree.folders["empty"];
  tree.folders["only folders"].folders["inner"].leaves = {"one"};
  tree.folders["\xfe"].leaves = {"high"};
  std::vector<std::string> paths;
  pathsOf("", tree, &paths);
  std::sort(paths.begin(), paths.end(), [](const std::string& a, const std::string& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
      return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
    });
  });
  std::string expected;
  for (const std::string& path : paths) expected += path + '\0';
  std::string joined;
  for (const std::string& piece : piecesOf("", tree)) joined += piece;
  EXPECT_EQ(joined, expected);
  Folder none;
  EXPECT_TRUE(piecesOf("", none).empty());
}

}  // namespace
}  // namespace corpus
