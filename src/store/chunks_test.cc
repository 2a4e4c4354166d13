#include "store/chunks.h"

#include <signal.h>
#include <sys/resource.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "protocol/blake3.h"
#include "protocol/chunk_pack.h"
#include "store/file_faults_testing.h"
#include "store/fs.h"
#include "store/test_util.h"

namespace tolvo::store {
namespace {

using protocol::Hash;
using protocol::blake3;
using ::testing::UnorderedElementsAreArray;

class ChunkStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(prepare_store_dir(dir())); }

  const std::string& dir() const { return tmp_.path(); }

  // count distinct chunks of the given size.
  static std::vector<std::string> contents(size_t count, size_t size = 100) {
    std::vector<std::string> out;
    for (size_t i = 0; i < count; ++i) {
      std::string s(size, '\0');
      for (size_t j = 0; j < size; ++j) s[j] = static_cast<char>((i * 131 + j * 7) & 0xff);
      s += std::to_string(i);
      out.push_back(std::move(s));
    }
    return out;
  }
  static std::vector<Chunk> batch_of(const std::vector<std::string>& bytes) {
    std::vector<Chunk> out;
    for (const auto& b : bytes) out.push_back(Chunk{blake3(b), b});
    return out;
  }
  std::vector<std::string> incoming() const { return list_dir(dir() + "/incoming").value(); }
  static ino_t inode(const std::string& path) {
    struct stat st;
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_ino;
  }
  static void write_raw(const std::string& path, const std::string& bytes) {
    ASSERT_TRUE(create_dirs(parent_dir(path), 0777));
    std::ofstream(path, std::ios::binary) << bytes;
  }

  testing::TempDir tmp_;
  ChunkStore store_{tmp_.path()};
};

TEST_F(ChunkStoreTest, ChunkPathIsFanOutAndLowerCaseHex) {
  Hash h = blake3(std::string_view("x"));
  std::string hex = h.fmt();
  EXPECT_EQ(store_.chunk_path(h), dir() + "/chunks/" + hex.substr(0, 2) + "/" + hex);
}

TEST_F(ChunkStoreTest, EmptyBatchTouchesNothing) {
  ASSERT_TRUE(store_.store(std::span<const Chunk>()));
  ASSERT_TRUE(store_.store(std::span<const protocol::VerifiedChunk>()));
  EXPECT_TRUE(list_dir(dir() + "/chunks").value().empty());
  EXPECT_TRUE(incoming().empty());
}

TEST_F(ChunkStoreTest, StoresAndReadsBackIncludingTheEmptyChunk) {
  auto bytes = contents(20);
  bytes.push_back("");
  auto batch = batch_of(bytes);
  ASSERT_TRUE(store_.store(batch));
  for (const Chunk& c : batch) {
    auto got = store_.read(c.hash);
    ASSERT_TRUE(got) << got.error().fmt();
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ(**got, c.bytes);
    EXPECT_EQ(store_.size(c.hash).value(), c.bytes.size());
    EXPECT_TRUE(store_.is_intact(c.hash).value());
    EXPECT_TRUE(store_.verify(c.hash).value());
  }
  EXPECT_TRUE(incoming().empty());
  std::vector<Hash> want;
  for (const Chunk& c : batch) want.push_back(c.hash);
  EXPECT_THAT(store_.walk().value(), UnorderedElementsAreArray(want));
}

// The caller's buffer gets the bytes only when it is the chunk's length;
// another length is reported, not read.
TEST_F(ChunkStoreTest, ReadIntoACallersBuffer) {
  auto bytes = contents(1);
  bytes.push_back("");
  auto batch = batch_of(bytes);
  ASSERT_TRUE(store_.store(batch));
  for (const auto& b : bytes) {
    std::string exact(b.size(), '#');
    EXPECT_EQ(store_.read_into(blake3(b), exact).value(), b.size());
    EXPECT_TRUE(exact == b);
    std::string longer(b.size() + 1, '#');
    EXPECT_EQ(store_.read_into(blake3(b), longer).value(), b.size());
  }
  std::string shorter(bytes[0].size() - 1, '#');
  EXPECT_EQ(store_.read_into(blake3(bytes[0]), shorter).value(), bytes[0].size());
}

