// A streamed reply body made on the blocking pool block by block, holding
// no thread while its reader is slow and no more memory than its channel.
//
// A producer that fails after the status went out cannot change the reply:
// the stream ends with an error, so the connection closes with the body cut
// short (never a complete-looking one), and "error: a download ended short: "
// and the chain are written to standard error.
#ifndef TOLVO_SERVER_BODY_STREAM_H_
#define TOLVO_SERVER_BODY_STREAM_H_

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "server/blocking_pool.h"
#include "server/http.h"
#include "server/reply_room.h"
#include "util/error.h"

namespace tolvo::server {

// A body made one block at a time by a producer that keeps its place as
// state rather than on a stack, so that it never waits on a thread: each
// job on the pool makes blocks while the channel has room, then gives its
// thread back; the connection starts a new job once it has taken a block.
// A reader that stops reading thus holds no thread, only the blocks queued
// for it (at most `capacity`) and the producer's state.
//
// A written block's memory, handed back by recycle, serves a later block
// while its slot is free, so a download reuses a few buffers; kept ones
// and queued ones together stay within `capacity`.
//
// Every block takes its room in the server-wide ReplyRoom before it is
// made and gives it back once written (recycle) or dropped. Room is only
// ever waited for by a stream that holds none, so streams cannot wait on
// each other.
//
// A stalled reader must not starve the readers that read: the HTTP engine
// asks for a block only once its socket can take bytes (below its
// not-sent low-water mark), and lets a written block's memory go rather
// than keep it when it has to wait for that (a stream lent the socket,
// attach, does both in its own jobs); with one block in flight
// (kStreamBlocks) a stream whose reader stopped thus holds at most the one
// block its write waits on, with that block's room. While the write waits
// it is listed in the room as stalled, with its reader's progress; waiters
// the room cannot serve have those whose readers stopped (took less than
// the room's stall rate over its window, reply_room.h) cut, as the write
// timeout would cut them later. A reader that reads, however slowly past
// that rate, is never cut for room, whatever its block's size or age; one
// that takes a byte now and then to keep its reply alive has stopped.
//
// The producer's jobs are cpu jobs of the pool (BlockingPool::Job): however
// many streams start at once, no more of them make blocks than there are
// cores, and the rest wait their turn without a thread. A job makes the
// blocks its stream has room for, a few at most, and a source whose work
// between two blocks is long (a pass over a whole file) does it a step at
// a time (midway), giving the thread back between steps while other cpu
// jobs wait for a core.
class BlockSource {
 public:
  virtual ~BlockSource() = default;
  // Appends the body's next bytes to block (given empty), at most `most`
  // (the stream's block size, or less: stream_block) and at least one
  // byte, or leaves it empty at the end of the body or midway (below). Runs
  // on the pool, one call at a time. On a failure, what it appended before
  // is sent, then the body ends short.
  virtual Status next(std::string& block, size_t most) = 0;
  // After a next() that left block empty: true when it did a step of work
  // that makes no bytes yet (a block's worth of a pass over a file before
  // the file's bytes go out) rather than reaching the end. When other cpu
  // jobs wait, the job then gives its thread to them and the stream calls
  // next() again in a job of its own, queued behind them, with the room it
  // held; otherwise it calls again at once.
  virtual bool midway() const { return false; }
  // The producer stops until the reader has taken a block: let go of what
  // is only worth holding while blocks are being made (open files).
  virtual void pause() {}
  // Memory the producer's state holds between blocks, for the accounting.
  virtual size_t held_bytes() const { return 0; }
};

// The blocks of a streamed download: 208 KiB, one in flight, made once the
// socket can take bytes, so that a download whose reader stopped holds one
// block. A reader that reads does not wait for each new job of the
// producer: the socket's own queue (up to its not-sent low-water mark, and
// what is in flight) feeds it meanwhile.
inline constexpr size_t kStreamBlock = 212'992;
inline constexpr size_t kStreamBlocks = 1;

// The size of a stream's next block, at most block_bytes: less while
// thousands of connections write replies, the mark of its socket (mark: its
// share of the kernel's memory, socket_share.h, which a reader that takes
// its bytes fast has more of, socket_pace.h), and no less than
// kLeastBlock. A slow
// reader holds its block's room for as long as it takes to read it, so the
// room turns over with its readers: with whole blocks, 10,000 link readers
// at 10 KiB/s held the room's anonymous part for 20 s at a time, readers
// who came later waited that long for their first block, and the crowd
// moved at a quarter of its pace. The block follows the share down as the
// writers grow, so that the early ones of a crowd do not fill the room
// with whole blocks before the later ones get smaller ones. A reply's first
// block is at least kFirstBlock, what a reader's first look at a file
// takes (a preview, a player's first seconds): it comes of the part of the
// room kept for replies that start, while a later block waits for its
// party's turn behind the crowd.
inline constexpr size_t kLeastBlock = 32 * 1024;
inline constexpr size_t kFirstBlock = 64 * 1024;
size_t stream_block(size_t block_bytes, bool first, size_t mark);

class ResumableStream final : public BodyStream {
 public:
  struct Shared;
  // room may be null (no server-wide bound); party is whom the blocks'
  // room is counted against (party.h).
  ResumableStream(std::shared_ptr<BlockingPool> pool, std::unique_ptr<BlockSource> source, size_t capacity,
                  size_t block_bytes, ReplyRoom* room, std::string party = {});
  ~ResumableStream() override;

