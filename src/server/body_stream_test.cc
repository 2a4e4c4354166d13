#include "server/body_stream.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "server/body_socket.h"
#include "server/socket_pace.h"
#include "server/socket_share.h"

namespace tolvo::server {
namespace {

namespace asio = boost::asio;

// What the connection saw of a stream.
struct Taken {
  std::vector<std::string> blocks;
  std::optional<Error> error;
};

// Takes up to max blocks as the connection would, writing each (here:
// keeping it) before asking for the next.
Task<Taken> take(std::shared_ptr<BodyStream> stream, size_t max) {
  Taken out;
  while (out.blocks.size() < max) {
    auto block = co_await stream->next();
    if (!block) {
      out.error = std::move(block.error());
      break;
    }
    if (!*block) break;
    out.blocks.push_back(**block);
    stream->recycle(std::move(**block));
  }
  co_return out;
}

class BodyStreamTest : public ::testing::Test {
 protected:
  Taken run(std::shared_ptr<BodyStream> stream, size_t max = 1000) {
    auto done = asio::co_spawn(io_, take(std::move(stream), max), asio::use_future);
    io_.run();
    io_.restart();
    return done.get();
  }
  void TearDown() override { pool_->shutdown(); }

  asio::io_context io_;
  std::shared_ptr<BlockingPool> pool_ = std::make_shared<BlockingPool>();
};

// Blocks "0", "1"... of `size` bytes each, failing at block fail_at.
class Counting final : public BlockSource {
 public:
  Counting(size_t blocks, size_t size, std::shared_ptr<std::atomic<size_t>> made, size_t fail_at = SIZE_MAX)
      : blocks_(blocks), size_(size), made_(std::move(made)), fail_at_(fail_at) {}
  Status next(std::string& block, size_t /*most*/) override {
    const size_t i = made_->load();
    if (i == fail_at_) return fail(Error::msg("chunk 00ab is gone from the disk").context("read the chunks"));
    if (i == blocks_) return {};
    block.assign(size_, static_cast<char>('a' + i % 26));
    ++*made_;
    return {};
  }
  size_t held_bytes() const override { return 64; }

