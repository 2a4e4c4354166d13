// Reads beside the writer: read-only connections to the metadata database
// that read while the one writing connection writes, without the store
// mutex. SQLite's WAL mode keeps them apart from the writer. A read starts
// a read transaction of its own, so it sees every commit that was answered
// before it began (a client's next read sees its commit, and a token
// removed or a grant revoked by a command beside the server counts from
// the next request on); nothing is cached across requests.
//
// Two kinds, for two kinds of read:
// - run_read: the short indexed point reads that nearly every request makes
//   (the token lookup, the caller's folders, the folder-access check of a
//   folder route and of each look of a long poll, a folder's head, the
//   revision a content request names when its bytes are in memory) run
//   inline on the I/O thread, on a connection that thread keeps for
//   itself. Handing such a read to the pool and back cost more than the
//   read itself, and one serial pool worker ran them for every connection.
// - run_read_job (read_job on a thread of the pool): the reads that can be
//   large or slow (changes pages, conflicts, the web's listings, item and
//   history views, the content route's other lookups, the archive's listings, the
//   replay of the journal into the deleted-items index) run on the blocking
//   pool, each on a reader leased from a small free list for the read and
//   given back after it. Many devices following a folder's changes then
//   read on as many threads at once, instead of queueing behind one mutex
//   and behind commits.
//
// Reads only: a job that reads and then writes on what it read (an edit, a
// commit, a change of shares, an upload's checks before it commits) stays
// on the writer under the store mutex, since a snapshot read on one
// connection followed by a write on another would race with commits made
// between them.
//
// A thread that runs its io_context through run_reading makes all the reads
// of one turn of its event loop (one completion handler: the stretch of a
// request between two waits, such as the token lookup and the caller's
// folders of a `/v1/me`) in one read transaction, begun at the first read
// and ended as the turn returns: beginning and ending a transaction is most
// of what such a read costs. A turn never waits, so its snapshot is taken
// after the request it serves arrived and after every commit that request
// waited for; the next turn takes a fresh one.
//
// A reader never waits for a lock: a busy database (recovery, a lock held
// on the database file) or a reader that cannot be opened sends the read
// to the writer, under the store mutex, as every read went before: from an
// I/O thread as a job of the pool holding the store (run_job; an I/O
// thread never sleeps on a lock), from the pool on the same thread.
#ifndef TOLVO_SERVER_READERS_H_
#define TOLVO_SERVER_READERS_H_

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "server/app_state.h"
#include "server/frame.h"
#include "server/http.h"
#include "store/read_connection.h"
#include "store/repo.h"
#include "store/store.h"
#include "util/error.h"

namespace tolvo::server {

// The readers of one database. Each I/O thread's is opened on the thread's
// first read; the pool's are opened on demand and the idle ones kept up to
// a bound. Both kinds are opened after start-up has moved and compacted
// the database, since the state that owns them is built after that. They
// are closed when this is destroyed, which must come after the threads
// that used them have stopped reading and every lease has been given back
// (a job holds the state while it reads), and before the writer's Repo
// goes (AppState declares it after the repository).
class Readers {
 public:
  // Small page caches: an I/O thread's reads are point lookups on indexes,
  // and one cache per I/O thread must not add up to the writer's. A pool
  // reader reads pages of the journal and listings, mostly once each.
  static constexpr int kCacheKib = 2048;
  static constexpr int kPoolCacheKib = 8192;
  // The pool's readers kept open while idle; one given back beyond these is
  // closed. Pool workers come and go, so readers are not tied to them.
  static constexpr size_t kIdleLimit = 8;
  // A mapped reader leased this long or longer may have mapped many pages:
  // once it has sat idle kUnmapIdle, the next walk of the memory trim
  // (memory_trim.h) lets go of them (ReadConnection::unmap_pages). Not at
  // once: the next listing would map and fault in every page again, which
  // costs it as much as its rows' text; nor after short leases, which map
  // few, and whose unmapping would have a crowd of them queue on the
  // process's memory map lock.
  static constexpr std::chrono::milliseconds kUnmapAfter{20};
  static constexpr std::chrono::milliseconds kUnmapIdle{500};

