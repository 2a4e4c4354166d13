#include "server/body_stream.h"

#include <errno.h>

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "server/frame.h"
#include "server/watch.h"

namespace tolvo::server {

// Everything both ends touch, under mu.
struct BodySink::Shared {
  std::mutex mu;
  // The producer waits here for room, and for the stream to be dropped.
  std::condition_variable room;
  std::deque<std::string> blocks;
  // Blocks queued, and the one the connection is writing.
  size_t held = 0;
  size_t capacity = 1;
  bool reader_gone = false;
  // The producer returned (or never ran); failure is its error.
  bool done = false;
  std::optional<Error> failure;
  // A written block's memory, for the producer's next one.
  std::optional<std::string> spare;
  // Wakes the connection's coroutine when a block comes or the producer
  // ends; made on the connection's executor at its first wait.
  std::shared_ptr<Waker> waker;

  void finish(std::optional<Error> error) {
    std::shared_ptr<Waker> w;
    {
      std::lock_guard lock(mu);
      done = true;
      failure = std::move(error);
      w = waker;
    }
    if (w) w->wake();
  }
};

namespace {

class ChannelStream final : public BodyStream {
 public:
  ChannelStream(std::shared_ptr<BlockingPool> pool, BodyProducer producer, size_t capacity)
      : pool_(std::move(pool)), producer_(std::move(producer)), shared_(std::make_shared<BodySink::Shared>()) {
    shared_->capacity = capacity == 0 ? 1 : capacity;
  }

  ~ChannelStream() override {
    std::lock_guard lock(shared_->mu);
    shared_->reader_gone = true;
    shared_->blocks.clear();
    shared_->spare.reset();
    shared_->room.notify_all();
  }

  Task<Result<std::optional<std::string>>> next() override {
    if (!started_) co_await start();
    for (;;) {
      {
        std::lock_guard lock(shared_->mu);
        // The block handed out last is written: its room is free.
        if (writing_) {
          writing_ = false;
          --shared_->held;
          shared_->room.notify_all();
        }
        if (!shared_->blocks.empty()) {
          std::string block = std::move(shared_->blocks.front());
          shared_->blocks.pop_front();
          writing_ = true;
          co_return std::optional<std::string>(std::move(block));
        }
        if (shared_->done) {
          if (!shared_->failure) co_return std::optional<std::string>();
          Error error = std::move(*shared_->failure);
          shared_->failure.reset();
          report_error("a download ended short: " + error.fmt());
          co_return fail(std::move(error));
        }
      }
      co_await waker_->wait(std::nullopt);
    }
  }

  void recycle(std::string piece) override {
    std::lock_guard lock(shared_->mu);
    if (!shared_->spare) shared_->spare = std::move(piece);
  }

 private:
  Task<void> start() {
    started_ = true;
    waker_ = std::make_shared<Waker>(co_await boost::asio::this_coro::executor);
    {
      std::lock_guard lock(shared_->mu);
      shared_->waker = waker_;
    }
    auto shared = shared_;
    auto producer = std::make_shared<BodyProducer>(std::move(producer_));
    auto run = [shared, producer] {
      std::optional<Error> error;
      try {
        BodySink sink(shared);
        Status st = (*producer)(sink);
        if (!st) error = std::move(st.error());
      } catch (...) {
        error = internal::job_threw(std::current_exception());
      }
      // Dropped before it ends: the producer's closure and what it holds go
      // now, on its own thread.
      *producer = BodyProducer();
      shared->finish(std::move(error));
    };
    auto drop = [shared] { shared->finish(internal::job_not_run()); };
    pool_->submit(BlockingPool::Job{.run = std::move(run), .drop = std::move(drop)});
  }

  std::shared_ptr<BlockingPool> pool_;
  BodyProducer producer_;
  std::shared_ptr<BodySink::Shared> shared_;
  std::shared_ptr<Waker> waker_;
  bool started_ = false;
  // A block was handed out and not yet counted as written.
  bool writing_ = false;
};

}  // namespace

BodySink::~BodySink() = default;

Status BodySink::send(std::string block) {
  if (block.empty()) return {};
  std::shared_ptr<Waker> w;
  {
    std::unique_lock lock(shared_->mu);
    shared_->room.wait(lock, [&] { return shared_->reader_gone || shared_->held < shared_->capacity; });
    if (shared_->reader_gone) return fail(reader_gone_error());
    shared_->blocks.push_back(std::move(block));
    ++shared_->held;
    w = shared_->waker;
  }
  if (w) w->wake();
  return {};
}

std::string BodySink::spare() {
  std::lock_guard lock(shared_->mu);
  if (!shared_->spare) return {};
  std::string s = std::move(*shared_->spare);
  shared_->spare.reset();
  return s;
}

bool BodySink::reader_gone() const {
  std::lock_guard lock(shared_->mu);
  return shared_->reader_gone;
}

std::shared_ptr<BodyStream> make_body_stream(std::shared_ptr<BlockingPool> pool, BodyProducer producer,
                                             size_t capacity) {
  return std::make_shared<ChannelStream>(std::move(pool), std::move(producer), capacity);
}

Error reader_gone_error() { return Error::os(EPIPE).context("the reader went away"); }

bool is_reader_gone(const Error& error) { return error.kind() == Error::Kind::kOs && error.code() == EPIPE; }

}  // namespace tolvo::server