 private:
  size_t blocks_, size_;
  std::shared_ptr<std::atomic<size_t>> made_;
  size_t fail_at_;
};

template <typename F>
void wait_until(F done) {
  while (!done()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// A body with no bytes ends at once; a stream dropped before anyone asked
// for bytes (a HEAD) never runs its source; a pool that shut down drops the
// producer's job, and the body ends with an error rather than looking whole.
TEST_F(BodyStreamTest, EmptyBodyDroppedStreamAndShutdownBeforeTheProducerRuns) {
  auto made = std::make_shared<std::atomic<size_t>>(0);
  Taken empty = run(std::make_shared<ResumableStream>(pool_, std::make_unique<Counting>(0, 10, made), 2, 10, nullptr));
  EXPECT_TRUE(empty.blocks.empty());
  EXPECT_FALSE(empty.error);

  auto dropped = std::make_shared<ResumableStream>(pool_, std::make_unique<Counting>(5, 10, made), 2, 10, nullptr);
  dropped.reset();
  pool_->shutdown();
  EXPECT_EQ(made->load(), 0u);

  ::testing::internal::CaptureStderr();
  Taken got = run(std::make_shared<ResumableStream>(pool_, std::make_unique<Counting>(5, 10, made), 2, 10, nullptr));
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(got.blocks.empty());
  EXPECT_TRUE(got.error);
  EXPECT_EQ(made->load(), 0u);
  EXPECT_TRUE(log.starts_with("error: a download ended short: ")) << log;
}

// A reader that stops holds no thread of the pool: a pool of one thread
// still runs other jobs, and the producer made no more than the channel's
// room ahead of the reader.
TEST_F(BodyStreamTest, AStalledReaderHoldsNoThreadAndOnlyItsBlocks) {
  pool_ = std::make_shared<BlockingPool>(1);
  ReplyRoom room(1 << 20);
  auto made = std::make_shared<std::atomic<size_t>>(0);
  auto stream = std::make_shared<ResumableStream>(pool_, std::make_unique<Counting>(100, 1000, made), 3, 1000, &room);
  Taken first = run(stream, 1);
  ASSERT_EQ(first.blocks.size(), 1u);
  wait_until([&] { return !stream->producing(); });
  EXPECT_LE(made->load(), 1u + 3u);
  EXPECT_LE(stream->held_bytes(), 3 * 1000u + 64u);
  EXPECT_LE(room.held(), 3 * 1000u);

  std::promise<void> ran;
  pool_->submit(BlockingPool::Job{.run = [&ran] { ran.set_value(); }, .drop = {}});
  ran.get_future().get();

  Taken rest = run(stream);
  ASSERT_FALSE(rest.error);
  ASSERT_EQ(rest.blocks.size(), 99u);
  for (size_t i = 0; i < rest.blocks.size(); ++i) EXPECT_EQ(rest.blocks[i], std::string(1000, 'a' + (i + 1) % 26));
  EXPECT_LE(stream->peak_bytes(), 3 * 1000u + 64u);
  stream.reset();
  wait_until([&] { return room.held() == 0; });
}

// Takes the next block and keeps it, as a connection whose write of it
// waits on its reader: the block (empty at the end or on an error).
Task<std::string> take_unwritten(std::shared_ptr<ResumableStream> stream) {
  auto block = co_await stream->next();
  co_return block && *block ? std::move(**block) : std::string();
}

// Blocks of the size the stream asks for, total bytes in all.
class AsItAsks final : public BlockSource {
 public:
  explicit AsItAsks(size_t total) : left_(total) {}
  Status next(std::string& block, size_t most) override {
    block.assign(std::min(most, left_), 'x');
    left_ -= block.size();
    return {};
  }

 private:
  size_t left_;
};

// While thousands of connections write replies, a stream's blocks are
// smaller (a reply's first a little less so), and so is the room each
// holds, whatever memory the stream kept from larger ones; once the writers
// are gone the blocks are whole again.
TEST_F(BodyStreamTest, BlocksAreSmallerWhileThousandsOfConnectionsWrite) {
  ReplyRoom room(16 << 20);
  auto stream = std::make_shared<ResumableStream>(pool_, std::make_unique<AsItAsks>(100 * kStreamBlock),
                                                  kStreamBlocks, kStreamBlock, &room);
  auto next_block = [&] {
    auto got = asio::co_spawn(io_, take_unwritten(stream), asio::use_future);
    io_.run();
    io_.restart();
    return got.get();
  };
  std::string whole = next_block();
  EXPECT_EQ(whole.size(), kStreamBlock);
  EXPECT_EQ(room.held(), kStreamBlock);
  // The crowd comes before the block is written: the stream makes its next
  // block as soon as a slot is free, which the write frees.
  std::vector<SocketShare::Writer> crowd;
  while (socket_share().low_water() > SocketShare::kLeast) crowd.push_back(socket_share().writing());
  // Written: its memory is kept for the next block.
  stream->recycle(std::move(whole));

  std::string small = next_block();
  EXPECT_EQ(small.size(), kLeastBlock);
  EXPECT_EQ(room.held(), kLeastBlock);
  EXPECT_LT(small.capacity(), kStreamBlock);
  EXPECT_LT(stream->held_bytes(), kStreamBlock);
  // A reply that starts meanwhile has a first look's worth at once.
  auto fresh = std::make_shared<ResumableStream>(pool_, std::make_unique<AsItAsks>(kStreamBlock), kStreamBlocks,
                                                 kStreamBlock, &room);
  auto first = asio::co_spawn(io_, take_unwritten(fresh), asio::use_future);
  io_.run();
  io_.restart();
  EXPECT_EQ(first.get().size(), kFirstBlock);
  fresh.reset();

  crowd.clear();
  stream->recycle(std::move(small));
  EXPECT_EQ(next_block().size(), kStreamBlock);
  EXPECT_EQ(room.held(), kStreamBlock);
  stream.reset();
  EXPECT_EQ(room.held(), 0u);
}

// A block that waited for room while a crowd came is made for the share
// the crowd leaves its socket, and holds only that block's room: made at
// the size it was asked for, it would hold the whole of it for as long as
// its reader takes to read what its socket will not take.
TEST_F(BodyStreamTest, ABlockThatWaitedWhileACrowdCameIsMadeForTheShareItFinds) {
  ReplyRoom room(kStreamBlock);
  auto stream = std::make_shared<ResumableStream>(pool_, std::make_unique<AsItAsks>(100 * kStreamBlock),
                                                  kStreamBlocks, kStreamBlock, &room);
  auto first = asio::co_spawn(io_, take_unwritten(stream), asio::use_future);
  io_.run();
  io_.restart();
  std::string block = first.get();
  ASSERT_EQ(block.size(), kStreamBlock);
  wait_until([&] { return !stream->producing(); });
  stream->recycle(std::move(block));
  ASSERT_EQ(room.held(), 0u);

  // The next block waits for room, asked for at the whole size.
  auto other = room.try_acquire_block(kStreamBlock, "other");
  ASSERT_NE(other, nullptr);
  auto second = asio::co_spawn(io_, take_unwritten(stream), asio::use_future);
  while (room.waiting() == 0 && io_.run_one() > 0) {
  }
  ASSERT_EQ(room.waiting(), 1u);
  std::vector<SocketShare::Writer> crowd;
  while (socket_share().low_water() > SocketShare::kLeast) crowd.push_back(socket_share().writing());

  other.reset();
  io_.run();
  io_.restart();
  EXPECT_EQ(second.get().size(), kLeastBlock);
  wait_until([&] { return !stream->producing(); });
  EXPECT_EQ(room.held(), kLeastBlock);
  stream.reset();
  EXPECT_EQ(room.held(), 0u);
}

// A download's stream makes its next block only when asked for it: while
// the block handed out waits to be written it holds that block alone, and
// once it is written (handed back without its memory, as the connection
// does when it has to wait for its socket) it holds no block and no room.
TEST_F(BodyStreamTest, OneBlockInFlightAndNoRoomOnceWritten) {
  ReplyRoom room(1 << 20);
  auto made = std::make_shared<std::atomic<size_t>>(0);
  auto stream =
      std::make_shared<ResumableStream>(pool_, std::make_unique<Counting>(100, 1000, made), kStreamBlocks, 1000, &room);
  auto one = asio::co_spawn(io_, take_unwritten(stream), asio::use_future);
  io_.run();
  io_.restart();
  ASSERT_EQ(one.get().size(), 1000u);
  wait_until([&] { return !stream->producing(); });
  EXPECT_EQ(made->load(), 1u);
  EXPECT_EQ(room.held(), 1000u);
  EXPECT_LE(stream->held_bytes(), 1000u + 64u);

  stream->recycle(std::string());
  EXPECT_EQ(room.held(), 0u);
  EXPECT_LE(stream->held_bytes(), 64u);
  EXPECT_EQ(made->load(), 1u);

  Taken rest = run(stream);
  ASSERT_FALSE(rest.error);
  ASSERT_EQ(rest.blocks.size(), 99u);
  EXPECT_EQ(rest.blocks.back(), std::string(1000, 'a' + 99 % 26));
  EXPECT_LE(stream->peak_bytes(), 1000u + 64u);
}

// A reader that goes while its stream's next block waits for a core gives
// that block's room back at once, not when the core comes: while a crowd
// arrives the wait is seconds, and the reader's party, coming back, would
// wait behind the room it left.
TEST_F(BodyStreamTest, AReaderGoneGivesBackTheRoomItsQueuedBlockWaitsWith) {
  pool_ = std::make_shared<BlockingPool>(512, std::chrono::seconds(10), 1);
  std::promise<void> entered, release;
  pool_->submit(BlockingPool::Job{.run =
                                      [&] {
                                        entered.set_value();
                                        release.get_future().wait();
                                      },
                                  .drop = {},
                                  .cpu = true});
  entered.get_future().wait();

  ReplyRoom room(1 << 20);
  auto made = std::make_shared<std::atomic<size_t>>(0);
  auto stream = std::make_shared<ResumableStream>(pool_, std::make_unique<Counting>(100, 1000, made), 2, 1000, &room);
  // The connection, its wait for the next block cut as when its client
  // goes.
  asio::cancellation_signal gone;
  bool ended = false;
  asio::co_spawn(io_, take_unwritten(stream),
                 asio::bind_cancellation_slot(gone.slot(), [&](std::exception_ptr, std::string) { ended = true; }));
  while (!stream->producing()) io_.poll();
  gone.emit(asio::cancellation_type::terminal);
  while (!ended) io_.poll();
  ASSERT_GT(room.held(), 0u);
  stream.reset();
  EXPECT_EQ(room.held(), 0u);

  release.set_value();
  std::promise<void> ran;
  pool_->submit(BlockingPool::Job{.run = [&ran] { ran.set_value(); }, .drop = {}, .cpu = true});
  ran.get_future().get();
  EXPECT_EQ(made->load(), 0u);
  EXPECT_EQ(room.held(), 0u);
}

// A stream that waits for room keeps no spare block meanwhile: thousands
// wait while a crowd fills the room, and their spares would be memory
// outside its bound.
TEST_F(BodyStreamTest, AStreamWaitingForRoomKeepsNoSpareBlock) {
  ReplyRoom room(1000);
  auto made = std::make_shared<std::atomic<size_t>>(0);
  auto stream = std::make_shared<ResumableStream>(pool_, std::make_unique<Counting>(20, 1000, made), 2, 1000, &room);
  // Its first block written, its memory kept for the next one. The block is
  // handed back only once the producer has stopped: with the room full it
  // could make no other, and handing back starts none, so the stream is
  // idle with its spare whatever the threads did meanwhile.
  auto first = asio::co_spawn(io_, take_unwritten(stream), asio::use_future);
  io_.run();
  io_.restart();
  std::string block = first.get();
  ASSERT_EQ(block.size(), 1000u);
  wait_until([&] { return !stream->producing(); });
  stream->recycle(std::move(block));
  ASSERT_EQ(room.held(), 0u);
  ASSERT_FALSE(stream->producing());
  EXPECT_GE(stream->held_bytes(), 1000u);

  auto other = room.try_acquire_block(1000, "other");
  ASSERT_NE(other, nullptr);
  auto rest = asio::co_spawn(io_, take(stream, 1000), asio::use_future);
  while (room.waiting() == 0 && io_.run_one() > 0) {
  }
  ASSERT_EQ(room.waiting(), 1u);
  EXPECT_LE(stream->held_bytes(), 64u);

  other.reset();
  io_.run();
  io_.restart();
  Taken got = rest.get();
  EXPECT_FALSE(got.error);
  EXPECT_EQ(got.blocks.size(), 19u);
}

// Each block after the first few is made in the memory of one already
// written: a download reuses a handful of buffers instead of taking fresh
// pages from the system for every block.
TEST_F(BodyStreamTest, WrittenBlocksLendTheirMemoryToLaterOnes) {
  class Fresh final : public BlockSource {
   public:
    explicit Fresh(std::shared_ptr<std::atomic<size_t>> fresh) : fresh_(std::move(fresh)) {}
    Status next(std::string& block, size_t /*most*/) override {
      if (made_ == 200) return {};
      if (block.capacity() < 1000) ++*fresh_;
      block.assign(1000, static_cast<char>('a' + made_++ % 26));
      return {};
    }

   private:
    size_t made_ = 0;
    std::shared_ptr<std::atomic<size_t>> fresh_;
  };
  auto fresh = std::make_shared<std::atomic<size_t>>(0);
  auto stream = std::make_shared<ResumableStream>(pool_, std::make_unique<Fresh>(fresh), 4, 1000, nullptr);
  Taken got = run(stream);
  ASSERT_FALSE(got.error);
  ASSERT_EQ(got.blocks.size(), 200u);
  for (size_t i = 0; i < got.blocks.size(); ++i) EXPECT_EQ(got.blocks[i], std::string(1000, 'a' + i % 26));
  EXPECT_LE(fresh->load(), 4u);
  EXPECT_LE(stream->peak_bytes(), 4 * 1024u);
}

// A failure before the first block is the prime's, to be answered as a
// failure reply; one after it ends the body short and is reported.
TEST_F(BodyStreamTest, PrimeReturnsAFailureBeforeTheFirstBlock) {
  struct Case {
    size_t fail_at;
    bool primed;
    size_t blocks;
  } cases[] = {{0, false, 0}, {1, true, 1}, {5, true, 5}};
  for (const Case& c : cases) {
    auto made = std::make_shared<std::atomic<size_t>>(0);
    auto stream =
        std::make_shared<ResumableStream>(pool_, std::make_unique<Counting>(100, 10, made, c.fail_at), 2, 10, nullptr);
    auto primed = asio::co_spawn(io_, stream->prime(), asio::use_future);
    io_.run();
    io_.restart();
    Status st = primed.get();
    ASSERT_EQ(bool(st), c.primed) << c.fail_at;
    if (!c.primed) {
      EXPECT_EQ(st.error().fmt(), "read the chunks: chunk 00ab is gone from the disk");
      continue;
    }
    ::testing::internal::CaptureStderr();
    Taken got = run(stream);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(got.blocks.size(), c.blocks);
    ASSERT_TRUE(got.error);
    EXPECT_EQ(log, "error: a download ended short: read the chunks: chunk 00ab is gone from the disk\n");
  }
}

// Room is taken block by block: a stream that cannot get any waits without
// a thread, and goes on once another stream lets its blocks go.
TEST_F(BodyStreamTest, StreamsShareTheReplyRoomBlockByBlock) {
  ReplyRoom room(1000);
  auto made_a = std::make_shared<std::atomic<size_t>>(0);
  auto made_b = std::make_shared<std::atomic<size_t>>(0);
  auto a = std::make_shared<ResumableStream>(pool_, std::make_unique<Counting>(50, 1000, made_a), 3, 1000, &room);
  // A's first block, made and not yet taken, holds the whole room.
  auto primed = asio::co_spawn(io_, a->prime(), asio::use_future);
  io_.run();
  io_.restart();
  ASSERT_TRUE(primed.get());
  wait_until([&] { return !a->producing(); });
  EXPECT_EQ(room.held(), 1000u);

  auto b = std::make_shared<ResumableStream>(pool_, std::make_unique<Counting>(20, 1000, made_b), 3, 1000, &room);
  auto all_b = asio::co_spawn(io_, take(b, 1000), asio::use_future);
  for (int i = 0; i < 10000 && room.waiting() == 0; ++i) io_.run_one_for(std::chrono::milliseconds(1));
  ASSERT_EQ(room.waiting(), 1u);
  EXPECT_EQ(made_b->load(), 0u);
  a.reset();
  io_.run();
  io_.restart();
  Taken got = all_b.get();
  EXPECT_FALSE(got.error);
  EXPECT_EQ(got.blocks.size(), 20u);
  b.reset();
  wait_until([&] { return room.held() == 0; });
}

// A burst of streams makes its blocks on no more threads than the pool's
// cores: the others wait their turn without a thread, and other jobs run
// meanwhile. Counted in the sources, whose first blocks are held until
// the rest of the burst has been queued.
TEST_F(BodyStreamTest, ABurstOfStreamsMakesBlocksOnNoMoreThreadsThanItsCores) {
  pool_ = std::make_shared<BlockingPool>(512, std::chrono::seconds(10), 2);
  struct Count {
    std::atomic<int> inside{0}, most{0}, entered{0};
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
  };
  class Gated final : public BlockSource {
   public:
    explicit Gated(std::shared_ptr<Count> count) : count_(std::move(count)) {}
    Status next(std::string& block, size_t /*most*/) override {
      const int now = ++count_->inside;
      int seen = count_->most.load();
      while (now > seen && !count_->most.compare_exchange_weak(seen, now)) {
      }
      if (made_ == 0) {
        ++count_->entered;
        count_->released.wait();
      }
      if (made_ < 3) block.assign(10, static_cast<char>('a' + made_++));
      --count_->inside;
      return {};
    }

   private:
    std::shared_ptr<Count> count_;
    int made_ = 0;
  };
  auto count = std::make_shared<Count>();
  constexpr size_t kStreams = 16;
  std::vector<std::shared_ptr<ResumableStream>> streams;
  std::vector<std::future<Taken>> taken;
  for (size_t i = 0; i < kStreams; ++i) {
    streams.push_back(std::make_shared<ResumableStream>(pool_, std::make_unique<Gated>(count), 2, 10, nullptr));
    taken.push_back(asio::co_spawn(io_, take(streams.back(), 1000), asio::use_future));
  }
  // Every stream has asked for its producer.
  while (!std::all_of(streams.begin(), streams.end(), [](const auto& s) { return s->producing(); })) io_.poll();
  wait_until([&] { return count->entered.load() >= 2; });
  std::promise<void> ran;
  pool_->submit(BlockingPool::Job{.run = [&ran] { ran.set_value(); }, .drop = {}});
  ran.get_future().get();
  EXPECT_EQ(count->entered.load(), 2);
  count->release.set_value();
  io_.run();
  io_.restart();
  for (auto& t : taken) {
    Taken got = t.get();
    EXPECT_FALSE(got.error);
    EXPECT_EQ(got.blocks, (std::vector<std::string>{std::string(10, 'a'), std::string(10, 'b'), std::string(10, 'c')}));
  }
  EXPECT_LE(count->most.load(), 2);
}

// A source that stops midway gives its thread back between steps: with
// one core, a stream whose steps go on until another stream has made its
// block lets that stream run, then makes its own.
TEST_F(BodyStreamTest, ASourceThatStopsMidwayLetsOthersRun) {
  pool_ = std::make_shared<BlockingPool>(512, std::chrono::seconds(10), 1);
  auto other_made = std::make_shared<std::atomic<bool>>(false);
  auto steps = std::make_shared<std::atomic<int>>(0);
  class Stepping final : public BlockSource {
   public:
    Stepping(std::shared_ptr<std::atomic<bool>> until, std::shared_ptr<std::atomic<int>> steps)
        : until_(std::move(until)), steps_(std::move(steps)) {}
    Status next(std::string& block, size_t /*most*/) override {
      midway_ = false;
      if (done_) return {};
      if (!*until_) {
        ++*steps_;
        midway_ = true;
        return {};
      }
      done_ = true;
      block = "stepped";
      return {};
    }
    bool midway() const override { return midway_; }

   private:
    std::shared_ptr<std::atomic<bool>> until_;
    std::shared_ptr<std::atomic<int>> steps_;
    bool midway_ = false;
    bool done_ = false;
  };
  class Once final : public BlockSource {
   public:
    explicit Once(std::shared_ptr<std::atomic<bool>> made) : made_(std::move(made)) {}
    Status next(std::string& block, size_t /*most*/) override {
      if (*made_) return {};
      block = "other";
      *made_ = true;
      return {};
    }

   private:
    std::shared_ptr<std::atomic<bool>> made_;
  };
  auto stepping = std::make_shared<ResumableStream>(pool_, std::make_unique<Stepping>(other_made, steps), 2, 16, nullptr);
  auto first = asio::co_spawn(io_, take(stepping, 1000), asio::use_future);
  // The stepping stream holds the one core's turn, a step at a time.
  while (steps->load() == 0) io_.run_one_for(std::chrono::milliseconds(1));
  auto once = std::make_shared<ResumableStream>(pool_, std::make_unique<Once>(other_made), 2, 16, nullptr);
  auto second = asio::co_spawn(io_, take(once, 1000), asio::use_future);
  io_.run();
  io_.restart();
  EXPECT_EQ(second.get().blocks, std::vector<std::string>{"other"});
  EXPECT_EQ(first.get().blocks, std::vector<std::string>{"stepped"});

  // Priming where the stream is made goes on in a job of its own once the
  // source stops midway.
  steps->store(0);
  other_made->store(false);
  auto primed_here = std::make_shared<ResumableStream>(pool_, std::make_unique<Stepping>(other_made, steps), 2, 16,
                                                       nullptr);
  auto here = primed_here->prime_here();
  ASSERT_TRUE(here);
  EXPECT_FALSE(*here);
  other_made->store(true);
  EXPECT_EQ(run(primed_here).blocks, std::vector<std::string>{"stepped"});
}

// Writes the stream to fd as the connection does once it lent the socket:
// each piece it is handed (the framed rest of a block the socket did not
// take) written whole, and on an empty piece a wait until the socket takes
// bytes. Counts the pieces handed over.
Task<size_t> write_lent(std::shared_ptr<ResumableStream> stream, std::shared_ptr<BodySocket> socket, int fd) {
  EXPECT_TRUE(stream->attach(socket));
  size_t handed = 0;
  for (;;) {
    auto piece = co_await stream->next();
    if (!piece || !*piece) break;
    std::string& bytes = **piece;
    pollfd p{.fd = fd, .events = POLLOUT, .revents = 0};
    if (!bytes.empty()) {
      ++handed;
      for (size_t at = 0; at < bytes.size();) {
        ::poll(&p, 1, -1);
        const ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) at += static_cast<size_t>(n);
      }
    } else {
      ::poll(&p, 1, -1);
    }
    stream->recycle(std::move(bytes));
  }
  co_return handed;
}

// A stream lent the connection's socket sends its blocks from the jobs that
// make them while the socket takes them; a reader that stops leaves it
// holding at most one block (the rest the socket did not take) and its
// room; once the reader reads again the body arrives whole and in order,
// framed as the connection would frame it, with or without chunks.
TEST_F(BodyStreamTest, AStreamLentItsSocketSendsItselfAndAStalledOneHoldsOneBlock) {
  for (bool chunked : {false, true}) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    int small = 1;
    ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    constexpr size_t kBlocks = 300, kSize = 1000;
    ReplyRoom room(1 << 20);
    auto made = std::make_shared<std::atomic<size_t>>(0);
    auto stream =
        std::make_shared<ResumableStream>(pool_, std::make_unique<Counting>(kBlocks, kSize, made), 1, kSize, &room);
    std::optional<uint64_t> length;
    if (!chunked) length = kBlocks * kSize;
    auto socket = std::make_shared<BodySocket>(fds[0], chunked, length);
    auto written = asio::co_spawn(io_, write_lent(stream, socket, fds[0]), asio::use_future);
    std::thread io([this] { io_.run(); });

    // Nobody reads: the stream stops once the socket is full.
    size_t seen = SIZE_MAX;
    for (int quiet = 0; quiet < 50;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      const size_t now = made->load();
      quiet = now == seen && !stream->producing() ? quiet + 1 : 0;
      seen = now;
    }
    EXPECT_LT(made->load(), kBlocks);
    EXPECT_LE(stream->held_bytes(), kSize + 64 + 16);
    EXPECT_LE(room.held(), kSize);

    std::string expected;
    BodySocket framer(-1, chunked, std::nullopt);
    for (size_t i = 0; i < kBlocks; ++i) {
      std::string block(kSize, static_cast<char>('a' + i % 26));
      framer.frame(block);
      expected += block;
    }
    std::string got;
    char buf[65536];
    while (got.size() < expected.size()) {
      const ssize_t n = ::recv(fds[1], buf, sizeof buf, 0);
      ASSERT_GT(n, 0);
      got.append(buf, static_cast<size_t>(n));
    }
    io.join();
    io_.restart();
    const size_t handed = written.get();
    EXPECT_EQ(got.size(), expected.size()) << chunked;
    EXPECT_TRUE(got == expected) << chunked;
    EXPECT_EQ(socket->body_bytes(), kBlocks * kSize);
    // Blocks went from the pool, not all through the connection.
    EXPECT_LT(handed, kBlocks) << chunked;
    stream.reset();
    wait_until([&] { return room.held() == 0; });
    ::close(fds[0]);
    ::close(fds[1]);
  }
}

// The sizes a stream asked its blocks at.
class Recording final : public BlockSource {
 public:
  Recording(size_t total, std::shared_ptr<std::vector<size_t>> asked) : left_(total), asked_(std::move(asked)) {}
  Status next(std::string& block, size_t most) override {
    if (left_ > 0) asked_->push_back(most);
    block.assign(std::min(most, left_), 'x');
    left_ -= block.size();
    return {};
  }