  // Runs the producer until the first block is made or the body ends, so
  // that a failure before the first byte can still change the reply: its
  // error is returned and the stream must not be sent. A failure after the
  // first block is left for next(), which ends the body short.
  Task<Status> prime();
  // The same on a thread of the pool, in the job that made the stream,
  // before the stream is sent: saves the hop to a job of its own. False
  // when the room for a block cannot be had at once, or the source stopped
  // midway before its first block (prime() then waits for it).
  Result<bool> prime_here();

  Task<Result<std::optional<std::string>>> next() override;
  void recycle(std::string piece) override;
  // Takes the socket: a block made while the stream holds no other is sent
  // from the job that made it, as far as the socket takes it now, and the
  // job goes on to the next while the socket takes bytes and no other cpu
  // job waits; the rest of a block is handed to the connection, and a job
  // that found the socket full stops holding no block.
  bool attach(std::shared_ptr<BodySocket> socket) override;

  // The stream's own accounting: the memory of the blocks it holds (queued,
  // being written, kept for reuse) and of the producer's state, now and at
  // most so far.
  size_t held_bytes() const;
  size_t peak_bytes() const;
  // Whether a job of the producer is running or queued on the pool.
  bool producing() const;

 private:
  // Starts a job for the free slots whose room can be had without waiting;
  // false when none could.
  bool kick_now();
  // The same, waiting for the room of one block first. Only for a stream
  // that holds no block.
  Task<void> kick_waiting();
  // waited: the grants came after a wait for room, with those of a crowd
  // given back in a wave: the job takes its turn after the jobs of
  // requests that did not wait (BlockingPool::Job::turn), as it would one
  // job later.
  void submit(std::vector<std::shared_ptr<ReplyRoom::Grant>> grants, bool waited = false);
  static void submit(const std::shared_ptr<BlockingPool>& pool, const std::shared_ptr<Shared>& shared,
                     ReplyRoom* room, std::vector<std::shared_ptr<ReplyRoom::Grant>> grants, bool waited = false);
  Task<void> ensure_waker();

  std::shared_ptr<BlockingPool> pool_;
  std::shared_ptr<Shared> shared_;
  ReplyRoom* room_;
  bool writing_ = false;
  std::shared_ptr<ReplyRoom::Grant> writing_grant_;
};

}  // namespace tolvo::server

#endif  // TOLVO_SERVER_BODY_STREAM_H_
