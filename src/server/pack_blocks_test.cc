#include "server/pack_blocks.h"

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "protocol/blake3.h"
#include "protocol/chunk_pack.h"
#include "store/test_util.h"

namespace tolvo::server {
namespace {

namespace asio = boost::asio;
using protocol::ChunkPack;
using protocol::Hash;
using protocol::blake3;

class PackBlocksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(store::prepare_store_dir(tmp_.path()));
    chunks_ = std::make_shared<store::ChunkStore>(tmp_.path());
  }

  Hash put(const std::string& bytes) {
    const Hash h = blake3(bytes);
    const store::Chunk chunk{h, bytes};
    EXPECT_TRUE(chunks_->store({&chunk, 1}));
    return h;
  }

  // The source for chunks as asked, with their sizes as stored now.
  std::unique_ptr<PackBlocks> source(const std::vector<std::string>& asked, size_t block_bytes) {
    auto hashes = std::make_shared<std::vector<Hash>>();
    auto sizes = std::make_shared<std::vector<uint64_t>>();
    for (const std::string& c : asked) {
      hashes->push_back(blake3(c));
      sizes->push_back(c.size());
    }
    return std::make_unique<PackBlocks>(chunks_, std::move(hashes), std::move(sizes), block_bytes);
  }

  // Every block until the end or a failure, each checked for its size.
  // vary: every other block is asked for at a third of the size, as a
  // stream does while many connections write.
  struct Made {
    std::string body;
    std::optional<Error> error;
  };
  static Made drain(BlockSource& src, size_t block_bytes, bool vary = false) {
    Made out;
    for (bool whole = true;; whole = !whole) {
      std::string block;
      const size_t most = whole || !vary ? block_bytes : block_bytes / 3 + 1;
      Status st = src.next(block, most);
      EXPECT_LE(block.size(), most);
      out.body += block;
      if (!st) {
        out.error = std::move(st.error());
        return out;
      }
      if (block.empty()) return out;
    }
  }

  static std::string pack_of(const std::vector<std::string>& chunks) {
    std::string pack;
    for (const auto& c : chunks) ChunkPack::push(pack, blake3(c), c);
    return pack;
  }

  store::testing::TempDir tmp_;
  std::shared_ptr<store::ChunkStore> chunks_;
};

