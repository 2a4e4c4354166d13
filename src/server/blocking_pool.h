// The pool that runs the blocking work of requests: store calls, file reads
// and writes.
//
// What runs where (readers.h says which read goes where):
// - here, on the writer under the store mutex: commits, every change, and
//   every read that is followed by a write on what it read (edits, undelete,
//   share changes, uploads' checks before they commit);
// - here, on a read-only connection leased for the read, in one read
//   transaction and without the store mutex: the reads that can be large
//   or slow (changes pages and long polls' pages, conflicts, the web's
//   views and listings, the content route's lookups of a file whose
//   manifest is not in memory yet, the archive's
//   listings, the deleted-items index's journal pages);
// - here, without the store: file work (chunks, uploads, bodies);
// - on the I/O thread, on its own read-only connection: the short indexed
//   point reads of nearly every request (the token lookup, the caller's
//   folders, the folder-access check, a folder's head, the file revision a
//   content request names), which come here
//   only when that connection finds the database busy: an I/O thread
//   never sleeps on a lock.
// A read whose reader is busy or cannot be opened runs on the writer under
// the store mutex, as before there were readers.
//
// It grows on demand: a job that finds no idle worker starts a new thread, up
// to a high cap, and a worker that has been idle for a while exits. A pool
// sized to the CPUs would let a few slow downloads or long stores freeze every
// other request behind them.
//
// Work that keeps a core busy instead (the jobs of streamed bodies, which
// read, hash and check bytes block after block, a chunk download's look-up
// of its sizes, the decoding of large JSON bodies) is marked `cpu`: at most
// cpu_limit such jobs run at once, by default one a core the process may
// run on, and the others wait in order of submission without a thread of
// their own. A burst of hundreds of downloads therefore queues instead of
// growing the pool to hundreds of threads that take the cores from each
// other, while every other job (commits, reads, file stores) still finds a
// thread at once beside them. A cpu job must be short (a few blocks) and
// must never wait for another job of the pool.
//
// The cpu jobs take turns by request rather than strictly in order: each
// says how many cpu jobs of its request ran before it (its turn), and a
// job of an earlier turn starts before one of a later turn, in order of
// submission within a turn. A short request (one look-up, a small block)
// thus passes the slices of long ones queued before it instead of waiting
// for all of them, and a burst of long requests still moves together,
// each a slice at a time. Jobs from kLongTurn on (long requests, and single
// jobs known to be long, such as decoding a body of many megabytes) run
// at most cpu_limit - 1 at once when the limit is above one: a core is
// always left for the early turns, so a short request waits at most for
// one short job, never for a long one to end.
//
// Hand-offs are the cost of a short job: a worker that runs out of jobs looks
// for the next one for a few microseconds before it sleeps, and a job
// submitted while one looks is left to it instead of waking another thread.
#ifndef TOLVO_SERVER_BLOCKING_POOL_H_
#define TOLVO_SERVER_BLOCKING_POOL_H_

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace tolvo::server {

class BlockingPool {
 public:
  struct Job {
    // Runs on a worker thread. Must not throw.
    std::function<void()> run;
    // Called instead of run, on the thread that calls shutdown(), for a job
    // that never started. Must not throw.
    std::function<void()> drop;
    // Serial jobs run one at a time, in the order submitted, beside any
    // number of other jobs. For short jobs that do nothing but store calls
    // under the store mutex: they would wait for each other on that mutex
    // anyway, and queued here one worker runs them back to back instead of
    // dozens of threads sleeping on the mutex and waking one another. A
    // serial job must never wait for another serial job. The worker that
    // ran one runs the next one queued, if any: handing the turn to another
    // thread costs more than a short job.
    bool serial = false;
    // Runs among at most cpu_limit cpu jobs at once, queued in order of
    // submission behind those running. Not together with serial.
    bool cpu = false;
    // For a cpu job: how many cpu jobs of its request ran before it, or
    // kLongTurn for one known to be long. Earlier turns start first.
    unsigned turn = 0;
  };
  // The turn from which cpu jobs are held to cpu_limit - 1 at once.
  static constexpr unsigned kLongTurn = 4;

  // cpu_limit 0: one a core of the process's affinity mask. Either way at
  // most max_threads - 1 (and at least one), so that a thread is left for
  // the other jobs.
  explicit BlockingPool(size_t max_threads = 512,
                        std::chrono::steady_clock::duration idle_exit = std::chrono::seconds(10),
                        size_t cpu_limit = 0);
  // Calls shutdown().
  ~BlockingPool();

  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues the job; a job submitted after shutdown() began is dropped at once.
  void submit(Job job);

  // Drops every queued job that has not started, then waits until the
  // running ones have finished and every worker thread has exited.
  // Idempotent.
  void shutdown();

  // Live worker threads, for tests.
  size_t threads() const;
  // The most cpu jobs that run at once.
  size_t cpu_limit() const;
  // cpu jobs queued, waiting for a core: a cpu job that could go on may
  // give its thread to them instead. Read without the pool's lock.
  size_t cpu_waiting() const;

 private:
  struct Shared;
  static void worker(std::shared_ptr<Shared> shared);
  // Wakes or starts a worker when the runnable jobs outnumber the workers
  // looking or on their way. Requires the pool's mutex.
  static void call_worker(const std::shared_ptr<Shared>& shared);

  std::shared_ptr<Shared> shared_;
};

}  // namespace tolvo::server

#endif  // TOLVO_SERVER_BLOCKING_POOL_H_