// A chunk just stored is in the kernel's caches: it is read from them
// without waiting, a part of it at any offset, with the stamp of the file
// read; a part past its end gives the length, a missing file none.
TEST_F(ChunkStoreTest, ReadsAPartFromTheKernelsCaches) {
  using Kind = ChunkStore::CachedRead::Kind;
  const std::vector<std::string> stored = contents(1, 4999);  // 5000 bytes with its number
  const std::string& bytes = stored[0];
  auto batch = batch_of(stored);
  ASSERT_TRUE(store_.store(batch));
  const Hash h = blake3(bytes);
  std::string probe(1, '#');
  if (store_.read_cached_at(h, 0, probe).kind == Kind::kNotCached) GTEST_SKIP() << "this kernel cannot open or read from its caches alone";
  struct stat st;
  ASSERT_EQ(::stat(store_.chunk_path(h).c_str(), &st), 0);
  const FileStamp stamp = FileStamp::of(st);
  struct Case {
    uint64_t offset;
    size_t size;
    bool whole;  // the bytes are there
  } cases[] = {{0, 5000, true}, {0, 0, true}, {4096, 904, true}, {1, 4999, true}, {4999, 1, true},
               {4999, 2, false}, {5000, 1, false}, {0, 5001, false}};
  for (const Case& c : cases) {
    std::string out(c.size, '#');
    const ChunkStore::CachedRead got = store_.read_cached_at(h, c.offset, out);
    EXPECT_EQ(got.kind, Kind::kRead) << c.offset;
    EXPECT_EQ(got.length, 5000u) << c.offset;
    EXPECT_TRUE(got.stamp == stamp) << c.offset;
    if (c.whole) {
      EXPECT_TRUE(out == bytes.substr(c.offset, c.size)) << c.offset << "+" << c.size;
    }
  }
  // A name never looked up may not be known as missing without the disk.
  EXPECT_NE(store_.read_cached_at(blake3(std::string_view("not stored")), 0, probe).kind, Kind::kRead);
}

