/*
 * Exercises chunk packs through push and parse. It covers the exact record layout, the empty body
 * and the empty chunk, and every way a body can end inside a record. It also checks which hash a
 * mismatch reports, that the first bad record wins, and that entries view the body without
 * copying. Random round trips and the abort on chunks too long for the length field complete it.
 * pack_of builds well-formed packs that the tests then damage.
 */
#include "protocol/chunk_pack.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/blake3.h"
#include "util/random.h"

namespace tolvo::protocol {
namespace {

std::string pack_of(const std::vector<std::string>& chunks) {
  std::string body;
  for (const auto& c : chunks) ChunkPack::push(body, blake3(c), c);
  return body;
}

TEST(ChunkPackTest, PushWritesHashBigEndianLengthAndBytes) {
  std::string body = "prefix";
  const Hash h = blake3("abc");
  ChunkPack::push(body, h, std::string(0x0102, 'x'));
  // The 6 prefix bytes stay, followed by a 36-byte header and the 258 (0x0102) chunk bytes.
  ASSERT_EQ(body.size(), 6 + 36 + 0x0102u);
  EXPECT_EQ(body.substr(6, 32),
            std::string(reinterpret_cast<const char*>(h.bytes.data()), h.bytes.size()));
  // The length field follows the 32 hash bytes, at offset 6 + 32 = 38.
  EXPECT_EQ(body.substr(38, 4), std::string("\x00\x00\x01\x02", 4));
  EXPECT_EQ(body.substr(42), std::string(0x0102, 'x'));
}

TEST(ChunkPackTest, EmptyBodyIsEmptyPack) {
  auto r = ChunkPack::parse("");
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->empty());
}

TEST(ChunkPackTest, ZeroLengthChunkWithTheEmptyDigest) {
  const std::string body = pack_of({""});
  ASSERT_EQ(body.size(), 36u);
  auto r = ChunkPack::parse(body);
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].hash().fmt(), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  EXPECT_TRUE((*r)[0].bytes().empty());
}

TEST(ChunkPackTest, TruncatedBodies) {
  const std::string good = pack_of({"first chunk", "second"});
  std::vector<std::string> bodies;
  // Every prefix of 1 to 35 bytes ends inside the first header.
  for (size_t n = 1; n < 36; ++n) bodies.push_back(good.substr(0, n));  // inside a header
  bodies.push_back(good.substr(0, good.size() - 1));                    // last chunk short
  // The first record is 36 + 11 = 47 bytes, so 67 bytes stop 20 bytes into the second header.
  bodies.push_back(good.substr(0, 36 + 11 + 20));                       // second header cut
  // 35 trailing bytes are one short of a header, so they read as a truncated record rather than
  // being ignored.
  bodies.push_back(good + std::string(35, '\0'));                       // trailing bytes
  // A length near 2^32 over a short remainder must not wrap any arithmetic.
  std::string huge = pack_of({"x"});
  // A length of 0xffffffff over the single byte that follows must be refused by comparison, not by
  // reading past the end.
  huge.replace(32, 4, "\xff\xff\xff\xff");
  bodies.push_back(huge);
  for (const auto& body : bodies) {
    auto r = ChunkPack::parse(body);
    ASSERT_FALSE(r.has_value()) << body.size();
    EXPECT_EQ(r.error(), ChunkPackError{ChunkPackError::kTruncated}) << body.size();
  }
}

TEST(ChunkPackTest, MismatchCarriesTheWrittenHash) {
  std::string body = pack_of({"good", "chunk to damage", "more"});
  const Hash written = blake3("chunk to damage");
  // Offset 79 is the fourth byte of the second chunk: 40 bytes for the first record, 36 for the
  // second header, then index 3. The error must carry blake3 of the original text, as written in
  // the record.
  body[36 + 4 + 36 + 3] ^= 0x01;
  auto r = ChunkPack::parse(body);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), (ChunkPackError{ChunkPackError::kHashMismatch, written}));
}

TEST(ChunkPackTest, FirstBadRecordDecides) {
  // The first chunk is damaged and the last record is cut short.
  std::string body = pack_of({"first", "last record"});
  // Byte 36 is the first chunk's first byte, and flipping bit 0x20 breaks its digest. That refusal
  // comes before the cut at the end is ever reached.
  body[36] ^= 0x20;
  body.pop_back();
  auto r = ChunkPack::parse(body);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), (ChunkPackError{ChunkPackError::kHashMismatch, blake3("first")}));
}

TEST(ChunkPackTest, RepeatedRecordsGiveRepeatedEntriesViewingTheBody) {
  const std::string body = pack_of({"same", "same"});
  auto r = ChunkPack::parse(body);
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0], (*r)[1]);
  // Each entry's bytes point into body. The second chunk starts after the first record's 40 bytes
  // and its own 36-byte header.
  EXPECT_EQ((*r)[0].bytes().data(), body.data() + 36);
  EXPECT_EQ((*r)[1].bytes().data(), body.data() + 36 + 4 + 36);
}

TEST(ChunkPackTest, ParseGivesBackWhatPushWrote) {
  FakeRandom random(7);
  for (int round = 0; round < 20; ++round) {
    uint8_t sizes[8];
    ASSERT_TRUE(random.fill(sizes).has_value());
    std::vector<std::string> chunks;
    // round % 8 gives packs of 0 to 7 chunks. Each chunk's size is a random byte times 12, so up
    // to 3060 bytes.
    for (size_t i = 0; i < static_cast<size_t>(round % 8); ++i) {
      // Sizes up to about 3 KiB cross BLAKE3's 1024-byte chunk boundary.
      std::string c(size_t{sizes[i]} * 12, '\0');
      std::span<uint8_t> bytes(reinterpret_cast<uint8_t*>(c.data()), c.size());
      ASSERT_TRUE(random.fill(bytes).has_value());
      chunks.push_back(std::move(c));
    }
    const std::string body = pack_of(chunks);
    auto r = ChunkPack::parse(body);
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->size(), chunks.size());
    for (size_t i = 0; i < chunks.size(); ++i) {
      EXPECT_EQ((*r)[i].bytes(), chunks[i]);
      EXPECT_EQ((*r)[i].hash(), blake3(chunks[i]));
    }
  }
}

TEST(ChunkPackDeathTest, PushRefusesChunksBeyondTheLengthField) {
  std::string buffer;
  const char byte = 0;
  // Never read: push must stop on the length alone.
  const std::string_view too_long(&byte, ChunkPack::kMaxChunkLen + 1);
  EXPECT_DEATH(ChunkPack::push(buffer, Hash{}, too_long),
               "a chunk in a pack is at most 4294967295 bytes long");
}

}  // namespace
}  // namespace tolvo::protocol
