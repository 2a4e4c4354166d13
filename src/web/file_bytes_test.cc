#include "web/file_bytes.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "protocol/blake3.h"
#include "store/test_util.h"

namespace tolvo::web {
namespace {

using protocol::ChunkRef;
using protocol::Hash;
using protocol::Manifest;
using protocol::Segment;

// Collects what it is given; fails the write numbered fail_at (from 0).
class Collect : public ByteWriter {
 public:
  Status write_all(std::string_view bytes) override {
    if (writes == fail_at) return fail("the sink is full");
    ++writes;
    pieces.push_back(bytes.size());
    data.append(bytes);
    return {};
  }
  Status flush() override {
    ++flushes;
    return {};
  }

  std::string data;
  std::vector<size_t> pieces;
  int writes = 0;
  int flushes = 0;
  int fail_at = -1;
};

class FileBytesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(store::prepare_store_dir(tmp_.path()));
  }

  ChunkRef put(const std::string& bytes) {
    const Hash h = protocol::blake3(bytes);
    const store::Chunk chunk{h, bytes};
    EXPECT_TRUE(chunks_.store({&chunk, 1}));
    return ChunkRef{h, static_cast<uint32_t>(bytes.size())};
  }

  Hash put_manifest(const Manifest& m) { return put(m.to_json()).hash; }

  // The file's bytes built the plain way: zeros, then each chunk's bytes
  // laid at its place.
  static std::string naive(const Manifest& m, const std::vector<std::string>& bytes_in_order) {
    std::string out(m.size, '\0');
    size_t i = 0;
    for (const Segment& s : m.segments) {
      uint64_t at = s.offset;
      for (size_t k = 0; k < s.chunks.size(); ++k) {
        const std::string& b = bytes_in_order[i++];
        out.replace(at, b.size(), b);
        at += b.size();
      }
    }
    return out;
  }

  store::testing::TempDir tmp_;
  store::ChunkStore chunks_{tmp_.path()};
};

TEST_F(FileBytesTest, SparseFileReadsMatchAPlainReconstruction) {
  // A gap before the first segment, between segments and after the last,
  // one gap longer than the zero block.
  const std::vector<std::string> bytes = {"abcde", "FGH", "ijklmnop", "Q"};
  std::vector<ChunkRef> refs;
  for (const auto& b : bytes) refs.push_back(put(b));
  const uint64_t big_gap = kZeroBlock + 7;
  Manifest m{Manifest::kVersion, 0,
             {Segment{3, {refs[0], refs[1]}}, Segment{20, {refs[2]}},
              Segment{28 + big_gap, {refs[3]}}}};
  m.size = 28 + big_gap + 1 + 11;
  const std::string whole = naive(m, bytes);

  const std::vector<std::pair<uint64_t, uint64_t>> ranges = {
      {0, m.size}, {0, 0},   {0, 3},          {2, 4},        {3, 8},           {4, 6},
      {7, 21},     {10, 20}, {11, 28},        {27, 28 + big_gap + 1}, {m.size - 1, m.size},
      {m.size, m.size},      {28 + big_gap, 28 + big_gap + 1},
  };
  for (auto [start, end] : ranges) {
    Collect out;
    auto st = write_file_bytes(chunks_, m, start, end, out);
    ASSERT_TRUE(st) << st.error().fmt();
    EXPECT_EQ(out.data, whole.substr(start, end - start)) << start << "-" << end;
    for (size_t p : out.pieces) {
      EXPECT_GT(p, 0u);
      EXPECT_LE(p, std::max<size_t>(kZeroBlock, 8));
    }
  }
}