// A part is given only once the whole chunk was found to hash to its name:
// the first read of any part reads the file whole (any piece of it, across
// the read's own pieces), later ones their part alone. A file of another
// length is neither read nor checked; a missing one is none.
TEST_F(ChunkStoreTest, APartIsReadOnceItsWholeChunkIsChecked) {
  const std::vector<std::string> stored = contents(1, 200'000);
  const std::string& bytes = stored[0];
  ASSERT_TRUE(store_.store(batch_of(stored)));
  const Hash h = blake3(bytes);
  const uint64_t length = bytes.size();
  struct Case {
    uint64_t offset;
    size_t size;
  } cases[] = {{0, 10}, {65'530, 20}, {70'000, 65'536}, {0, bytes.size()}, {bytes.size() - 3, 3}, {5, 0}};
  for (const Case& c : cases) {
    std::string out(c.size, '#');
    EXPECT_EQ(store_.read_checked_at(h, length, c.offset, out).value(), length) << c.offset;
    EXPECT_TRUE(out == bytes.substr(c.offset, c.size)) << c.offset << "+" << c.size;
    EXPECT_EQ(store_.checked().added(), 1u) << c.offset;
  }
  // A fresh store checks again: the memory is the store's own.
  ChunkStore other(dir());
  std::string out(10, '#');
  EXPECT_EQ(other.read_checked_at(h, length, 100, out).value(), length);
  EXPECT_EQ(other.checked().added(), 1u);

  EXPECT_EQ(store_.read_checked_at(h, length - 1, 0, out).value(), length);
  EXPECT_EQ(store_.read_checked_at(blake3(std::string_view("not stored")), 10, 0, out).value(), std::nullopt);
  EXPECT_EQ(store_.checked().added(), 1u);
}

// A chunk file replaced since it was checked is checked again: renamed over
// with other bytes of the same length (how the store replaces one), or
// changed in place; brought back whole by a store, it reads again.
TEST_F(ChunkStoreTest, AChunkReplacedAfterItsCheckIsCheckedAgain) {
  const std::vector<std::string> stored = contents(1, 100'000);
  const std::string& bytes = stored[0];
  ASSERT_TRUE(store_.store(batch_of(stored)));
  const Hash h = blake3(bytes);
  const std::string path = store_.chunk_path(h);
  const std::string damaged = "chunk " + h.fmt() + " is damaged on disk: its content does not match its hash";
  std::string changed = bytes;
  changed[99'000] ^= 1;
  std::string out(10, '#');

  ASSERT_TRUE(store_.read_checked_at(h, bytes.size(), 0, out));
  write_raw(path + ".new", changed);
  ASSERT_EQ(::rename((path + ".new").c_str(), path.c_str()), 0);
  auto r = store_.read_checked_at(h, bytes.size(), 0, out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().fmt(), damaged);

  ASSERT_TRUE(store_.store(batch_of(stored)));
  ASSERT_TRUE(store_.read_checked_at(h, bytes.size(), 0, out));
  EXPECT_TRUE(out == bytes.substr(0, 10));
  // In place: the file keeps its inode, its times move on.
  {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(99'000);
    f << changed[99'000];
  }
  const timespec later[2] = {{0, UTIME_OMIT}, {1'700'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), later, 0), 0);
  r = store_.read_checked_at(h, bytes.size(), 0, out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().fmt(), damaged);
}

// The same for a thread that must never wait: a chunk not yet known intact
// is checked there only up to the size it is given, else left to a read
// that may wait; once known intact its part is read alone.
TEST_F(ChunkStoreTest, ACachedPartReadChecksOnlySmallChunks) {
  using Kind = ChunkStore::CachedRead::Kind;
  const std::vector<std::string> stored = contents(2, 100'000);
  ASSERT_TRUE(store_.store(batch_of(stored)));
  const Hash big = blake3(stored[0]), small = blake3(stored[1]);
  const uint64_t length = stored[0].size();
  std::string out(10, '#');
  if (store_.read_cached_at(big, 0, out).kind == Kind::kNotCached) GTEST_SKIP() << "this kernel cannot open or read from its caches alone";

  EXPECT_EQ(store_.read_cached_checked_at(big, length, 5, out, length - 1).kind, Kind::kNotCached);
  EXPECT_EQ(store_.checked().added(), 0u);
  const ChunkStore::CachedRead got = store_.read_cached_checked_at(small, length, 5, out, length);
  EXPECT_EQ(got.kind, Kind::kRead);
  EXPECT_EQ(got.length, length);
  EXPECT_TRUE(out == stored[1].substr(5, 10));

  ASSERT_TRUE(store_.read_checked_at(big, length, 0, out));
  const ChunkStore::CachedRead known = store_.read_cached_checked_at(big, length, 7, out, 0);
  EXPECT_EQ(known.kind, Kind::kRead);
  EXPECT_TRUE(out == stored[0].substr(7, 10));
  EXPECT_EQ(store_.checked().added(), 2u);

  std::string changed = stored[1];
  changed[0] ^= 1;
  write_raw(store_.chunk_path(small) + ".new", changed);
  ASSERT_EQ(::rename((store_.chunk_path(small) + ".new").c_str(), store_.chunk_path(small).c_str()), 0);
  EXPECT_EQ(store_.read_cached_checked_at(small, length, 5, out, length).kind, Kind::kDamaged);
  EXPECT_EQ(store_.read_cached_checked_at(small, length + 1, 5, out, length).length, length);
}

// Chunks from a parsed pack go in unhashed, with the same outcome as a
// batch checked here: every distinct chunk once, readable and intact.
TEST_F(ChunkStoreTest, StoresPackVerifiedChunks) {
  auto bytes = contents(3);
  bytes.push_back("");
  bytes.push_back(bytes[1]);
  std::string body;
  for (const auto& b : bytes) protocol::ChunkPack::push(body, blake3(b), b);
  auto entries = protocol::ChunkPack::parse(body);
  ASSERT_TRUE(entries);
  ASSERT_TRUE(store_.store(std::span<const protocol::VerifiedChunk>(*entries)));
  for (const auto& b : bytes) {
    auto got = store_.read(blake3(b));
    ASSERT_TRUE(got) << got.error().fmt();
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ(**got, b);
  }
  EXPECT_EQ(store_.walk().value().size(), 4u);
  EXPECT_TRUE(incoming().empty());
}

TEST_F(ChunkStoreTest, RepeatedHashWritesOneFile) {
  auto one = contents(1);
  std::vector<std::string> bytes = {one[0], one[0], one[0]};
  auto batch = batch_of(bytes);
  ASSERT_TRUE(store_.store(batch));
  EXPECT_EQ(store_.walk().value().size(), 1u);
}

TEST_F(ChunkStoreTest, OneBadHashStoresNothingAndNamesIt) {
  auto bytes = contents(100);
  auto batch = batch_of(bytes);
  Hash claimed = blake3(std::string_view("something else"));
  batch[57].hash = claimed;
  auto st = store_.store(batch);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().fmt(), "chunk " + claimed.fmt() + " does not match its hash");
  EXPECT_TRUE(list_dir(dir() + "/chunks").value().empty());
  EXPECT_TRUE(incoming().empty());
}

TEST_F(ChunkStoreTest, PresentChunkIsKeptAndADifferentFileReplaced) {
  auto bytes = contents(2);
  auto batch = batch_of(bytes);
  ASSERT_TRUE(store_.store(batch));
  const std::string same = store_.chunk_path(batch[0].hash);
  const std::string other = store_.chunk_path(batch[1].hash);
  ino_t same_ino = inode(same);
  ino_t other_ino = inode(other);
  write_raw(other, "damaged");
  ASSERT_EQ(inode(other), other_ino);

  ASSERT_TRUE(store_.store(batch));
  EXPECT_EQ(inode(same), same_ino);
  EXPECT_NE(inode(other), other_ino);
  EXPECT_EQ(read_file(other).value(), bytes[1]);
  EXPECT_TRUE(incoming().empty());
}

TEST_F(ChunkStoreTest, DamagedAndMissingChunks) {
  auto bytes = contents(1);
  auto batch = batch_of(bytes);
  ASSERT_TRUE(store_.store(batch));
  const Hash& h = batch[0].hash;
  std::string changed = bytes[0];
  changed[10] ^= 1;
  write_raw(store_.chunk_path(h), changed);
  const std::string damaged =
      "chunk " + h.fmt() + " is damaged on disk: its content does not match its hash";

  auto r = store_.read(h);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().fmt(), damaged);
  auto v = store_.verify(h);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().fmt(), damaged);
  EXPECT_FALSE(store_.is_intact(h).value());
  EXPECT_EQ(store_.size(h).value(), bytes[0].size());
  std::string into(bytes[0].size(), '\0');
  auto d = store_.read_into(h, into);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().fmt(), damaged);

  Hash missing = blake3(std::string_view("not stored"));
  EXPECT_EQ(store_.read_into(missing, into).value(), std::nullopt);
  EXPECT_EQ(store_.read(missing).value(), std::nullopt);
  EXPECT_EQ(store_.size(missing).value(), std::nullopt);
  EXPECT_FALSE(store_.is_intact(missing).value());
  EXPECT_FALSE(store_.verify(missing).value());
}

TEST_F(ChunkStoreTest, ReadErrorsOtherThanMissingArePlain) {
  auto bytes = contents(1);
  Hash h = blake3(bytes[0]);
  ASSERT_TRUE(create_dirs(store_.chunk_path(h), 0777));  // a directory where the file goes
  std::vector<Error> errors;
  if (auto r = store_.read(h); !r) errors.push_back(r.error());
  if (auto r = store_.is_intact(h); !r) errors.push_back(r.error());
  if (auto r = store_.verify(h); !r) errors.push_back(r.error());
  ASSERT_EQ(errors.size(), 3u);
  for (const Error& e : errors) {
    EXPECT_EQ(e.kind(), Error::Kind::kOs);
    EXPECT_EQ(e.code(), EISDIR);
    EXPECT_TRUE(e.frames().empty());
  }
}

TEST_F(ChunkStoreTest, FailedRenameKeepsEarlierChunksAndLeavesNoTemporaryFile) {
  auto bytes = contents(5);
  auto batch = batch_of(bytes);
  // A directory at the third chunk's final path makes its rename fail.
  ASSERT_TRUE(create_dirs(store_.chunk_path(batch[2].hash) + "/x", 0777));
  auto st = store_.store(batch);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind(), Error::Kind::kOs);
  EXPECT_TRUE(st.error().frames().empty());
  for (int i : {0, 1}) EXPECT_EQ(store_.read(batch[i].hash).value(), bytes[i]);
  for (int i : {3, 4}) EXPECT_EQ(store_.read(batch[i].hash).value(), std::nullopt);
  EXPECT_TRUE(incoming().empty());
}

TEST_F(ChunkStoreTest, FailedTemporaryWriteRemovesEveryTemporaryFile) {
  auto small = contents(3, 10);
  auto big = contents(3, 4096);
  std::vector<std::string> bytes = {small[0], big[0], small[1], big[1], small[2], big[2]};
  auto batch = batch_of(bytes);

  // Files may grow to 1 KiB only, so the big chunks' writes fail (EFBIG).
  struct rlimit old;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit lim = old;
  lim.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &lim), 0);
  auto st = store_.store(batch);
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code(), EFBIG);
  EXPECT_TRUE(incoming().empty());
  EXPECT_TRUE(store_.walk().value().empty());
}

