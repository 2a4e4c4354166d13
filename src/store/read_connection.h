// A read-only connection to the metadata database, for reads beside the
// one writing connection: SQLite's WAL keeps its snapshots apart from the
// writer, so its reads need no store mutex. It reads through the same
// Store interface as the writer.
//
// Its statements outside a read transaction each see every commit made
// before they began; inside one (begin_read .. end_read, or with_read) they
// all see one state.
#ifndef TOLVO_STORE_READ_CONNECTION_H_
#define TOLVO_STORE_READ_CONNECTION_H_

#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>

#include "store/store.h"
#include "util/error.h"

namespace tolvo::store {

class Connection;
class SqliteStore;

class ReadConnection {
 public:
  // Opens an existing database read-only (never creates one), with a page
  // cache of cache_kib KiB and no busy timeout: a busy database fails a
  // statement at once, with an error that is_busy tells apart. The open's
  // own error otherwise. With map_bytes, its pages are read through a
  // memory map of that much of the file (Connection::open_reader).
  static Result<std::unique_ptr<ReadConnection>> open(const std::string& db_path, int cache_kib,
                                                      uint64_t map_bytes = 0);

  ~ReadConnection();
  ReadConnection(const ReadConnection&) = delete;
  ReadConnection& operator=(const ReadConnection&) = delete;

  // The reads, through the Store interface; a write fails.
  Store& store();

  // The connection under store(), for a read kept open across calls (a
  // statement stepped a part at a time inside one read transaction).
  Connection& connection();

  // Begins a read transaction: the reads until end_read see one state,
  // taken at the first of them.
  Status begin_read();
  // Ends the read transaction, if one is open. A read transaction has
  // nothing to keep, so this only lets go of its snapshot: when it cannot
  // be committed it is rolled back, so that it never pins the snapshot
  // (and the log behind it) until the next read.
  void end_read();
  // Whether a read transaction is open.
  bool in_read() const;

  // Lets go of the database pages that reads through this connection
  // mapped, so that they stop counting in the process's resident memory.
  // A read that walks a large row maps every page of it, and the mapping
  // stays with the connection while it waits idle for the next read; the
  // pages stay in the system's file cache for whoever reads them next.
  // Only between reads (no statement open): a failure leaves the mapping.
  // Nothing for a connection opened without a map.
  void unmap_pages();

  // Whether error is a busy database's refusal: the read may succeed when
  // tried again elsewhere (on the writer).
  static bool is_busy(const Error& error);

 private:
  ReadConnection(std::unique_ptr<SqliteStore> store, uint64_t map_bytes);

  std::unique_ptr<SqliteStore> store_;
  const uint64_t map_bytes_;
  // The map size unmap_pages switches to next: the mapping is made anew
  // only when its size changes.
  bool map_size_lowered_ = false;
};

// Runs read, a callable Result<T>(Store&), on conn inside one read
// transaction of its own, so that all its statements see one state.
template <typename F>
auto with_read(ReadConnection& conn, F& read) -> std::invoke_result_t<F&, Store&> {
  using R = std::invoke_result_t<F&, Store&>;
  if (auto st = conn.begin_read(); !st) return R(fail(std::move(st.error())));
  R outcome = read(conn.store());
  conn.end_read();
  return outcome;
}

}  // namespace tolvo::store

#endif  // TOLVO_STORE_READ_CONNECTION_H_