TEST_F(FileBytesTest, ChunksOutsideTheRangeAreNotRead) {
  const ChunkRef a = put("first"), b = put("second"), c = put("third");
  const Manifest m{Manifest::kVersion, 16, {Segment{0, {a, b, c}}}};
  std::filesystem::remove(chunks_.chunk_path(a.hash));
  std::filesystem::remove(chunks_.chunk_path(c.hash));
  Collect out;
  ASSERT_TRUE(write_file_bytes(chunks_, m, 6, 10, out));
  EXPECT_EQ(out.data, "econ");
  EXPECT_EQ(out.writes, 1);  // a range inside one chunk is one write

  Collect whole;
  auto st = write_file_bytes(chunks_, m, 0, 16, whole);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().fmt(), fmt::format("chunk {} is not on the server", a.hash.fmt()));
}

TEST_F(FileBytesTest, ChunkFailures) {
  const ChunkRef good = put("0123456789");
  ChunkRef lying = good;
  lying.len = 9;
  ChunkRef damaged = put("damaged!");
  {
    std::ofstream f(chunks_.chunk_path(damaged.hash), std::ios::trunc);
    f << "DAMAGED!";
  }
  struct Case {
    ChunkRef ref;
    std::string want;
  } cases[] = {
      {lying, fmt::format("chunk {} is not the length its manifest says", good.hash.fmt())},
      {damaged, fmt::format("chunk {} is damaged on disk: its content does not match its hash",
                            damaged.hash.fmt())},
  };
  for (const auto& c : cases) {
    const Manifest m{Manifest::kVersion, c.ref.len, {Segment{0, {c.ref}}}};
    Collect out;
    auto st = write_file_bytes(chunks_, m, 0, m.size, out);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().fmt(), c.want);
    EXPECT_EQ(out.data, "");
  }
}

TEST_F(FileBytesTest, AWriterErrorStopsTheWalk) {
  // Three blocks: a chunk, zeros, a chunk.
  const Manifest m{Manifest::kVersion, 2 * kReadBlock + 10,
                   {Segment{5, {put("hello")}}, Segment{2 * kReadBlock, {put("world")}}}};
  for (int fail_at : {0, 1, 2}) {
    Collect out;
    out.fail_at = fail_at;
    auto st = write_file_bytes(chunks_, m, 0, m.size, out);
    ASSERT_FALSE(st) << fail_at;
    EXPECT_EQ(st.error().fmt(), "the sink is full");
    EXPECT_EQ(out.writes, fail_at);
  }
}

TEST_F(FileBytesTest, WriteContentChecksTheManifest) {
  const ChunkRef data = put("payload");
  const Manifest m{Manifest::kVersion, 9, {Segment{0, {data}}}};
  const Hash good = put_manifest(m);
  const Hash absent = protocol::blake3(std::string_view("no such manifest"));
  const Hash not_json = put("{not json").hash;

  Collect ok;
  ASSERT_TRUE(write_content(chunks_, good, 9, 1, 9, ok));
  EXPECT_EQ(ok.data, std::string("ayload\0\0", 8));
  EXPECT_EQ(ok.flushes, 1);

  struct Case {
    Hash hash;
    uint64_t size;
    std::string want_prefix;
  } cases[] = {
      {absent, 9, fmt::format("manifest {} is not on the server", absent.fmt())},
      {not_json, 9, fmt::format("manifest {}: manifest is not valid: ", not_json.fmt())},
      {good, 10, fmt::format("manifest {} says 9 bytes, its revision 10", good.fmt())},
  };
  for (const auto& c : cases) {
    Collect out;
    auto st = write_content(chunks_, c.hash, c.size, 0, c.size, out);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().fmt().starts_with(c.want_prefix)) << st.error().fmt();
    EXPECT_EQ(out.writes, 0);
  }
}