// Whatever the block size, records read whole and records cut by blocks
// (headers included) make the same pack, in the order asked, and so do
// blocks asked for at sizes that change as they go.
TEST_F(PackBlocksTest, BlocksOfEverySizeMakeThePack) {
  const std::vector<std::string> distinct = {"", "b", std::string(100, 'c'), std::string(5000, 'd'),
                                             std::string(70'000, 'e')};
  for (const auto& c : distinct) put(c);
  std::vector<std::string> asked;
  for (int i : {1, 0, 2, 3, 1, 4, 0, 2, 4, 4, 3}) asked.push_back(distinct[static_cast<size_t>(i)]);
  for (size_t block_bytes : {size_t{1}, size_t{7}, size_t{35}, size_t{36}, size_t{37}, size_t{136}, size_t{4096},
                             size_t{70'036}, size_t{1} << 20}) {
    for (bool vary : {false, true}) {
      auto src = source(asked, block_bytes);
      Made made = drain(*src, block_bytes, vary);
      ASSERT_FALSE(made.error) << block_bytes << ": " << made.error->fmt();
      EXPECT_TRUE(made.body == pack_of(asked)) << block_bytes << (vary ? ", varying" : "");
    }
  }
}

// A chunk that changed on disk ends the body with an error, whether it was
// read whole or in pieces, and nothing of the block it was found in goes
// out; a damaged one never goes out whole.
TEST_F(PackBlocksTest, AChunkChangedOnDiskEndsTheBody) {
  const std::string good(3000, 'g'), bad(3000, 'b'), gone(3000, 'x'), shrunk(3000, 's');
  for (const auto& c : {good, bad, gone, shrunk}) put(c);
  std::ofstream(chunks_->chunk_path(blake3(bad)), std::ios::trunc) << std::string(3000, 'B');
  std::filesystem::remove(chunks_->chunk_path(blake3(gone)));
  std::ofstream(chunks_->chunk_path(blake3(shrunk)), std::ios::trunc) << std::string(10, 's');
  struct Case {
    std::string chunk;
    std::string error;
  } cases[] = {
      {bad, "chunk " + blake3(bad).fmt() + " is damaged on disk: its content does not match its hash"},
      {gone, "chunk " + blake3(gone).fmt() + " is gone from the disk"},
      {shrunk, "chunk " + blake3(shrunk).fmt() + " is 10 bytes now, 3000 when the reply began"},
  };
  for (const Case& c : cases) {
    for (size_t block_bytes : {size_t{1000}, size_t{1} << 20}) {
      auto src = source({good, c.chunk, good}, block_bytes);
      Made made = drain(*src, block_bytes);
      ASSERT_TRUE(made.error) << c.error;
      EXPECT_EQ(made.error->fmt(), c.error) << block_bytes;
      // Whole blocks before it, and at most a part of the changed record.
      const std::string before = pack_of({good});
      EXPECT_TRUE(made.body.substr(0, before.size()) == before.substr(0, made.body.size()));
      EXPECT_EQ(made.body.size() % block_bytes, 0u);
      EXPECT_LT(made.body.size(), pack_of({good, c.chunk}).size()) << c.error << " " << block_bytes;
    }
  }
}

// A chunk listed again within a block is copied from its earlier record,
// so a block of repeats is whole however many records it holds, while a
// block of distinct chunks stops at its bound of file reads.
TEST_F(PackBlocksTest, RepeatsAreCopiedAndReadsAreBoundedPerBlock) {
  const size_t block_bytes = 64 * 1024;
  std::vector<std::string> distinct;
  for (size_t i = 0; i < PackBlocks::kBlockReads + 100; ++i) distinct.push_back("chunk " + std::to_string(i));
  for (const auto& c : distinct) put(c);

  std::vector<std::string> repeats(4000, distinct[7]);
  for (size_t i = 0; i < repeats.size(); i += 3) repeats[i] = distinct[i % 300];
  auto src = source(repeats, block_bytes);
  std::string first;
  ASSERT_TRUE(src->next(first, block_bytes));
  EXPECT_EQ(first.size(), block_bytes);
  std::string body = first + drain(*src, block_bytes).body;
  EXPECT_TRUE(body == pack_of(repeats));

  auto distinct_src = source(distinct, block_bytes);
  std::string bounded;
  ASSERT_TRUE(distinct_src->next(bounded, block_bytes));
  EXPECT_TRUE(bounded == pack_of({distinct.begin(), distinct.begin() + PackBlocks::kBlockReads}));
  Made rest = drain(*distinct_src, block_bytes);
  ASSERT_FALSE(rest.error);
  EXPECT_TRUE(bounded + rest.body == pack_of(distinct));
}

// A damaged chunk is found on its first read, repeats or not.
TEST_F(PackBlocksTest, ADamagedChunkListedOftenStillEndsTheBody) {
  const std::string good(100, 'g'), bad(100, 'b');
  put(good);
  put(bad);
  std::ofstream(chunks_->chunk_path(blake3(bad)), std::ios::trunc) << std::string(100, 'B');
  auto src = source({good, good, good, bad, bad, good}, 1 << 20);
  Made made = drain(*src, 1 << 20);
  ASSERT_TRUE(made.error);
  EXPECT_EQ(made.error->fmt(), "chunk " + blake3(bad).fmt() + " is damaged on disk: its content does not match its hash");
  EXPECT_TRUE(made.body.empty());
}

template <typename F>
void wait_until(F done) {
  while (!done()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// A download whose reader takes one block and stops holds no thread and,
// by the stream's own count, no more than its channel's blocks and the
// lists: within 1 MiB for a thousand copies of an 11 kB chunk (11 MB).
TEST_F(PackBlocksTest, AStalledDownloadHoldsItsBlocksOnly) {
  auto pool = std::make_shared<BlockingPool>(1);
  const std::string chunk(11'000, 'k');
  put(chunk);
  std::vector<std::string> asked(1000, chunk);
  ReplyRoom room(64 << 20);
  auto stream = std::make_shared<ResumableStream>(pool, source(asked, kStreamBlock), kStreamBlocks, kStreamBlock,
                                                  &room);
  asio::io_context io;
  auto take = [](std::shared_ptr<ResumableStream> s, size_t most) -> Task<std::string> {
    std::string got;
    for (size_t i = 0; i < most; ++i) {
      auto block = co_await s->next();
      if (!block || !*block) break;
      got += **block;
      s->recycle(std::move(**block));
    }
    co_return got;
  };
  auto first = asio::co_spawn(io, take(stream, 1), asio::use_future);
  io.run();
  io.restart();
  std::string body = first.get();
  wait_until([&] { return !stream->producing(); });
  EXPECT_LE(stream->held_bytes(), size_t{1} << 20);
  EXPECT_LE(room.held(), kStreamBlocks * kStreamBlock);

  // The thread is free for other work meanwhile.
  std::promise<void> ran;
  pool->submit(BlockingPool::Job{.run = [&ran] { ran.set_value(); }, .drop = {}});
  ran.get_future().get();

  auto rest = asio::co_spawn(io, take(stream, SIZE_MAX), asio::use_future);
  io.run();
  body += rest.get();
  EXPECT_TRUE(body == pack_of(asked));
  EXPECT_LE(stream->peak_bytes(), size_t{1} << 20);
  stream.reset();
  wait_until([&] { return room.held() == 0; });
  pool->shutdown();
}

}  // namespace
}  // namespace tolvo::server