// A batch is acknowledged only once every chunk's bytes and directory entry
// are on disk: any failing write, sync or rename fails the whole batch, and
// no temporary file is left behind.
TEST_F(ChunkStoreTest, AFailingFileCallFailsTheBatch) {
  auto bytes = contents(5);
  auto batch = batch_of(bytes);
  struct Case {
    const char* what;
    FileCall call;
    std::string path_part;
    int err;
    int pass;
    std::string context;  // above the OS error
    size_t in_place;      // chunks put in place (the first ones)
  };
  const Case cases[] = {
      {"a temporary file cannot be made", FileCall::kOpen, "/incoming/", EMFILE, 0, "", 0},
      {"the disk fills up", FileCall::kWrite, "/incoming/", ENOSPC, 3, "", 0},
      {"a temporary file's sync fails", FileCall::kSync, "/incoming/", EIO, 2, "", 0},
      {"the new chunks directory's sync fails", FileCall::kSync, "/chunks", EIO, 0, "fsync directory {}/chunks: ", 0},
      {"a rename fails", FileCall::kRename, "/incoming/", EACCES, 2, "", 2},
      {"a fan-out directory's sync fails", FileCall::kSync, "/chunks/", EIO, 0, "fsync directory {}/chunks/", 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir tmp;
    ASSERT_TRUE(prepare_store_dir(tmp.path()));
    ChunkStore chunks(tmp.path());
    Status st;
    {
      testing::FaultyFiles faults;
      faults.fail(c.call, c.path_part, c.err, c.pass, 1);
      st = chunks.store(batch);
      EXPECT_EQ(faults.refused(), 1);
    }
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().code(), c.err);
    EXPECT_TRUE(st.error().fmt().starts_with(fmt::format(fmt::runtime(c.context), tmp.path())))
        << st.error().fmt();
    EXPECT_EQ(st.error().frames().empty(), c.context.empty());
    EXPECT_EQ(st.error().is_disk_full(), c.err == ENOSPC);
    for (size_t i = 0; i < batch.size(); ++i) {
      EXPECT_EQ(chunks.read(batch[i].hash).value(),
                i < c.in_place ? std::optional<std::string>(bytes[i]) : std::nullopt)
          << i;
    }
    EXPECT_TRUE(list_dir(tmp.path() + "/incoming").value().empty());
    // With the fault gone the same batch goes through.
    ASSERT_TRUE(chunks.store(batch));
    EXPECT_EQ(chunks.walk().value().size(), batch.size());
  }
}

