// A read that can be long (a folder's listing, an object's history) made a
// slice at a time: each slice a cpu job of the pool (run_cpu_job), the next
// queued behind the cpu jobs already waiting, so that a burst of large
// listings takes its turn on the cores beside downloads and large bodies
// instead of each holding a thread to its end. It stops before its next
// row once its client is gone (Request::gone_token).
//
// The pool reader leased by the first slice, and its read transaction,
// are kept across the slices: every slice reads the snapshot the first
// took, so the rows are those one read in one go gives, and no slice seeks
// its place again (a key to re-read from would cost a seek per slice and
// could see commits made between the slices). The cost is a pool reader
// and a pinned snapshot for the read's time, which a client that goes ends
// within a slice.
//
// A kind may write its rows' text apart from reading them (hand_over,
// write_handed): the rows one slice read are then written by a job of
// their own beside the next slice's read, so that a long listing reads on
// one core while its text is made on another, the two jobs taking their
// turns in the cpu lane as any other. A kind may also read the later part
// of its rows on a second reader (side_slice), in a third job beside the
// two: its text is written apart and joined to the first part's at the end.
//
// The reply's room (ReplyRoom) is held for the bound known before the rows
// it covers are read; what only the rows tell (a link's target, a device's
// name) raises it as they come. A read short of room lets go of all it
// holds, waits for the room it wants, and starts over holding it.
#ifndef TOLVO_WEB_SLICED_READ_H_
#define TOLVO_WEB_SLICED_READ_H_

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "server/app_state.h"
#include "server/frame.h"
#include "server/http.h"
#include "server/readers.h"
#include "server/reply_room.h"
#include "store/db.h"
#include "store/read_connection.h"
#include "store/store.h"
#include "util/error.h"
#include "web/job_reply.h"

namespace tolvo::web {

// The rows a sliced read reads in one slice.
inline constexpr size_t kListingSliceRows = 2048;
// A read of this many slices' rows or more may read its later part on a
// second reader (SlicedRead::side_slice).
inline constexpr size_t kListingSplitSlices = 8;

// What a sliced read did, for tests: the rows it went on to read (asked
// for, the end included) and the slices it ran, a hook asked before each
// row (which may set the gone token), and one asked before a second
// reader starts.
struct ListingProbe {
  // Rows are asked for by both readers of a read in two parts.
  std::atomic<uint64_t> rows = 0;
  std::atomic<uint64_t> slices = 0;
  std::function<void()> before_row;
  std::function<void()> before_side;
};

// The state of one sliced read between its slices. A kind of read says
// how it opens (on the leased reader, in its read transaction), reads a
// slice of rows and builds its reply. A kind whose rows are not the
// store's (leases_reader false) leases no reader: its first slice reads
// rows already, and it reads the store, if at all, a read of its own at a
// time.
class SlicedRead {
 public:
  enum class Step : uint8_t { kMore, kReply, kWriter, kWanted };
  struct Outcome {
    Step step = Step::kMore;
    server::Response reply;
    uint64_t wanted = 0;
  };

  struct Setup {
    std::shared_ptr<server::AppState> state;
    std::shared_ptr<const std::atomic<bool>> gone;
    size_t slice_rows = kListingSliceRows;
    ListingProbe* probe = nullptr;
    // Whom the reply's room is counted against (server/party.h).
    std::string party;
  };

  SlicedRead(Setup setup, std::shared_ptr<server::ReplyRoom::Grant> held)
      : setup_(std::move(setup)), held_(std::move(held)) {
    if (setup_.slice_rows == 0) setup_.slice_rows = 1;
  }
  virtual ~SlicedRead() { close(); }
  SlicedRead(const SlicedRead&) = delete;
  SlicedRead& operator=(const SlicedRead&) = delete;

  const Setup& setup() const { return setup_; }

  bool client_gone() const { return setup_.gone && setup_.gone->load(std::memory_order_relaxed); }
  // Whether every row is read: the next slice builds the reply.
  bool finished() const { return finished_; }
  // Lets go of the readers and statements at once, when the read ends
  // (its reply, a failure, its client gone, a wait for room): the jobs
  // that ran it may hold it a little longer, on their pool threads. Never
  // beside a job of this read.
  void end() {
    release_side();
    close();
  }

  // For a kind that writes its rows apart (see above); never beside a job
  // of this read that reads or writes. Takes in what the rows written so far told (for
  // room_needed) and hands the rows the last slice read to the writing
  // side; true when there were any, which write_handed then writes.
  virtual bool hand_over() { return false; }
  // Writes the rows handed over, beside the next slice's read: it touches
  // nothing that a slice reads or writes. A failure (a row that does not
  // decode) fails the read.
  virtual Status write_handed() { return {}; }

