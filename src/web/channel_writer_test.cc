/*
 * Runs a ChannelWriter inside a producer that make_body_stream runs on a BlockingPool, while a
 * coroutine on an io_context reads the stream's blocks as a connection would. One test checks the
 * sizes and bytes of the blocks, the other checks that a writer whose reader has left fails with a
 * broken pipe.
 */
#include "web/channel_writer.h"

#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

namespace tolvo::web {
namespace {

namespace asio = boost::asio;
using server::BodySink;
using server::BodyStream;
using server::Task;

// Takes up to max blocks as a connection would.
Task<std::vector<std::string>> take(std::shared_ptr<BodyStream> stream, size_t max) {
  std::vector<std::string> blocks;
  while (blocks.size() < max) {
    // Stops when next() gives nothing at either level.
    auto block = co_await stream->next();
    if (!block || !*block) break;
    blocks.push_back(**block);
    // The block's memory is handed back after the copy, as a connection does, so the writer's
    // flush can reuse it through spare().
    stream->recycle(std::move(**block));
  }
  co_return blocks;
}

class ChannelWriterTest : public ::testing::Test {
 protected:
  std::vector<std::string> run(std::shared_ptr<BodyStream> stream, size_t max = 1000) {
    // The reader coroutine runs on this thread; restart lets a later run() in the same test use
    // the context again.
    auto done = asio::co_spawn(io_, take(std::move(stream), max), asio::use_future);
    io_.run();
    io_.restart();
    return done.get();
  }
  // The pool's threads are stopped before the fixture's members are destroyed.
  void TearDown() override { pool_->shutdown(); }

  asio::io_context io_;
  std::shared_ptr<server::BlockingPool> pool_ = std::make_shared<server::BlockingPool>();
};

TEST_F(ChannelWriterTest, Blocks256KiBButTheLast) {
  std::string sent;
  std::vector<std::string> writes;
  // Ten writes of 100 KiB cross block boundaries at uneven points, a 1 MiB write is then cut into
  // whole blocks, an empty write changes nothing, and ten bytes are left over for the flush.
  for (int i = 0; i < 10; ++i) writes.push_back(std::string(100 * 1024, static_cast<char>('a' + i)));
  writes.push_back(std::string(1 << 20, 'M'));
  writes.push_back("");
  writes.push_back("0123456789");
  for (const auto& w : writes) sent += w;
  auto producer = [writes](BodySink& sink) -> Status {
    ChannelWriter out(sink);
    for (const auto& w : writes) {
      if (auto st = out.write_all(w); !st) return st;
    }
    if (auto st = out.flush(); !st) return st;
    return out.flush();  // nothing waits: no empty block
  };
  auto blocks = run(server::make_body_stream(pool_, producer, kChannelBlocks));
  std::vector<size_t> sizes;
  std::string got;
  for (const auto& b : blocks) {
    sizes.push_back(b.size());
    got += b;
  }
  // Blocks of exactly 256 KiB whatever the writes' sizes; what is left
  // goes with the flush.
  std::vector<size_t> want(sent.size() / ChannelWriter::kBlock, ChannelWriter::kBlock);
  want.push_back(sent.size() % ChannelWriter::kBlock);
  EXPECT_EQ(sizes, want);
  EXPECT_EQ(got, sent);
}

TEST_F(ChannelWriterTest, AGoneReaderIsABrokenPipe) {
  std::promise<Status> result;
  auto done = result.get_future();
  auto shared_result = std::make_shared<std::promise<Status>>(std::move(result));
  auto producer = [shared_result](BodySink& sink) -> Status {
    ChannelWriter out(sink);
    const std::string block(ChannelWriter::kBlock, 'x');
    Status st;
    // Far more than the channel holds: sends wait until the reader leaves.
    for (int i = 0; i < 1000 && st; ++i) st = out.write_all(block);
    shared_result->set_value(st);
    return st;
  };
  auto stream = server::make_body_stream(pool_, producer, kChannelBlocks);
  // Only two blocks are read; dropping the stream afterwards is the reader going away, which the
  // producer's waiting send then sees.
  auto blocks = run(stream, 2);
  EXPECT_EQ(blocks.size(), 2u);
  stream.reset();
  // The wait is bounded, so a producer that never notices the departure fails the test instead of
  // hanging it.
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  Status st = done.get();
  ASSERT_FALSE(st);
  EXPECT_TRUE(is_broken_pipe(st.error()));
  // The message frames the reader's departure over an EPIPE cause.
  EXPECT_EQ(st.error().fmt(), "the reader went away: Broken pipe (os error 32)");
  // Any other error is not a broken pipe.
  EXPECT_FALSE(is_broken_pipe(Error::msg("chunk x is not on the server")));
}

}  // namespace
}  // namespace tolvo::web