 private:
  size_t left_;
  std::shared_ptr<std::vector<size_t>> asked_;
};

// The two ends of a connection over loopback TCP: the server's, then the
// client's.
std::pair<int, int> tcp_pair() {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof sa;
  EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  EXPECT_EQ(::listen(listener, 1), 0);
  EXPECT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &size), 0);
  const int client = ::socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  const int server = ::accept(listener, nullptr, nullptr);
  ::close(listener);
  return {server, client};
}

// Beside thousands of writers, a stream whose reader takes its bytes as
// fast as they come makes whole blocks, and its socket's mark is the most
// a mark may be, set from the pool's sends; a slow reader's stream keeps
// the least blocks and mark, whatever mark its socket had before the crowd
// came.
TEST_F(BodyStreamTest, AFastReadersStreamMakesWholeBlocksBesideACrowd) {
  std::vector<SocketShare::Writer> crowd;
  while (socket_share().low_water() > SocketShare::kLeast) crowd.push_back(socket_share().writing());
  for (bool fast : {true, false}) {
    SCOPED_TRACE(fast ? "fast" : "slow");
    auto [server, client] = tcp_pair();
    // What the fast reader acknowledged grows at each look by the fast take
    // of thousands of windows, so that it is fast however long a busy
    // machine keeps the looks apart (its rate is judged over the time
    // between them); the slow one's by a few bytes.
    auto acked = std::make_shared<uint64_t>(0);
    auto pace = std::make_shared<SocketPace>(socket_share(), [acked, fast] {
      *acked += fast ? SocketPace::kFastTake << 16 : 100;
      return *acked;
    });
    // Judged over a window that has passed, as a connection's writes judge
    // it before the stream's first block.
    pace->mark(SocketPace::Clock::now());
    std::this_thread::sleep_for(SocketPace::kWindow + std::chrono::milliseconds(1));
    EXPECT_EQ(pace->mark(SocketPace::Clock::now()), fast ? SocketShare::kMost : SocketShare::kLeast);
    auto socket = std::make_shared<BodySocket>(server, false, 20 * kStreamBlock);
    // The mark the connection set before the crowd came: the blocks are
    // sized by what the pace gives as they are made.
    socket->limit(SocketShare::kMost);
    socket->follow(pace);
    ReplyRoom room(16 << 20);
    auto asked = std::make_shared<std::vector<size_t>>();
    auto stream = std::make_shared<ResumableStream>(
        pool_, std::make_unique<Recording>(20 * kStreamBlock, asked), kStreamBlocks, kStreamBlock, &room);
    std::thread reader([client] {
      char buf[65536];
      uint64_t got = 0;
      while (got < 20 * kStreamBlock) {
        const ssize_t n = ::recv(client, buf, sizeof buf, 0);
        if (n <= 0) break;
        got += static_cast<uint64_t>(n);
      }
    });
    auto written = asio::co_spawn(io_, write_lent(stream, socket, server), asio::use_future);
    io_.run();
    io_.restart();
    written.get();
    reader.join();
    ASSERT_GE(asked->size(), 3u);
    EXPECT_EQ((*asked)[0], fast ? kStreamBlock : kFirstBlock) << "the first block";
    for (size_t i = 1; i < asked->size(); ++i)
      EXPECT_EQ((*asked)[i], fast ? kStreamBlock : kLeastBlock) << "block " << i;
    int mark = 0;
    socklen_t size = sizeof mark;
    ASSERT_EQ(::getsockopt(server, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &mark, &size), 0);
    EXPECT_EQ(static_cast<size_t>(mark), fast ? SocketShare::kMost : SocketShare::kLeast);
    EXPECT_EQ(socket_share().fast_writers(), fast ? 1u : 0u);
    stream.reset();
    socket->release();
    pace.reset();
    EXPECT_EQ(socket_share().fast_writers(), 0u);
    ::close(server);
    ::close(client);
  }
}

}  // namespace
}  // namespace tolvo::server
