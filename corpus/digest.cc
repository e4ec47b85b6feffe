/*
 * Hashes bytes with SHA-256 and builds the ordered bytes that the corpus digest is taken over.
 * Input to the hash collects in a 64-byte buffer, and each full block is mixed into eight state
 * words; finishing pads through the same update path, so a finished object must not be fed or
 * asked again. Separately, a folder's sorted names are cut into runs at the places where its
 * subfolders' finished parts belong. Those parts must already be complete, so folders are put
 * together from the deepest up.
 */
#include "digest.h"

#include <algorithm>
#include <cstring>

namespace corpus {

namespace {

constexpr std::array<std::uint32_t, 64> kRound = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

std::uint32_t rotate(std::uint32_t value, int bits) {
  // bits must stay within 1 to 31, since a shift by 32 is undefined.
  return (value >> bits) | (value << (32 - bits));
}

std::string joined(std::string_view prefix, const std::vector<std::string>& names,
                   std::size_t first, std::size_t last) {
  std::size_t size = 0;
  for (std::size_t i = first; i < last; ++i) size += prefix.size() + names[i].size() + 1;
  std::string out;
  out.reserve(size);
  for (std::size_t i = first; i < last; ++i) {
    out += prefix;
    out += names[i];
    out += '\0';
  }
  return out;
}

}  // namespace

Sha256::Sha256()
    : state_{0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
             0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19} {}

void Sha256::block(const unsigned char* data) {
  std::array<std::uint32_t, 64> w{};
  for (std::size_t i = 0; i < 16; ++i) {
    const unsigned char* word = data + 4 * i;
    // Big-endian whatever the machine; the casts keep a high first byte from being shifted into an
    // int's sign bit.
    w[i] = static_cast<std::uint32_t>(word[0]) << 24 | static_cast<std::uint32_t>(word[1]) << 16 |
           static_cast<std::uint32_t>(word[2]) << 8 | word[3];
  }
  for (int i = 16; i < 64; ++i) {
    const std::uint32_t s0 = rotate(w[i - 15], 7) ^ rotate(w[i - 15], 18) ^ (w[i - 15] >> 3);
    const std::uint32_t s1 = rotate(w[i - 2], 17) ^ rotate(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  std::array<std::uint32_t, 8> v = state_;
  for (int i = 0; i < 64; ++i) {
    const std::uint32_t s1 = rotate(v[4], 6) ^ rotate(v[4], 11) ^ rotate(v[4], 25);
    const std::uint32_t choice = (v[4] & v[5]) ^ (~v[4] & v[6]);
    const std::uint32_t t1 = v[7] + s1 + choice + kRound[i] + w[i];
    const std::uint32_t s0 = rotate(v[0], 2) ^ rotate(v[0], 13) ^ rotate(v[0], 22);
    const std::uint32_t majority = (v[0] & v[1]) ^ (v[0] & v[2]) ^ (v[1] & v[2]);
    const std::uint32_t t2 = s0 + majority;
    // The list is built in full from the old values before it is assigned, so no word is
    // overwritten early.
    v = {t1 + t2, v[0], v[1], v[2], v[3] + t1, v[4], v[5], v[6]};
  }
  for (int i = 0; i < 8; ++i) state_[i] += v[i];
}

void Sha256::update(std::string_view data) {
  total_ += data.size();
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  std::size_t size = data.size();
  if (pendingSize_ > 0) {
    const std::size_t take = std::min(size, pending_.size() - pendingSize_);
    std::memcpy(pending_.data() + pendingSize_, bytes, take);
    pendingSize_ += take;
    bytes += take;
    size -= take;
    // A block still short of 64 bytes waits for the next call; going on would reset the count and
    // lose it.
    if (pendingSize_ < pending_.size()) return;
    block(pending_.data());
    pendingSize_ = 0;
  }
  for (; size >= 64; bytes += 64, size -= 64) block(bytes);
  std::memcpy(pending_.data(), bytes, size);
  pendingSize_ = size;
}

std::string Sha256::hexDigest() {
  // Taken before the padding, because update() counts padding bytes in total_ too.
  const std::uint64_t bits = total_ * 8;
  const unsigned char one = 0x80;
  update(std::string_view(reinterpret_cast<const char*>(&one), 1));
  const char zero[64] = {};
  // Leaves exactly 8 bytes of a block for the length. After "abc" and the 0x80 byte, 4 are pending
  // and 52 zeros follow; with 57 pending the length no longer fits, so 63 zeros run on into a
  // second block.
  const std::size_t fill = (pendingSize_ <= 56 ? 56 : 120) - pendingSize_;
  update(std::string_view(zero, fill));
  unsigned char length[8];
  for (int i = 0; i < 8; ++i) length[i] = static_cast<unsigned char>(bits >> (56 - 8 * i));
  update(std::string_view(reinterpret_cast<const char*>(length), 8));
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::uint32_t word : state_) {
    for (int shift = 28; shift >= 0; shift -= 4) out += kHex[(word >> shift) & 0xF];
  }
  return out;
}

Pieces folderPieces(std::string_view prefix, std::vector<std::string>& leaves,
                    std::vector<FolderPart>& folders) {
  // std::string compares bytes as unsigned, so names with bytes above 0x7F sort last, as the
  // digest's order needs.
  std::sort(leaves.begin(), leaves.end());
  std::sort(folders.begin(), folders.end(),
            [](const FolderPart& a, const FolderPart& b) { return a.first < b.first; });
  Pieces pieces;
  std::size_t start = 0;
  for (FolderPart& folder : folders) {
    // The folder's name carries its slash, so "a/" lands after "a-b" and before "a0". Folders are
    // sorted too, so the search can begin where the last run ended.
    const std::size_t at = static_cast<std::size_t>(
        std::lower_bound(leaves.begin() + static_cast<std::ptrdiff_t>(start), leaves.end(),
                         folder.first) -
        leaves.begin());
    if (at > start) pieces.push_back(joined(prefix, leaves, start, at));
    // Moved, not copied, so a deep path's bytes are not duplicated at each level; the caller's
    // parts are used up.
    for (std::string& piece : folder.second) pieces.push_back(std::move(piece));
    start = at;
  }
  if (start < leaves.size()) pieces.push_back(joined(prefix, leaves, start, leaves.size()));
  return pieces;
}

}  // namespace corpus
