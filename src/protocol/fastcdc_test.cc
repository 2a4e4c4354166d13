/*
 * Checks FastCdc::cut and FastCdcReader against fixed reference chunk lengths, on a SplitMix64
 * byte stream and on zeros. The chunks are cut both in memory and by streaming through reads of
 * many sizes. Other tests cover an empty stream, a failing source, the gear table against its MD5
 * rule (using a small MD5 written here) and the bit counts of the two masks. The 20,000,000-byte
 * input is built once and shared.
 */
#include "protocol/fastcdc.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tolvo::protocol {
namespace {

// SplitMix64 from state 0, each output as 8 little-endian bytes: the input
// the reference cut points were computed on.
std::vector<uint8_t> splitmix_bytes(size_t n) {
  // When n is not a multiple of 8, the tail comes from the low bytes of the last output: for n =
  // 10 the second output gives only its two lowest bytes.
  std::vector<uint8_t> out(n);
  uint64_t state = 0;
  for (size_t i = 0; i < n; i += 8) {
    // One SplitMix64 step per 8 bytes: the state moves on by a fixed step, then a copy of it is
    // mixed.
    state += 0x9E3779B97F4A7C15ull;
    uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    for (size_t k = 0; k < 8 && i + k < n; ++k) out[i + k] = static_cast<uint8_t>(z >> (8 * k));
  }
  return out;
}

const std::vector<uint8_t>& splitmix_20m() {
  // Built on first use and kept for the whole run, since several vectors take prefixes of it.
  static const std::vector<uint8_t> bytes = splitmix_bytes(20000000);
  return bytes;
}

std::vector<size_t> cuts_in_memory(std::span<const uint8_t> data) {
  std::vector<size_t> lens;
  // Ends because cut returns at least one byte for any non-empty span; the lengths add up to the
  // input size.
  while (!data.empty()) {
    const size_t len = FastCdc::cut(data);
    lens.push_back(len);
    data = data.subspan(len);
  }
  return lens;
}

// Hands out the bytes in reads of the sizes a pattern gives, cycling.
class PatternSource final : public ByteSource {
 public:
  PatternSource(std::span<const uint8_t> data, std::vector<size_t> sizes)
      : data_(data), sizes_(std::move(sizes)) {}
  Result<size_t> read(std::span<uint8_t> out) override {
    // turn_ moves on with every call, including calls at the end, so the pattern keeps cycling.
    const size_t want = sizes_[turn_++ % sizes_.size()];
    // The count is also limited by the space offered and the bytes left; once none are left it is
    // 0, the end signal ByteSource allows.
    const size_t n = std::min({want, out.size(), data_.size() - pos_});
    if (n > 0) std::memcpy(out.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::span<const uint8_t> data_;
  std::vector<size_t> sizes_;
  size_t pos_ = 0;
  size_t turn_ = 0;
};

// Streams data through a FastCdcReader and returns the chunk lengths, checking that each chunk
// holds the right bytes and that consumed() ends equal to the input size.
std::vector<size_t> cuts_streamed(std::span<const uint8_t> data, std::vector<size_t> read_sizes) {
  PatternSource source(data, std::move(read_sizes));
  FastCdcReader reader(source);
  std::vector<size_t> lens;
  size_t pos = 0;
  for (;;) {
    auto chunk = reader.next();
    EXPECT_TRUE(chunk.has_value());
    // Stops on an error, already reported by the check above, or on the empty chunk that marks the
    // end.
    if (!chunk || chunk->empty()) break;
    // The chunk holds the stream's bytes at its place.
    EXPECT_TRUE(std::equal(chunk->begin(), chunk->end(), data.begin() + pos));
    pos += chunk->size();
    lens.push_back(chunk->size());
  }
  EXPECT_EQ(reader.consumed(), data.size());
  return lens;
}

TEST(FastCdcTest, SplitMixInputIsTheReferenceOne) {
  const std::vector<uint8_t> head(splitmix_20m().begin(), splitmix_20m().begin() + 8);
  // Pins the generator's first bytes, so a change to it fails here rather than showing up as
  // mismatched cuts.
  EXPECT_EQ(head, (std::vector<uint8_t>{0xaf, 0xcd, 0x1d, 0x7b, 0x39, 0xa8, 0x20, 0xe2}));
}

// One reference case: its cut lengths add up to length, e.g. 8388608 + 8388608 + 4194304 =
// 20971520 for the zeros.
struct Vector {
  const char* what;
  size_t length;  // of the SplitMix input, or of zeros
  bool zeros;
  std::vector<size_t> cuts;
};

// The 9,000,000-byte prefix shares the first three cuts of the full input, since each cut depends
// only on the bytes up to kMax ahead. Its fourth chunk, 954155 bytes, finds no match; the zeros
// are cut at kMax each time.
const std::vector<Vector>& vectors() {
  static const std::vector<Vector> v = {
      {"20,000,000 bytes", 20000000, false,
       {2351803, 3427900, 2266142, 2229936, 2624601, 5078632, 1469692, 551294}},
      {"its first 9,000,000", 9000000, false, {2351803, 3427900, 2266142, 954155}},
      {"one byte over the minimum", 524289, false, {524289}},
      {"one MiB", 1048576, false, {1048576}},
      {"exactly the minimum", 524288, false, {524288}},
      {"one byte", 1, false, {1}},
      {"20 MiB of zeros", 20971520, true, {8388608, 8388608, 4194304}},
  };
  return v;
}

std::vector<uint8_t> input_of(const Vector& v) {
  // Zero vectors do not touch the SplitMix input; the others copy its first length bytes.
  if (v.zeros) return std::vector<uint8_t>(v.length, 0);
  return std::vector<uint8_t>(splitmix_20m().begin(), splitmix_20m().begin() + v.length);
}

TEST(FastCdcTest, ReferenceCutsInMemory) {
  for (const Vector& v : vectors()) {
    EXPECT_EQ(cuts_in_memory(input_of(v)), v.cuts) << v.what;
  }
  // Empty input gives no chunks at all.
  EXPECT_TRUE(cuts_in_memory({}).empty());
}

TEST(FastCdcTest, ReferenceCutsWhateverTheReadSizes) {
  // {SIZE_MAX} asks for more than the reader ever offers, so each read fills all the free space;
  // {1} forces a refill loop of one byte per read.
  const std::vector<std::pair<const char*, std::vector<size_t>>> patterns = {
      {"one byte at a time", {1}},
      {"odd sizes", {7, 65537, 1, 3000001, 13}},
      {"the whole input at once", {SIZE_MAX}},
      {"exactly the buffer", {FastCdc::kMax}},
  };
  for (const auto& [name, sizes] : patterns) {
    for (const Vector& v : vectors()) {
      // Byte by byte, the 20 MB inputs take long under the sanitizers for
      // nothing the shorter ones do not show.
      if (sizes == std::vector<size_t>{1} && v.length > 9000000) continue;
      EXPECT_EQ(cuts_streamed(input_of(v), sizes), v.cuts) << v.what << ", " << name;
    }
  }
}

TEST(FastCdcTest, EmptyStreamGivesNoChunk) {
  // A source with no bytes answers its first read with 0.
  PatternSource source({}, {5});
  FastCdcReader reader(source);
  auto chunk = reader.next();
  ASSERT_TRUE(chunk.has_value());
  EXPECT_TRUE(chunk->empty());
}

TEST(FastCdcTest, ReadErrorIsPassedOn) {
  class Failing final : public ByteSource {
   public:
    // Every read fails with an OS error of code 5; the test checks only that the code comes back
    // unchanged.
    Result<size_t> read(std::span<uint8_t>) override { return fail(Error::os(5)); }
  } source;
  FastCdcReader reader(source);
  auto chunk = reader.next();
  ASSERT_FALSE(chunk.has_value());
  EXPECT_EQ(chunk.error().code(), 5);
}

// MD5 (RFC 1321) of a short message, for checking the gear table against
// the rule it was made by.
std::array<uint8_t, 16> md5(const std::vector<uint8_t>& message) {
  // Rotation amounts for each round, four values repeated across each group of 16 rounds.
  static const uint32_t s[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                                 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                                 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                                 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};
  uint32_t k[64];
  for (int i = 0; i < 64; ++i) {
    // Round constants: the absolute sine of 1 to 64, scaled by 2^32 and truncated.
    k[i] = static_cast<uint32_t>(std::floor(std::fabs(std::sin(i + 1.0)) * 4294967296.0));
  }
  std::vector<uint8_t> m = message;
  const uint64_t bits = message.size() * 8;
  // Padding is a 0x80 byte, then zeros up to 56 modulo 64, then the bit length in 8 little-endian
  // bytes; 64 input bytes thus become two 64-byte blocks.
  m.push_back(0x80);
  while (m.size() % 64 != 56) m.push_back(0);
  for (int i = 0; i < 8; ++i) m.push_back(static_cast<uint8_t>(bits >> (8 * i)));
  uint32_t a0 = 0x67452301, b0 = 0xefcdab89, c0 = 0x98badcfe, d0 = 0x10325476;
  auto rotl = [](uint32_t x, uint32_t c) { return (x << c) | (x >> (32 - c)); };
  for (size_t off = 0; off < m.size(); off += 64) {
    uint32_t w[16];
    for (int i = 0; i < 16; ++i) {
      // Each block is read as 16 little-endian words; the top byte is cast first so that the shift
      // by 24 happens in uint32_t.
      w[i] = m[off + 4 * i] | (m[off + 4 * i + 1] << 8) | (m[off + 4 * i + 2] << 16) |
             (static_cast<uint32_t>(m[off + 4 * i + 3]) << 24);
    }
    uint32_t a = a0, b = b0, c = c0, d = d0;
    for (int i = 0; i < 64; ++i) {
      uint32_t f;
      int g;
      if (i < 16) {
        f = (b & c) | (~b & d), g = i;
      } else if (i < 32) {
        f = (d & b) | (~d & c), g = (5 * i + 1) % 16;
      } else if (i < 48) {
        f = b ^ c ^ d, g = (3 * i + 5) % 16;
      } else {
        f = c ^ (b | ~d), g = (7 * i) % 16;
      }
      f = f + a + k[i] + w[g];
      a = d, d = c, c = b, b = b + rotl(f, s[i]);
    }
    a0 += a, b0 += b, c0 += c, d0 += d;
  }
  std::array<uint8_t, 16> out;
  const uint32_t words[4] = {a0, b0, c0, d0};
  // The digest is the four state words, each written little-endian.
  for (int i = 0; i < 16; ++i) out[i] = static_cast<uint8_t>(words[i / 4] >> (8 * (i % 4)));
  return out;
}

TEST(FastCdcTest, GearTableFollowsItsRule) {
  // The helper itself, on the RFC's own example.
  const std::string abc = "abc";
  const auto d = md5(std::vector<uint8_t>(abc.begin(), abc.end()));
  // Only the first and last bytes of the digest of "abc" are compared.
  EXPECT_EQ(d[0], 0x90);
  EXPECT_EQ(d[15], 0x72);

  for (size_t i = 0; i < 256; ++i) {
    const auto digest = md5(std::vector<uint8_t>(64, static_cast<uint8_t>(i)));
    uint64_t want = 0;
    // The first 8 digest bytes, read big-endian.
    for (int b = 0; b < 8; ++b) want = (want << 8) | digest[b];
    EXPECT_EQ(FastCdc::gear()[i], want) << i;
  }
  // Two entries are pinned directly, so the check does not rest on the helper alone.
  EXPECT_EQ(FastCdc::gear()[0], 0x3b5d3c7d207e37dcull);
  EXPECT_EQ(FastCdc::gear()[255], 0xaabd2b2a451504e1ull);
}

TEST(FastCdcTest, MasksHaveTheirBitCounts) {
  // __builtin_popcountll is a GCC and Clang builtin that counts one bits.
  EXPECT_EQ(__builtin_popcountll(FastCdc::kMaskS), 22);
  EXPECT_EQ(__builtin_popcountll(FastCdc::kMaskL), 20);
}

}  // namespace
}  // namespace tolvo::protocol