// Counts what is read through it.
class CountingChunks final : public ChunkSource {
 public:
  explicit CountingChunks(const store::ChunkStore& chunks)
      : inner_(std::shared_ptr<const store::ChunkStore>(&chunks, [](const store::ChunkStore*) {})) {}
  const std::string& key() const override { return inner_.key(); }
  Result<std::optional<std::string>> read(const Hash& hash) const override {
    ++whole_reads;
    return inner_.read(hash);
  }
  Result<std::optional<uint64_t>> read_at(const Hash& hash, uint64_t offset, std::span<char> out,
                                          store::FileStamp& stamp) const override {
    bytes_read += out.size();
    ++chunk_reads;
    return inner_.read_at(hash, offset, out, stamp);
  }
  Result<std::optional<uint64_t>> read_checked_at(const ChunkRef& chunk, uint64_t offset,
                                                  std::span<char> out) const override {
    bytes_read += out.size();
    ++chunk_reads;
    return inner_.read_checked_at(chunk, offset, out);
  }
  void found_intact(const Hash& hash, const store::FileStamp& stamp) const override {
    inner_.found_intact(hash, stamp);
  }
  mutable uint64_t bytes_read = 0;
  mutable int chunk_reads = 0;
  mutable int whole_reads = 0;

 private:
  StoreChunks inner_;
};

// A chunk a range covers in part is read whole and checked the first time
// only; after that a range reads its part alone. A chunk the range covers
// whole is hashed as it is read, and remembered again.
TEST_F(FileBytesTest, ARangeReadsOnlyTheBytesItNeedsOnceItsChunksAreChecked) {
  std::string a(1 << 20, 'a'), b(1 << 20, 'b');
  a[777] = 'A';
  const Manifest m{Manifest::kVersion, 2u << 20, {Segment{0, {put(a), put(b)}}}};
  CountingChunks counting(chunks_);
  struct Case {
    uint64_t start, end;
    uint64_t checks;  // the chunks found intact so far
  } cases[] = {{700, 800, 1},
               {(1 << 20) - 10, (1 << 20) + 10, 2},
               {5, 5 + 3 * kReadBlock, 2},
               {0, 2u << 20, 4},
               {700, 800, 4}};
  for (const Case& c : cases) {
    counting.bytes_read = 0;
    Collect out;
    ASSERT_TRUE(write_file_bytes(counting, m, c.start, c.end, out));
    EXPECT_EQ(out.data, (a + b).substr(c.start, c.end - c.start));
    EXPECT_EQ(counting.bytes_read, c.end - c.start) << c.start;
    EXPECT_EQ(chunks_.checked().added(), c.checks) << c.start;
  }
  EXPECT_EQ(counting.whole_reads, 0);
}

// Writes what it is given, after calling each_write (with the count of
// writes so far) before each.
class Hooked : public ByteWriter {
 public:
  explicit Hooked(std::function<void(int)> each_write) : each_write_(std::move(each_write)) {}
  Status write_all(std::string_view bytes) override {
    each_write_(writes++);
    data.append(bytes);
    return {};
  }
  std::string data;
  int writes = 0;

 private:
  std::function<void(int)> each_write_;
};

// A chunk hashed whole as a download reads it is remembered for the file
// it was read from, so that a range of it then reads its part alone; not
// when its pieces came from two files, nor once the file is replaced.
TEST_F(FileBytesTest, AChunkReadWholeIsRememberedForTheFileItCameFrom) {
  std::string a(1 << 20, 'a'), b(1 << 20, 'b');
  a[777] = 'A';
  const ChunkRef ra = put(a), rb = put(b);
  const Manifest m{Manifest::kVersion, 2u << 20, {Segment{0, {ra, rb}}}};
  const std::string path = chunks_.chunk_path(ra.hash);
  // A copy of a's bytes renamed over its file: the same bytes, another file.
  auto replace_a = [&] {
    {
      std::ofstream out(path + ".new", std::ios::binary);
      out << a;
    }
    std::filesystem::rename(path + ".new", path);
  };
  CountingChunks counting(chunks_);
  auto range = [&](uint64_t start, uint64_t end) {
    Collect out;
    ASSERT_TRUE(write_file_bytes(counting, m, start, end, out));
    EXPECT_EQ(out.data, (a + b).substr(start, end - start));
  };

  // a's file replaced after the first block of its whole read: the rest of
  // it comes from the new file, and neither is remembered.
  Hooked torn([&](int writes) {
    if (writes == 0) replace_a();
  });
  ASSERT_TRUE(write_file_bytes(counting, m, 0, 2u << 20, torn));
  EXPECT_EQ(torn.data, a + b);
  EXPECT_EQ(chunks_.checked().added(), 1u) << "b alone";
  range(700, 800);
  EXPECT_EQ(chunks_.checked().added(), 2u) << "a checked for the range";

  // Read whole from one file: remembered, a range then finds it so.
  replace_a();
  Collect whole;
  ASSERT_TRUE(write_file_bytes(counting, m, 0, 1u << 20, whole));
  EXPECT_EQ(chunks_.checked().added(), 3u);
  range(700, 800);
  EXPECT_EQ(chunks_.checked().added(), 3u) << "no check: the download's is remembered";

  // Replaced since: checked again.
  replace_a();
  range(700, 800);
  EXPECT_EQ(chunks_.checked().added(), 4u);
  EXPECT_EQ(counting.whole_reads, 0);
}

