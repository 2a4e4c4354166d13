#include "server/body_stream.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "server/body_socket.h"
#include "server/frame.h"
#include "server/memory_trim.h"
#include "server/socket_share.h"
#include "server/watch.h"

namespace tolvo::server {

namespace {

// What a stream's next() gives once its producer ended: the end of the body,
// or the error that cuts it short, reported once (unless quiet: the
// client went) and taken out of failure.
Result<std::optional<std::string>> body_end(std::optional<Error>& failure, bool quiet) {
  if (!failure) return std::optional<std::string>();
  Error error = std::move(*failure);
  failure.reset();
  if (!quiet) report_error("a download ended short: " + error.fmt());
  return fail(std::move(error));
}

}  // namespace

// Everything the connection and the producer's jobs share, under mu.
struct ResumableStream::Shared {
  struct Block {
    std::string bytes;
    std::shared_ptr<ReplyRoom::Grant> room;
    // Framed for the wire by socket: what a send from the pool left.
    bool framed = false;
  };
  // Whom the blocks' room is counted against (party.h); set once, before
  // any job runs.
  std::string party;
  mutable std::mutex mu;
  std::deque<Block> blocks;
  // Blocks queued and the one being written.
  size_t held = 0;
  size_t capacity = 1;
  size_t block_bytes = 1;
  // The size of the blocks the room was last granted for (stream_block):
  // the job makes each block at the size of its grant. Grants are taken by
  // one side at a time (the job while it runs, else the connection), each
  // time for blocks of one size.
  size_t granted_block = 1;
  // A job is queued or running; it alone touches source meanwhile.
  bool running = false;
  // The room of the job queued and not yet started, taken by the job as it
  // starts: a reader that goes meanwhile gives it back at once rather than
  // when a core comes (seconds while a crowd arrives), so that its party,
  // coming back, does not wait behind the room it left.
  std::vector<std::shared_ptr<ReplyRoom::Grant>> queued;
  bool reader_gone = false;
  bool done = false;
  // A block was made: a failure from now on ends the body short.
  bool sent_any = false;
  std::optional<Error> failure;
  // The failure is the socket's: its client went, which is no fault.
  bool quiet = false;
  // The connection's socket, once it lends it (attach): a block made while
  // the stream holds no other goes into it from the job that made it.
  std::shared_ptr<BodySocket> socket;
  // The last job stopped because the socket was full: the connection waits
  // until it takes bytes before it asks for more.
  bool full = false;
  // Written blocks' memory for the next ones, each in a free slot: the
  // blocks held and these together stay within capacity, so a stream holds
  // no more memory than its full channel, and a download reuses a few
  // buffers instead of taking fresh pages from the system for each block.
  std::vector<std::string> spares;
  std::unique_ptr<BlockSource> source;
  size_t source_bytes = 0;
  // The producer's jobs so far: a long body's later blocks let the cpu
  // jobs of short requests go first (BlockingPool::Job::turn).
  std::atomic<unsigned> jobs{0};
  // The memory of blocks held (queued, written, spares), and its peak.
  size_t bytes = 0;
  size_t peak = 0;
  size_t writing_bytes = 0;
  std::shared_ptr<Waker> waker;

  void count(size_t add) {
    bytes += add;
    peak = std::max(peak, bytes + source_bytes);
  }

  // Whether a written block's memory serves a block of size: not one far
  // larger, whose memory the block's room would not cover.
  static bool fits(const std::string& piece, size_t size) {
    return piece.capacity() >= size && piece.capacity() / 2 <= size;
  }

  // The size of the next block (stream_block), as it is made: by the mark
  // its socket's reader has now (socket_pace.h) once the socket is lent,
  // else by the common share now. A mark set when the block was asked for
  // is no measure: a block that waited for room while a crowd arrived was
  // made for the share of the crowd's start. Requires mu.
  size_t next_block(bool first) const {
    std::optional<size_t> mark;
    if (socket) mark = socket->paced_mark();
    return stream_block(block_bytes, first, mark ? *mark : socket_share().low_water());
  }

