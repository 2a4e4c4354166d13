/*
 * Checks the BLAKE3 wrappers against fixed digests, plain and keyed, for inputs of chosen lengths.
 * It also checks that the span and string overloads agree, and that hashing in pieces of many
 * sizes gives the one-shot digest. Finally it checks that finalize can be followed by more data.
 * All inputs come from pattern(), so each length always has the same content.
 */
#include "protocol/blake3.h"

#include <string>

#include <gtest/gtest.h>

namespace tolvo::protocol {
namespace {

// Byte i is i % 251, so that chunk and block boundaries never line up with
// the pattern.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i % 251);
  return s;
}

// The 32-character text fills the key exactly.
const std::array<uint8_t, 32> kKey = [] {
  std::array<uint8_t, 32> k{};
  const std::string_view text = "whats the Elvish word for friend";
  std::copy(text.begin(), text.end(), k.begin());
  return k;
}();

// Digests from the b3sum tool (plain, and --keyed with kKey on stdin).
struct KnownAnswer {
  // The lengths sit on and beside multiples of BLAKE3's 1024-byte chunk, plus one long input of
  // many chunks.
  size_t len;
  const char* plain;
  const char* keyed;
} const kKnownAnswers[] = {
    {0, "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262",
     "92b2b75604ed3c761f9d6f62392c8a9227ad0ea3f09573e783f1498a4ed60d26"},
    {1, "2d3adedff11b61f14c886e35afa036736dcd87a74d27b5c1510225d0f592e213",
     "6d7878dfff2f485635d39013278ae14f1454b8c0a3a2d34bc1ab38228a80c95b"},
    {1023, "10108970eeda3eb932baac1428c7a2163b0e924c9a9e25b35bba72b28f70bd11",
     "c951ecdf03288d0fcc96ee3413563d8a6d3589547f2c2fb36d9786470f1b9d6e"},
    {1024, "42214739f095a406f3fc83deb889744ac00df831c10daa55189b5d121c855af7",
     "75c46f6f3d9eb4f55ecaaee480db732e6c2105546f1e675003687c31719c7ba4"},
    {1025, "d00278ae47eb27b34faecf67b4fe263f82d5412916c1ffd97c8cb7fb814b8444",
     "357dc55de0c7e382c900fd6e320acc04146be01db6a8ce7210b7189bd664ea69"},
    {2048, "e776b6028c7cd22a4d0ba182a8bf62205d2ef576467e838ed6f2529b85fba24a",
     "879cf1fa2ea0e79126cb1063617a05b6ad9d0b696d0d757cf053439f60a99dd1"},
    {3072, "b98cb0ff3623be03326b373de6b9095218513e64f1ee2edd2525c7ad1e5cffd2",
     "044a0e7b172a312dc02a4c9a818c036ffa2776368d7f528268d2e6b5df191770"},
    {100000, "d93c23eedaf165a7e0be908ba86f1a7a520d568d2d13cde787c8580c5c72cc54",
     "74c836d008247adebbc032d1bced2e71d19050b5c39fa03c43d4160ad8d17073"},
};

TEST(Blake3Test, KnownAnswers) {
  for (const auto& c : kKnownAnswers) {
    const std::string data = pattern(c.len);
    EXPECT_EQ(blake3(data).fmt(), c.plain) << c.len;
    EXPECT_EQ(blake3_keyed(kKey, data).fmt(), c.keyed) << c.len;
  }
}

TEST(Blake3Test, SpanAndStringOverloadsAgree) {
  const std::string data = pattern(1025);
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(data.data()), data.size());
  EXPECT_EQ(blake3(bytes), blake3(data));
  EXPECT_EQ(blake3_keyed(kKey, bytes), blake3_keyed(kKey, data));
}

TEST(Blake3Test, IncrementalEqualsOneShotAcrossChunkBoundaries) {
  const std::string data = pattern(100000);
  // The piece sizes straddle the 64-byte block and the 1024-byte chunk, so updates end inside, on
  // and just past those boundaries. 4096 covers several chunks per update.
  for (size_t piece : {1, 63, 64, 1000, 1024, 1025, 4096}) {
    Blake3Hasher plain, keyed(kKey);
    for (size_t pos = 0; pos < data.size(); pos += piece) {
      plain.update(std::string_view(data).substr(pos, piece));
      keyed.update(std::string_view(data).substr(pos, piece));
    }
    // Entry 7 is the 100000-byte input, the same length as data here.
    EXPECT_EQ(plain.finalize().fmt(), kKnownAnswers[7].plain) << piece;
    EXPECT_EQ(keyed.finalize().fmt(), kKnownAnswers[7].keyed) << piece;
  }
}

TEST(Blake3Test, FinalizeLeavesStateForMoreData) {
  Blake3Hasher h;
  // The second digest must equal blake3("abc"), so finalize neither consumed nor reset the
  // buffered "ab".
  h.update(std::string_view("ab"));
  EXPECT_EQ(h.finalize(), blake3("ab"));
  h.update(std::string_view("c"));
  EXPECT_EQ(h.finalize(), blake3("abc"));
}

}  // namespace
}  // namespace tolvo::protocol