// A download remembers only chunks larger than a range checks in one read
// of its own size: a file of many tiny chunks would otherwise turn the
// remembered checks over on every download.
TEST_F(FileBytesTest, ADownloadRemembersNoSmallChunk) {
  const std::string small(kSmallChunk, 's'), large(kSmallChunk + 1, 'l');
  const ChunkRef rs = put(small), rl = put(large);
  const Manifest m{Manifest::kVersion, small.size() + large.size(), {Segment{0, {rs, rl}}}};
  CountingChunks counting(chunks_);
  Collect whole;
  ASSERT_TRUE(write_file_bytes(counting, m, 0, m.size, whole));
  EXPECT_TRUE(whole.data == small + large);
  EXPECT_EQ(chunks_.checked().added(), 1u) << "the larger chunk alone";
  // A range of the small chunk checks it whole, as it would have anyway.
  Collect part;
  ASSERT_TRUE(write_file_bytes(counting, m, 10, 20, part));
  EXPECT_EQ(part.data, small.substr(10, 10));
  EXPECT_EQ(chunks_.checked().added(), 2u);
}

// Damage anywhere in a chunk fails every read that touches it, a part far
// from the damage too; a file of another length is named as such.
TEST_F(FileBytesTest, APartReadChecksTheWholeChunk) {
  const ChunkRef c = put(std::string(1000, 'x'));
  const ChunkRef next = put(std::string(10, 'n'));
  const Manifest m{Manifest::kVersion, 1010, {Segment{0, {c, next}}}};
  {
    std::fstream f(chunks_.chunk_path(c.hash), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(900);
    f << 'y';
  }
  const std::string damaged =
      fmt::format("chunk {} is damaged on disk: its content does not match its hash", c.hash.fmt());
  for (auto [start, end] : std::vector<std::pair<uint64_t, uint64_t>>{{10, 20}, {999, 1005}, {0, 1000}, {0, 1010}}) {
    Collect out;
    auto st = write_file_bytes(chunks_, m, start, end, out);
    ASSERT_FALSE(st) << start;
    EXPECT_EQ(st.error().fmt(), damaged) << start;
    EXPECT_EQ(out.data, "") << start;
  }
  Collect tail;
  ASSERT_TRUE(write_file_bytes(chunks_, m, 1001, 1010, tail));
  std::filesystem::resize_file(chunks_.chunk_path(c.hash), 999);
  Collect part;
  auto st = write_file_bytes(chunks_, m, 10, 20, part);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().fmt(), fmt::format("chunk {} is not the length its manifest says", c.hash.fmt()));
}