  // A spare's memory into block, when block has no block's worth of the
  // size granted (an empty string still has a few bytes of its own); memory
  // of another size is dropped. Requires mu.
  void take_spare(std::string& block) {
    if (block.capacity() > granted_block && !fits(block, granted_block)) block = std::string();
    while (block.capacity() < granted_block && !spares.empty()) {
      std::string spare = std::move(spares.back());
      spares.pop_back();
      bytes -= std::min(bytes, spare.capacity());
      if (fits(spare, granted_block)) block = std::move(spare);
    }
  }
};

size_t stream_block(size_t block_bytes, bool first, size_t mark) {
  // With a few writers, the stream's own size, whatever it is.
  if (mark >= SocketShare::kMost) return block_bytes;
  return std::min(block_bytes, std::max(mark, first ? kFirstBlock : kLeastBlock));
}

namespace {

// Adds to grants the room of up to `most` blocks that can be had without
// waiting (a null grant a block when there is no server-wide bound);
// starts: no block was made yet (ReplyRoom::try_acquire_block).
void take_free_grants(ReplyRoom* room, const std::string& party, size_t block_bytes, size_t most, bool starts,
                      std::vector<std::shared_ptr<ReplyRoom::Grant>>& grants) {
  for (size_t i = 0; i < most; ++i) {
    std::shared_ptr<ReplyRoom::Grant> grant;
    if (room != nullptr) {
      grant = room->try_acquire_block(block_bytes, party, starts);
      if (!grant) break;
    }
    grants.push_back(std::move(grant));
  }
}

// What a job of the producer does: makes a block per grant while the reader
// is there, then stops; lets go of the source once the body ended or the
// reader went away. True when the source stopped midway and pool (none:
// always) has cpu jobs waiting: grants then hold the room still unused,
// for the job that goes on, and the stream is still running.
bool run_resumable(const std::shared_ptr<ResumableStream::Shared>& shared,
                   std::vector<std::shared_ptr<ReplyRoom::Grant>>& grants, ReplyRoom* room,
                   const BlockingPool* pool) {
  using Shared = ResumableStream::Shared;
  BlockSource* source = nullptr;
  std::string block;
  {
    std::lock_guard lock(shared->mu);
    source = shared->source.get();
    shared->take_spare(block);
  }
  std::optional<Error> error;
  bool ended = false;
  bool again = false;
  bool full = false;
  size_t next = 0;
  // The job goes on in a job of its own, behind the cpu jobs waiting now,
  // holding grant and the room not yet used.
  auto go_on_later = [&](std::shared_ptr<ReplyRoom::Grant> grant) {
    grants[next] = std::move(grant);
    grants.erase(grants.begin(), grants.begin() + static_cast<ptrdiff_t>(next));
    again = true;
  };
  for (;;) {
    if (next == grants.size()) {
      // Blocks taken while this job ran free their slots: it goes on in
      // them without a hop to a new job, while their room can be had.
      size_t free = 0;
      bool starts = false;
      size_t size = 0;
      {
        std::lock_guard lock(shared->mu);
        if (shared->reader_gone) break;
        free = shared->capacity - std::min(shared->capacity, shared->held);
        starts = !shared->sent_any;
        size = shared->granted_block = shared->next_block(starts);
      }
      take_free_grants(room, shared->party, size, free, starts, grants);
      if (next == grants.size()) break;
    }
    std::shared_ptr<ReplyRoom::Grant> grant = std::move(grants[next]);
    size_t size = 0;
    size_t larger = 0;
    {
      std::lock_guard lock(shared->mu);
      if (shared->reader_gone) break;
      // A grant that waited for room, or for a core, while a crowd came
      // was sized for the share its socket had before. Made whole, the
      // block would go out only as fast as its reader takes it, holding
      // its room all that time: while 10,000 readers arrived, the early
      // ones' whole blocks held the room's anonymous part for seconds.
      const size_t want = shared->next_block(!shared->sent_any);
      if (want > shared->granted_block && shared->sent_any) larger = want;
      shared->granted_block = std::min(shared->granted_block, want);
      size = shared->granted_block;
      if (larger == 0) shared->take_spare(block);
    }
    // A reader found fast since (socket_pace.h) has its blocks whole from
    // the next on, when the room has them now: its grant would otherwise
    // keep the size of the reply's first block for as long as the socket
    // takes its blocks.
    if (larger > 0) {
      std::shared_ptr<ReplyRoom::Grant> more;
      if (room != nullptr) more = room->try_acquire_block(larger, shared->party, false);
      if (more || room == nullptr) {
        grant = std::move(more);
        size = larger;
      }
      std::lock_guard lock(shared->mu);
      shared->granted_block = size;
      shared->take_spare(block);
    }
    if (grant && grant->bytes() > size) grant->shrink(size);
    block.clear();
    try {
      Status st = source->next(block, size);
      if (!st) error = std::move(st.error());
    } catch (...) {
      error = internal::job_threw(std::current_exception());
    }
    if (!error && block.empty() && source->midway()) {
      if (pool != nullptr && pool->cpu_waiting() == 0) {
        // Nobody waits for a core: the next step runs here, without a hop
        // to another thread.
        grants[next] = std::move(grant);
        continue;
      }
      go_on_later(std::move(grant));
      break;
    }
    bool framed = false;
    if (!error && !block.empty()) {
      std::shared_ptr<BodySocket> socket;
      {
        std::lock_guard lock(shared->mu);
        // Blocks already handed over go first.
        if (shared->held == 0) socket = shared->socket;
      }
      if (socket) {
        const BodySocket::Sent sent = socket->send_now(block);
        if (sent == BodySocket::Sent::kFailed) {
          error = Error::msg("the connection closed");
          std::lock_guard lock(shared->mu);
          shared->quiet = true;
          block.clear();
        } else if (sent == BodySocket::Sent::kAll) {
          {
            std::lock_guard lock(shared->mu);
            shared->sent_any = true;
            if (shared->reader_gone) break;
          }
          // The block's room and memory make the next one, once the socket
          // takes bytes again: a reader that stopped then holds neither.
          if (!socket->writable()) {
            full = true;
            break;
          }
          if (pool != nullptr && pool->cpu_waiting() > 0) {
            // Others wait for a core: this stream goes on behind them.
            {
              std::lock_guard lock(shared->mu);
              if (shared->held + shared->spares.size() < shared->capacity) {
                shared->count(block.capacity());
                shared->spares.push_back(std::move(block));
              }
            }
            go_on_later(std::move(grant));
            break;
          }
          grants[next] = std::move(grant);
          continue;
        }
        framed = true;
      }
    }
    if (error || block.empty()) {
      ended = true;
      // What was made before a failure still goes out, then the body ends
      // short.
      if (error && !block.empty()) {
        std::lock_guard lock(shared->mu);
        shared->count(block.capacity());
        shared->blocks.push_back(Shared::Block{std::move(block), std::move(grant)});
        ++shared->held;
        shared->sent_any = true;
      }
      break;
    }
    std::shared_ptr<Waker> w;
    {
      std::lock_guard lock(shared->mu);
      shared->count(block.capacity());
      shared->blocks.push_back(Shared::Block{std::move(block), std::move(grant), framed});
      ++shared->held;
      shared->sent_any = true;
      w = shared->waker;
    }
    block = std::string();
    if (w) w->wake();
    ++next;
  }
  if (again) {
    const size_t state_bytes = source->held_bytes();
    std::lock_guard lock(shared->mu);
    if (!shared->reader_gone) {
      shared->source_bytes = state_bytes;
      shared->peak = std::max(shared->peak, shared->bytes + shared->source_bytes);
      return true;
    }
  }
  grants.clear();
  if (!ended) {
    try {
      source->pause();
    } catch (...) {
      error = internal::job_threw(std::current_exception());
      ended = true;
    }
  }
  const size_t state_bytes = ended ? 0 : source->held_bytes();
  std::unique_ptr<BlockSource> gone;
  std::shared_ptr<Waker> w;
  {
    std::lock_guard lock(shared->mu);
    shared->running = false;
    shared->full = full && !ended;
    if (ended) {
      shared->done = true;
      shared->failure = std::move(error);
    }
    shared->source_bytes = state_bytes;
    shared->peak = std::max(shared->peak, shared->bytes + shared->source_bytes);
    if (ended || shared->reader_gone) {
      gone = std::move(shared->source);
      shared->source_bytes = 0;
    }
    w = shared->waker;
  }
  // Destroyed on the pool, outside the lock: it may close files.
  gone.reset();
  if (w) w->wake();
  return false;
}

// The room a queued job was submitted with, taken as the job starts or is
// dropped.
std::vector<std::shared_ptr<ReplyRoom::Grant>> take_queued(ResumableStream::Shared& shared) {
  std::lock_guard lock(shared.mu);
  return std::exchange(shared.queued, {});
}

// A job of the producer that will not run (the pool shut down): the body
// ends short.
void end_not_run(ResumableStream::Shared& shared) {
  std::unique_ptr<BlockSource> gone;
  std::shared_ptr<Waker> w;
  {
    std::lock_guard lock(shared.mu);
    shared.running = false;
    shared.done = true;
    shared.failure = internal::job_not_run();
    gone = std::move(shared.source);
    w = shared.waker;
  }
  gone.reset();
  if (w) w->wake();
}

}  // namespace

ResumableStream::ResumableStream(std::shared_ptr<BlockingPool> pool, std::unique_ptr<BlockSource> source,
                                 size_t capacity, size_t block_bytes, ReplyRoom* room, std::string party)
    : pool_(std::move(pool)), shared_(std::make_shared<Shared>()), room_(room) {
  shared_->party = std::move(party);
  shared_->capacity = capacity == 0 ? 1 : capacity;
  shared_->block_bytes = block_bytes == 0 ? 1 : block_bytes;
  shared_->granted_block = shared_->block_bytes;
  shared_->source = std::move(source);
}

ResumableStream::~ResumableStream() {
  std::unique_ptr<BlockSource> gone;
  std::deque<Shared::Block> dropped;
  std::vector<std::shared_ptr<ReplyRoom::Grant>> queued;
  {
    std::lock_guard lock(shared_->mu);
    shared_->reader_gone = true;
    queued.swap(shared_->queued);
    dropped = std::move(shared_->blocks);
    shared_->blocks.clear();
    shared_->spares.clear();
    shared_->waker.reset();
    shared_->bytes = 0;
    // A running job lets go of the source itself when it stops.
    if (!shared_->running) gone = std::move(shared_->source);
  }
}

Task<void> ResumableStream::ensure_waker() {
  auto executor = co_await boost::asio::this_coro::executor;
  std::lock_guard lock(shared_->mu);
  if (!shared_->waker) shared_->waker = std::make_shared<Waker>(executor);
}

void ResumableStream::submit(std::vector<std::shared_ptr<ReplyRoom::Grant>> grants, bool waited) {
  submit(pool_, shared_, room_, std::move(grants), waited);
}

void ResumableStream::submit(const std::shared_ptr<BlockingPool>& pool, const std::shared_ptr<Shared>& shared,
                             ReplyRoom* room, std::vector<std::shared_ptr<ReplyRoom::Grant>> grants, bool waited) {
  {
    std::lock_guard lock(shared->mu);
    shared->queued = std::move(grants);
  }
  // A job queued holds the pool only weakly: the pool's queue holds the job.
  auto run = [shared, room, weak = std::weak_ptr<BlockingPool>(pool), &on = *pool] {
    std::vector<std::shared_ptr<ReplyRoom::Grant>> held = take_queued(*shared);
    if (!run_resumable(shared, held, room, &on)) return;
    // Stopped midway: the rest goes behind the jobs waiting now.
    if (auto pool = weak.lock()) {
      submit(pool, shared, room, std::move(held));
      return;
    }
    held.clear();
    end_not_run(*shared);
  };
  auto drop = [shared] {
    std::vector<std::shared_ptr<ReplyRoom::Grant>> held = take_queued(*shared);
    held.clear();
    end_not_run(*shared);
  };
  const unsigned turn =
      std::min(shared->jobs.fetch_add(1, std::memory_order_relaxed) + (waited ? 1u : 0u), BlockingPool::kLongTurn);
  pool->submit(BlockingPool::Job{.run = std::move(run), .drop = std::move(drop), .cpu = true, .turn = turn});
}

bool ResumableStream::kick_now() {
  size_t free = 0;
  bool starts = false;
  size_t size = 0;
  {
    std::lock_guard lock(shared_->mu);
    if (shared_->running || shared_->done || shared_->reader_gone) return true;
    free = shared_->capacity - std::min(shared_->capacity, shared_->held);
    if (free == 0) return true;
    starts = !shared_->sent_any;
    size = shared_->granted_block = shared_->next_block(starts);
  }
  std::vector<std::shared_ptr<ReplyRoom::Grant>> grants;
  take_free_grants(room_, shared_->party, size, free, starts, grants);
  if (grants.empty()) return false;
  {
    std::lock_guard lock(shared_->mu);
    shared_->running = true;
  }
  submit(std::move(grants));
  return true;
}

Task<void> ResumableStream::kick_waiting() {
  if (kick_now()) co_return;
  // Nothing held: waiting here cannot hold up another stream's room. Nor
  // does it keep memory: a spare kept for the next block would be held,
  // outside the room, for as long as the wait, by each of the thousands of
  // streams that wait while a crowd fills the room.
  bool starts = false;
  std::vector<std::string> spares;
  uint64_t freed = 0;
  size_t size = 0;
  {
    std::lock_guard lock(shared_->mu);
    starts = !shared_->sent_any;
    for (const std::string& spare : shared_->spares) freed += spare.capacity();
    shared_->bytes -= std::min<uint64_t>(shared_->bytes, freed);
    spares.swap(shared_->spares);
    size = shared_->next_block(starts);
  }
  spares.clear();
  if (freed > 0) note_large_free(freed);
  auto grant = co_await room_->acquire_block(size, shared_->party, starts);
  std::vector<std::shared_ptr<ReplyRoom::Grant>> grants;
  grants.push_back(std::move(grant));
  {
    std::lock_guard lock(shared_->mu);
    if (shared_->running || shared_->done || shared_->reader_gone) co_return;
    shared_->running = true;
    shared_->granted_block = size;
  }
  submit(std::move(grants), true);
}

Task<Status> ResumableStream::prime() {
  co_await ensure_waker();
  for (;;) {
    {
      std::lock_guard lock(shared_->mu);
      if (!shared_->blocks.empty() || shared_->sent_any) co_return Status{};
      if (shared_->done) {
        if (!shared_->failure) co_return Status{};
        Error error = std::move(*shared_->failure);
        shared_->failure.reset();
        co_return fail(std::move(error));
      }
    }
    bool running = false;
    {
      std::lock_guard lock(shared_->mu);
      running = shared_->running;
    }
    if (!running) co_await kick_waiting();
    std::shared_ptr<Waker> w;
    {
      std::lock_guard lock(shared_->mu);
      w = shared_->waker;
    }
    co_await w->wait(std::nullopt);
  }
}

Result<bool> ResumableStream::prime_here() {
  std::vector<std::shared_ptr<ReplyRoom::Grant>> grants;
  size_t size = 0;
  {
    std::lock_guard lock(shared_->mu);
    size = shared_->granted_block = shared_->next_block(true);
  }
  take_free_grants(room_, shared_->party, size, shared_->capacity, true, grants);
  if (grants.empty()) return false;
  {
    std::lock_guard lock(shared_->mu);
    shared_->running = true;
  }
  // Not in a cpu job, perhaps: work that stops midway goes on in one.
  if (run_resumable(shared_, grants, room_, nullptr)) {
    submit(std::move(grants));
    return false;
  }
  std::lock_guard lock(shared_->mu);
  if (shared_->done && shared_->failure && !shared_->sent_any) {
    Error error = std::move(*shared_->failure);
    shared_->failure.reset();
    return fail(std::move(error));
  }
  return true;
}

Task<Result<std::optional<std::string>>> ResumableStream::next() {
  // The connection may run on another executor than the handler that primed.
  {
    std::lock_guard lock(shared_->mu);
    shared_->waker.reset();
  }
  co_await ensure_waker();
  for (;;) {
    std::shared_ptr<ReplyRoom::Grant> written;
    bool need_room = false;
    {
      std::lock_guard lock(shared_->mu);
      // The block handed out last is written: its room is free.
      if (writing_) {
        writing_ = false;
        --shared_->held;
        shared_->bytes -= std::min(shared_->bytes, shared_->writing_bytes);
        shared_->writing_bytes = 0;
        written = std::move(writing_grant_);
      }
    }
    written.reset();
    {
      std::unique_lock lock(shared_->mu);
      if (!shared_->blocks.empty()) {
        Shared::Block block = std::move(shared_->blocks.front());
        shared_->blocks.pop_front();
        // Made before the socket was lent, or on a path that did not send.
        if (shared_->socket && !block.framed && !shared_->socket->frame(block.bytes)) {
          co_return fail(Error::msg("a streamed body ran past its length"));
        }
        writing_ = true;
        shared_->writing_bytes = block.bytes.capacity();
        writing_grant_ = std::move(block.room);
        lock.unlock();
        // The producer makes the next blocks while this one is written. It
        // starts again at the first free slot: waiting for more (to make
        // several blocks a job) left a fast reader's queue running dry
        // while the job was handed to a thread.
        (void)kick_now();
        co_return std::optional<std::string>(std::move(block.bytes));
      }
      if (shared_->done) co_return body_end(shared_->failure, shared_->quiet);
      if (shared_->full && !shared_->running) {
        // The connection waits for the socket, then asks again.
        shared_->full = false;
        co_return std::optional<std::string>(std::string());
      }
      need_room = !shared_->running;
    }
    if (need_room) co_await kick_waiting();
    std::shared_ptr<Waker> w;
    {
      std::lock_guard lock(shared_->mu);
      w = shared_->waker;
    }
    co_await w->wait(std::nullopt);
  }
}

void ResumableStream::recycle(std::string piece) {
  // The block handed out last is written: its slot and its room are free
  // now, not only once the next block is asked for, so that a connection
  // that waits for its socket before it asks holds no room meanwhile.
  std::shared_ptr<ReplyRoom::Grant> written;
  std::lock_guard lock(shared_->mu);
  if (writing_) {
    writing_ = false;
    --shared_->held;
    shared_->bytes -= std::min(shared_->bytes, shared_->writing_bytes);
    shared_->writing_bytes = 0;
    written = std::move(writing_grant_);
  }
  // Kept in a free slot only: a stalled stream holds no more than its full
  // channel. An empty piece keeps nothing (the connection let it go).
  if (shared_->reader_gone || !Shared::fits(piece, shared_->granted_block)) return;
  if (shared_->held + shared_->spares.size() >= shared_->capacity) return;
  shared_->count(piece.capacity());
  shared_->spares.push_back(std::move(piece));
}

bool ResumableStream::attach(std::shared_ptr<BodySocket> socket) {
  std::lock_guard lock(shared_->mu);
  shared_->socket = std::move(socket);
  return true;
}

size_t ResumableStream::held_bytes() const {
  std::lock_guard lock(shared_->mu);
  return shared_->bytes + shared_->source_bytes;
}

size_t ResumableStream::peak_bytes() const {
  std::lock_guard lock(shared_->mu);
  return shared_->peak;
}

bool ResumableStream::producing() const {
  std::lock_guard lock(shared_->mu);
  return shared_->running;
}

}  // namespace tolvo::server