  // How a pool reader reads pages. kCopied: through SQLite's page cache,
  // copied by a system call each, so that what a read walks counts once,
  // in the system's file cache. kMapped: in place from a memory map of the
  // file, for the reads that walk every page of many rows (a folder's
  // listing), where the copies cost as much again as the reading. A
  // mapped page counts in the process's resident size once for each
  // reader that touched it, so the reads that may pass a large journal
  // row (changes pages, histories, the deleted-items replay) copy: a crowd
  // of them would otherwise count that row once a reader. An I/O thread's
  // own reader copies too: its point reads touch a few pages of the
  // indexes, and a mapped connection has its map made anew at its first
  // read after each commit (SQLite unmaps the file when the log moved), an
  // unmap, a map and page faults a request beside commits.
  enum class Pages : uint8_t { kCopied, kMapped };

  // A pool reader on loan to one read; given back when the lease goes.
  // Empty when none could be had.
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& other) noexcept = default;
    Lease& operator=(Lease&&) = delete;
    Lease(const Lease&) = delete;
    ~Lease();

    explicit operator bool() const { return reader_ != nullptr; }
    store::ReadConnection& connection() const { return *reader_; }
    store::Store& operator*() const { return reader_->store(); }

   private:
    friend class Readers;
    Lease(Readers* owner, std::unique_ptr<store::ReadConnection> reader, Pages pages)
        : owner_(owner), reader_(std::move(reader)), pages_(pages), since_(std::chrono::steady_clock::now()) {}

    Readers* owner_ = nullptr;
    std::unique_ptr<store::ReadConnection> reader_;
    Pages pages_ = Pages::kCopied;
    std::chrono::steady_clock::time_point since_;
  };

  explicit Readers(std::string db_path);
  ~Readers();

  Readers(const Readers&) = delete;
  Readers& operator=(const Readers&) = delete;

  // The calling thread's reader, opened on its first call from the thread;
  // null when it cannot be opened (the read then goes to the pool; the open
  // is tried again at the thread's next read).
  store::ReadConnection* this_thread();

  // An idle pool reader reading pages as asked, or a new one when none is
  // idle; empty when it cannot be opened (tried again at the next lease).
  // Never waits for another lease.
  Lease lease(Pages pages = Pages::kCopied);

  // Lets go of the pages that idle mapped readers mapped in a long lease,
  // for those idle idle_for or longer. The memory trim runs it with
  // kUnmapIdle; never waits for a lease.
  void unmap_idle(std::chrono::steady_clock::duration idle_for);

  // How many I/O threads' readers are open, and how many pool readers of
  // each kind are idle, for tests.
  size_t open_count() const;
  size_t idle_count(Pages pages = Pages::kCopied) const;

 private:
  void give_back(std::unique_ptr<store::ReadConnection> reader, Pages pages,
                 std::chrono::steady_clock::duration held);

  // Tells apart a thread's cached reader of a Readers gone from one of a
  // Readers made later at the same address.
  const uint64_t serial_;
  const std::string db_path_;
  mutable std::mutex mutex_;
  std::map<std::thread::id, std::unique_ptr<store::ReadConnection>> readers_;
  // Taken alone, never while another lock is held: opening and closing a
  // connection happen outside it.
  mutable std::mutex idle_mutex_;
  struct Idle {
    std::unique_ptr<store::ReadConnection> reader;
    std::chrono::steady_clock::time_point since;
    // Given back from a long lease with a map, its pages not yet let go.
    bool mapped_pages = false;
  };
  // The idle readers of each kind (Pages), up to kIdleLimit each.
  std::vector<Idle> idle_[2];
  // Declared last, so removed first: unmap_idle is not run once the rest
  // of this begins to go.
  std::shared_ptr<void> trim_hook_;
};