TEST_F(ChunkStoreTest, WalkAcceptsEitherCaseAndRefusesStrayFiles) {
  Hash h = blake3(std::string_view("upper"));
  std::string upper = h.fmt();
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  write_raw(dir() + "/chunks/zz/" + upper, "anything");
  EXPECT_EQ(store_.walk().value(), std::vector<Hash>{h});

  struct Case {
    std::string name;
    std::string message;
  };
  const std::string hex63 = std::string(63, 'a');
  const Case cases[] = {
      {"notes.txt", "stray file in chunk store: notes.txt: Odd number of digits"},
      {hex63 + "a00", "stray file in chunk store: " + hex63 + "a00: Invalid string length"},
      {hex63 + "g", "stray file in chunk store: " + hex63 + "g: Invalid character 'g' at position 63"},
      // An invalid byte becomes U+FFFD, three bytes long.
      {"\xff" + hex63, "stray file in chunk store: \xEF\xBF\xBD" + hex63 + ": Invalid string length"},
  };
  for (const Case& c : cases) {
    testing::TempDir other;
    write_raw(other.path() + "/chunks/ab/" + c.name, "");
    auto r = ChunkStore(other.path()).walk();
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().fmt(), c.message);
  }

  testing::TempDir flat;
  write_raw(flat.path() + "/chunks/file", "");
  auto r = ChunkStore(flat.path()).walk();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), ENOTDIR);
}