TEST_F(FileBytesTest, TheManifestCacheReadsEachManifestOnceWithinItsBound) {
  std::vector<Hash> hashes;
  for (int i = 0; i < 4; ++i) {
    hashes.push_back(put_manifest(Manifest{Manifest::kVersion, uint64_t(i + 1), {Segment{0, {put(std::string(i + 1, 'm'))}}}}));
  }
  CountingChunks counting(chunks_);
  ManifestCache small(1);  // holds none
  ASSERT_TRUE(small.get(counting, hashes[0]));
  ASSERT_TRUE(small.get(counting, hashes[0]));
  EXPECT_EQ(counting.whole_reads, 2);
  EXPECT_EQ(small.held_bytes(), 0u);

  counting.whole_reads = 0;
  ManifestCache cache(1 << 20);
  for (int round = 0; round < 3; ++round) {
    for (const Hash& h : hashes) {
      auto m = cache.get(counting, h);
      ASSERT_TRUE(m);
      EXPECT_EQ((*m)->segments[0].chunks[0].len, (*m)->size);
    }
  }
  EXPECT_EQ(counting.whole_reads, 4);
  const Hash absent = protocol::blake3(std::string_view("none"));
  auto missing = cache.get(counting, absent);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().fmt(), fmt::format("manifest {} is not on the server", absent.fmt()));
}

// A thread that must never wait reads a body only when it is a few chunk
// reads of a manifest of bounded size; past either bound it reads nothing,
// and the pool's read answers the same bytes.
TEST_F(FileBytesTest, AFewChunksAreReadWhereNothingMayWaitMoreAreLeftToThePool) {
  // Byte i of the files is i % 256, each byte a chunk of its own: 256
  // chunk files. "small" has a gap of zeros before its chunks and one
  // between its two segments.
  std::vector<ChunkRef> bytes;
  for (int i = 0; i < 256; ++i) bytes.push_back(put(std::string(1, static_cast<char>(i))));
  auto chunks_of = [&](size_t from, size_t n) {
    std::vector<ChunkRef> out;
    for (size_t i = from; i < from + n; ++i) out.push_back(bytes[i % 256]);
    return out;
  };
  const auto small = std::make_shared<const Manifest>(
      Manifest{Manifest::kVersion, 100, {Segment{10, chunks_of(10, 20)}, Segment{50, chunks_of(50, 40)}}});
  const auto large = std::make_shared<const Manifest>(
      Manifest{Manifest::kVersion, kLoopManifestChunks + 1, {Segment{0, chunks_of(0, kLoopManifestChunks + 1)}}});
  struct Case {
    std::shared_ptr<const Manifest> manifest;
    uint64_t start, end;
    int reads;  // -1: more than the loop may read, none read
  } cases[] = {
      {small, 0, 10, 0},                              // zeros only
      {small, 0, 10 + kLoopChunkReads, static_cast<int>(kLoopChunkReads)},
      {small, 0, 11 + kLoopChunkReads, -1},
      {small, 27, 53, 6},                             // across the gap between segments
      {small, 0, 100, -1},
      {small, 95, 100, 0},                            // zeros after the last chunk
      {large, 7, 8, -1},                              // one chunk, but of too large a manifest
      {large, 0, large->size, -1},
  };
  for (const Case& c : cases) {
    const std::string label = fmt::format("{}-{} of {} bytes", c.start, c.end, c.manifest->size);
    CountingChunks counting(chunks_);
    Collect pool;
    ASSERT_TRUE(write_file_bytes(counting, *c.manifest, c.start, c.end, pool)) << label;
    counting.chunk_reads = 0;
    auto read = read_few_chunks(counting, c.manifest, c.start, c.end);
    ASSERT_TRUE(read) << label << ": " << read.error().fmt();
    if (c.reads < 0) {
      EXPECT_FALSE(*read) << label;
      EXPECT_EQ(counting.chunk_reads, 0) << label;
    } else {
      ASSERT_TRUE(*read) << label;
      EXPECT_EQ(**read, pool.data) << label;
      EXPECT_EQ(counting.chunk_reads, c.reads) << label;
    }
  }
  // The checks of every read: a chunk that is not there fails it alike.
  std::filesystem::remove(chunks_.chunk_path(bytes[12].hash));
  CountingChunks counting(chunks_);
  auto read = read_few_chunks(counting, small, 10, 14);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().fmt(), fmt::format("chunk {} is not on the server", bytes[12].hash.fmt()));
}

}  // namespace
}  // namespace tolvo::web