// Runs io until it stops, as io.run() does, but one handler at a time,
// ending after each turn the read transaction its reads began (see above).
void run_reading(boost::asio::io_context& io);

namespace internal {

// Under run_reading: the read transaction of the turn at hand on reader,
// begun if it is not yet; false elsewhere, or when it cannot begin.
bool join_turn_read(store::ReadConnection& reader);

// Whether a reader's outcome sends the read to the writer.
template <typename R>
bool busy(const R& outcome) {
  return !outcome && store::ReadConnection::is_busy(outcome.error());
}

// read on the reader, inside one read transaction when several.
template <typename F>
auto read_on(store::ReadConnection& reader, F& read, bool several) -> std::invoke_result_t<F&, store::Store&> {
  if (join_turn_read(reader) || !several) return read(reader.store());
  return store::with_read(reader, read);
}

}  // namespace internal

// Runs read, a callable Result<T>(store::Store&) that makes only reads and
// owns what it needs, on the calling thread's reader; with several, its
// statements run in one read transaction so that they see one state. When
// the state has no readers (a test's bare state), the reader cannot be had
// or the database is busy, it runs on the pool instead, on the writer under
// the store mutex (run_job with the store). Never sleeps on the calling
// thread. For short indexed point reads only: the I/O thread serves every
// other connection of its own meanwhile.
template <typename F>
auto run_read(std::shared_ptr<AppState> state, F read, bool several = false)
    -> Task<std::invoke_result_t<F&, store::Store&>> {
  if (state->readers != nullptr) {
    if (store::ReadConnection* reader = state->readers->this_thread()) {
      auto outcome = internal::read_on(*reader, read, several);
      if (!internal::busy(outcome)) co_return outcome;
    }
  }
  auto job = [read](store::Store& store) mutable { return read(store); };
  co_return co_await run_job(state, std::move(job));
}

// run_read whose read makes the reply: a Result<Response>, answered with
// internal_error when the read failed.
template <typename F>
Task<Response> read_reply(std::shared_ptr<AppState> state, F read, bool several = false) {
  auto reply = co_await run_read(state, std::move(read), several);
  if (!reply) co_return internal_error(reply.error());
  co_return std::move(*reply);
}

// The form of run_read_job for a job already on the blocking pool (or any
// thread that may wait): runs read, a callable Result<T>(store::Store&)
// that makes only reads, on a leased pool reader, all its statements in one
// read transaction, so that they see one state (a page and the head it
// reports agree) and every commit answered before it began. Holds no lock
// of ours while it reads. When the state has no readers, no reader can be
// had or the database is busy, runs read on the writer under the store
// mutex instead, once the lease has been given back. read may run twice
// (the first time failing busy): it must keep nothing of a failed run.
template <typename F>
auto read_job(AppState& state, F& read) -> std::invoke_result_t<F&, store::Store&> {
  if (state.readers != nullptr) {
    Readers::Lease reader = state.readers->lease();
    if (reader) {
      auto outcome = internal::read_on(reader.connection(), read, true);
      if (!internal::busy(outcome)) return outcome;
    }
  }
  return state.repo->with_store(read);
}

// read_job as one job of the blocking pool (not a serial job: reads on pool
// readers run side by side), waited for without blocking the calling
// thread. Its reply form, which also bounds large replies, is
// read_job_reply (web/job_reply.h).
template <typename F>
auto run_read_job(std::shared_ptr<AppState> state, F read) -> Task<std::invoke_result_t<F&, store::Store&>> {
  auto job = [state, read]() mutable { return read_job(*state, read); };
  co_return co_await run_job(state, std::move(job));
}

}  // namespace tolvo::server

#endif  // TOLVO_SERVER_READERS_H_