  // For a kind that reads the later part of its rows on a second reader:
  // whether that part has rows left to read (asked between jobs), and a
  // slice of it, beside the first part's slice and the writing, touching
  // nothing they touch. The second part's failures are the kind's to keep
  // and give at the end (finish), after the first part's rows.
  virtual bool side_reading() const { return false; }
  virtual void side_slice() {}

  // One slice: the opening, a slice of rows, or the reply.
  Result<Outcome> slice() {
    if (setup_.probe != nullptr) ++setup_.probe->slices;
    if (finished_) {
      if (auto st = finish(); !st) return fail(std::move(st.error()));
      // What the last rows written told may raise the room.
      if (auto wait = room_short()) return std::move(*wait);
      return build_reply();
    }
    if (!opened_) {
      if (leases_reader()) return open_read();
      opened_ = true;
      reading_ = true;
    }
    auto done = read_slice(setup_.slice_rows, row_gate());
    if (!done) return failed(std::move(done.error()));
    if (auto wait = room_short()) return std::move(*wait);
    if (*done) {
      close();
      finished_ = true;
    }
    return Outcome{};
  }

 protected:
  // False for a kind whose rows are not the store's (see above).
  virtual bool leases_reader() const { return true; }
  // How its leased reader reads pages (Readers::Pages): copied, unless the
  // kind walks the pages of many rows and none of them can be a large
  // journal row.
  virtual server::Readers::Pages pages() const { return server::Readers::Pages::kCopied; }
  // On the reader, in its read transaction: the reply at once (a refusal),
  // or none to go on to the rows, once the bound (room_needed()) of what
  // is known is set.
  virtual Result<std::optional<server::Response>> open(store::Store& store, store::Connection& conn) {
    (void)store;
    (void)conn;
    return std::optional<server::Response>();
  }
  // Reads up to most rows, asking gate before each (false: stop there);
  // true once every row is read.
  virtual Result<bool> read_slice(size_t most, const std::function<bool()>& gate) = 0;
  // Once every row is read and written, before the reply: a failure kept
  // until then (a second part's) fails the read.
  virtual Status finish() { return {}; }
  // The reply of what was read; its length is within bound().
  virtual std::string reply_json() = 0;
  // The room the reply needs now: what ReplyRoom::building gives for its
  // bound, or more for a read of its own.
  virtual uint64_t room_needed() const = 0;

  // A reply that needs no rows read.
  static Outcome reply(server::Response r) {
    Outcome o = step(Step::kReply);
    o.reply = std::move(r);
    return o;
  }
  static Outcome step(Step s, uint64_t wanted = 0) {
    Outcome o;
    o.step = s;
    o.wanted = wanted;
    return o;
  }

 private:
  // The statements go before their transaction ends (a kind's members go
  // before this base's close runs), and both before the reader goes back.
  void close() {
    release_rows();
    if (reader_ && *reader_) reader_->connection().end_read();
    reader_.reset();
  }

 protected:
  // Lets go of the statements reading the rows; called before the read
  // transaction ends.
  virtual void release_rows() {}
  // Lets go of a second reader (side_slice) and its statements.
  virtual void release_side() {}

  // Asked before each row is read: false once the client is gone. Asked
  // from both readers of a read in two parts, it touches only the gone
  // token and the probe's atomics (and a test's hook).
  std::function<bool()> row_gate() {
    return [this] {
      if (setup_.probe != nullptr && setup_.probe->before_row) setup_.probe->before_row();
      if (client_gone()) return false;
      if (setup_.probe != nullptr) ++setup_.probe->rows;
      return true;
    };
  }

 private:
  // A store failure: busy before any row was read sends the read to the
  // writer.
  Result<Outcome> failed(Error error) {
    if (store::ReadConnection::is_busy(error) && !reading_) {
      close();
      return step(Step::kWriter);
    }
    return fail(std::move(error));
  }

  // The step that waits for room, when the room held does not cover what
  // the reply needs now.
  std::optional<Outcome> room_short() {
    const uint64_t needed = room_needed();
    if (server::reply_room().try_hold(held_, needed, setup_.party)) return std::nullopt;
    close();
    return step(Step::kWanted, needed);
  }

  Result<Outcome> open_read() {
    opened_ = true;
    if (setup_.state->readers == nullptr) return step(Step::kWriter);
    readers_ = setup_.state->readers;
    reader_.emplace(readers_->lease(pages()));
    if (!*reader_) return step(Step::kWriter);
    if (auto st = reader_->connection().begin_read(); !st) return failed(std::move(st.error()));
    auto opened = open(**reader_, reader_->connection().connection());
    if (!opened) return failed(std::move(opened.error()));
    if (*opened) return reply(std::move(**opened));
    reading_ = true;
    if (auto wait = room_short()) return std::move(*wait);
    return Outcome{};
  }