TEST_F(ChunkStoreTest, ConcurrentOverlappingBatchesLeaveEveryChunkIntact) {
  auto bytes = contents(60, 5000);
  std::vector<std::string> a(bytes.begin(), bytes.begin() + 40);
  std::vector<std::string> b(bytes.begin() + 20, bytes.end());
  auto batch_a = batch_of(a);
  auto batch_b = batch_of(b);
  for (int round = 0; round < 3; ++round) {
    Status sa, sb;
    std::thread ta([&] { sa = store_.store(batch_a); });
    std::thread tb([&] { sb = store_.store(batch_b); });
    ta.join();
    tb.join();
    ASSERT_TRUE(sa) << sa.error().fmt();
    ASSERT_TRUE(sb) << sb.error().fmt();
  }
  for (const std::string& s : bytes) EXPECT_TRUE(store_.verify(blake3(s)).value());
  EXPECT_EQ(store_.walk().value().size(), bytes.size());
  EXPECT_TRUE(incoming().empty());
}

TEST(PrepareStoreDirTest, CreatesDirectoriesAndEmptiesIncoming) {
  testing::TempDir tmp;
  const std::string dir = tmp.path() + "/ns/61";
  ASSERT_TRUE(prepare_store_dir(dir));
  std::ofstream(dir + "/incoming/leftover.1234") << "half";
  std::ofstream(dir + "/incoming/other") << "x";
  ASSERT_TRUE(prepare_store_dir(dir));
  EXPECT_TRUE(list_dir(dir + "/incoming").value().empty());
  EXPECT_TRUE(list_dir(dir + "/chunks").value().empty());
}

TEST(PrepareStoreDirTest, ErrorsArePlain) {
  testing::TempDir tmp;
  std::ofstream(tmp.path() + "/blocker") << "";
  auto st = prepare_store_dir(tmp.path() + "/blocker");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind(), Error::Kind::kOs);
  EXPECT_TRUE(st.error().frames().empty());
}

}  // namespace
}  // namespace tolvo::store