  Outcome build_reply() {
    server::Response r = server::json_reply(200, reply_json());
    if (server::reply_room().covers(held_, r.body.size())) {
      server::ReplyRoom::fit(held_, r.body.size());
      r.room = std::move(held_);
    }
    return reply(std::move(r));
  }

  Setup setup_;
  std::shared_ptr<server::ReplyRoom::Grant> held_;
  // Held while its lease is: the lease goes back to it, maybe from the
  // pool thread whose job held this read last.
  std::shared_ptr<server::Readers> readers_;
  std::optional<server::Readers::Lease> reader_;
  bool opened_ = false;
  bool reading_ = false;
  bool finished_ = false;
};

namespace internal {

// job as a cpu job when run, else its result's default (an empty Outcome,
// a success) at once.
template <typename F>
server::Task<std::invoke_result_t<F&>> cpu_job_if(bool run, std::shared_ptr<server::AppState> state, F job,
                                                  unsigned turn) {
  if (!run) co_return std::invoke_result_t<F&>{};
  co_return co_await server::run_cpu_job(std::move(state), std::move(job), turn);
}

}  // namespace internal

// Runs a sliced read of kind Kind, made of the setup, the room held (none
// at first) and args, to its reply; after a wait for room it is made
// again, holding the room. writer_job, a Result<Response>(store::Store&)
// job, answers in one go on the writer when no pool reader can be had or
// the database is busy (read_job_reply); a kind that leases no reader
// passes nullptr. A client gone gives an empty 503 at once, which the
// engine never sends.
template <typename Kind, typename WriterJob, typename... Args>
server::Task<server::Response> run_sliced_read(SlicedRead::Setup setup, WriterJob writer_job, Args... args) {
  const std::shared_ptr<server::AppState> state = setup.state;
  std::shared_ptr<server::ReplyRoom::Grant> held;
  // The slices so far, over every start: a long read's later slices let
  // short requests' jobs go first.
  unsigned turn = 0;
  for (;;) {
    std::shared_ptr<SlicedRead> read = std::make_shared<Kind>(setup, std::move(held), args...);
    for (;;) {
      if (read->client_gone()) {
        read->end();
        co_return server::empty_reply(503);
      }
      auto slice = [read] { return read->slice(); };
      Result<SlicedRead::Outcome> outcome;
      const bool handed = read->hand_over();
      const bool side = read->side_reading();
      if (!handed && !side) {
        outcome = co_await server::run_cpu_job(state, std::move(slice), turn);
      } else if (read->finished() && !side) {
        // The reply waits for the last rows' text: one job, no other of
        // this read beside it.
        auto last = [read]() -> Result<SlicedRead::Outcome> {
          if (auto written = read->write_handed(); !written) return fail(std::move(written.error()));
          read->hand_over();
          return read->slice();
        };
        outcome = co_await server::run_cpu_job(state, std::move(last), turn);
      } else {
        // The first part's next slice (none once it is read), the rows
        // handed over written, and the second part's next slice.
        using namespace boost::asio::experimental::awaitable_operators;
        auto write = [read] { return read->write_handed(); };
        auto side_slice = [read] {
          read->side_slice();
          return Status{};
        };
        auto all = co_await (internal::cpu_job_if(!read->finished(), state, std::move(slice), turn) &&
                             internal::cpu_job_if(handed, state, std::move(write), turn) &&
                             internal::cpu_job_if(side, state, std::move(side_slice), turn));
        if (Status& written = std::get<1>(all); !written) {
          read->end();
          co_return server::internal_error(written.error());
        }
        outcome = std::move(std::get<0>(all));
      }
      turn = std::min(turn + 1, server::BlockingPool::kLongTurn);
      if (!outcome || outcome->step != SlicedRead::Step::kMore) read->end();
      if (!outcome) co_return server::internal_error(outcome.error());
      if (outcome->step == SlicedRead::Step::kMore) continue;
      if (outcome->step == SlicedRead::Step::kReply) co_return std::move(outcome->reply);
      if (outcome->step == SlicedRead::Step::kWriter) {
        read.reset();
        if constexpr (std::is_null_pointer_v<WriterJob>) {
          fatal("a sliced read that leases no reader was sent to the writer");
        } else {
          co_return co_await read_job_reply(state, std::move(writer_job), false, setup.party);
        }
      }
      const uint64_t wanted = outcome->wanted;
      read.reset();
      held = co_await server::reply_room().acquire(wanted, setup.party);
      break;
    }
  }
}

}  // namespace tolvo::web

#endif  // TOLVO_WEB_SLICED_READ_H_
