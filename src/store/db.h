// A thin owner of one SQLite connection and its prepared statements.
//
// Every statement text handed to this layer is fixed program text; outside
// values only ever travel as bound parameters. The few statements built at
// run time (see pragma.h) are made from integers and closed enumerations.
//
// A connection is used by one thread at a time (the store mutex sees to
// that for the writer; a reader belongs to one thread), so it is opened
// without SQLite's own mutex, but it may move between threads.
#ifndef TOLVO_STORE_DB_H_
#define TOLVO_STORE_DB_H_

#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace tolvo::store {

// The fixed texts of the failures that SQLite does not report itself: it
// converts column values between storage classes silently, and a query that
// finds nothing is not an error to it. Every column read in the store uses
// these, so one kind of fault always reads the same.
//
//   "column {name} is {actual}, not {expected}"   (storage classes in capitals)
//   "the query returned no rows"
//   "value {v} of column {name} is out of range"
//   "column {name} holds text that is not UTF-8"
Error wrong_type_error(std::string_view column, int actual_type, int expected_type);
Error no_rows_error();
Error out_of_range_error(std::string_view column, int64_t value);

// Whether the error is SQLite's "database is busy" or "locked": the read
// may succeed when tried again elsewhere.
bool is_busy(const Error& error);

// A prepared statement on loan from a Connection. Whatever way the holder
// leaves (a finished query, an early return, an error mid-step), the
// destructor resets the statement and clears its bindings, so no statement
// keeps a read transaction open behind the caller's back. A statement that
// is not in the connection's cache is finalised instead.
class Stmt {
 public:
  Stmt(Stmt&& other) noexcept;
  Stmt& operator=(Stmt&&) = delete;
  Stmt(const Stmt&) = delete;
  ~Stmt();

  // Parameters are numbered from 1. Byte strings are bound with their
  // lengths, so NUL bytes survive.
  Status bind_int(int index, int64_t value);
  Status bind_text(int index, std::string_view value);
  Status bind_blob(int index, std::string_view bytes);
  Status bind_null(int index);

  // Advances to the next row: true on a row, false when the query is done.
  Result<bool> step();
  // Steps to the end, for statements that return no rows of interest.
  Status run();
  // Steps once and fails with no_rows_error() when there is no row.
  Status first_row();
  // Ends the current run, so that the statement can be bound and stepped
  // again; the bindings stay.
  void reset();

  // Strict column reads, columns numbered from 0. Each checks the storage
  // class first and refuses any other with wrong_type_error(); the optional
  // forms also take NULL as none.
  int column_type(int col) const;  // SQLITE_INTEGER, ... SQLITE_NULL
  bool is_null(int col) const;
  Result<int64_t> int64(int col) const;
  Result<std::optional<int64_t>> opt_int64(int col) const;
  // An INTEGER that must not be negative.
  Result<uint64_t> uint64(int col) const;
  // TEXT that must be valid UTF-8.
  Result<std::string> text(int col) const;
  Result<std::optional<std::string>> opt_text(int col) const;
  // BLOB bytes; a zero-length BLOB gives an empty string.
  Result<std::string> blob(int col) const;
  // The same bytes without a copy, valid until the statement steps again
  // or is reset.
  Result<std::string_view> blob_view(int col) const;
  Result<std::optional<std::string>> opt_blob(int col) const;

  // The result column's name, for messages.
  std::string column_name(int col) const;

  sqlite3_stmt* raw() const { return stmt_; }

 private:
  friend class Connection;
  Stmt(sqlite3* db, sqlite3_stmt* stmt, bool* lent_flag)
      : db_(db), stmt_(stmt), lent_flag_(lent_flag) {}
  Error last_error() const;
  Status check_bind(int rc) const;

  sqlite3* db_;
  sqlite3_stmt* stmt_;
  // Points at the cache entry's "on loan" flag for a cached statement; null
  // for a statement this object owns and finalises.
  bool* lent_flag_;
};

// One connection to a database file.
class Connection {
 public:
  // Opens the connection the way every connection to the metadata database
  // is opened: read-write, created when missing, no SQLite mutex, the
  // default VFS; a busy timeout of 30000 ms; then journal_mode WAL,
  // synchronous FULL and foreign_keys ON, in that order. journal_mode and
  // foreign_keys are read back and the open fails when either did not take:
  // foreign keys are what remove a removed user's tokens, grants and shares
  // while user ids are reused. An open failure carries the context
  // "open {path}"; a failure of the later steps is the bare error, and the
  // connection is closed.
  //
  // The path always names a file: a relative path is passed as "./path", so
  // that a name beginning with "file:" is never taken for a URI.
  static Result<Connection> open(const std::string& path);

  // Only the first step of open(): for a look at user_version that must
  // change nothing.
  static Result<Connection> open_only(const std::string& path);

  // A reader beside the writer: opens an existing database (never creates
  // one) without SQLite's mutex, sets query_only ON so that no write can go
  // through it, and a page cache of cache_kib KiB. It has no busy timeout:
  // a database that is busy (recovery, a checkpoint restarting the log)
  // fails the statement at once with SQLITE_BUSY (is_busy), so that a
  // thread that must not sleep can take the read elsewhere. Each statement
  // outside a transaction sees every transaction committed before it began.
  // With map_bytes, it reads the first map_bytes of the file through a
  // memory map (kReaderMapBytes for a reader that walks many pages).
  static constexpr uint64_t kReaderMapBytes = uint64_t{1} << 30;
  static Result<Connection> open_reader(const std::string& path, int cache_kib, uint64_t map_bytes = 0);

  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  ~Connection();

  // Runs fixed program text, possibly several statements, as one batch.
  Status exec(const std::string& sql);

  // A statement from the cache of 16, keyed by its text, prepared on a
  // miss; the least recently used statement not on loan is evicted to make
  // room. A text already on loan is prepared afresh for this caller.
  Result<Stmt> cached(std::string_view sql);
  // A statement prepared for this use only, finalised when dropped.
  Result<Stmt> prepare(std::string_view sql);

  // The rowid of the last row this connection inserted.
  int64_t last_insert_rowid() const;

  // Whether the connection is inside an explicit transaction.
  bool in_transaction() const;

  // The most recent error of the connection as an Error.
  Error last_error() const;

  sqlite3* raw() const { return db_.get(); }

  static constexpr size_t kCacheCapacity = 16;
  // How many statements the cache holds now (for tests).
  size_t cached_count() const { return cache_.size(); }
  // Whether the cache holds a statement of this text (for tests).
  bool cache_holds(std::string_view sql) const;

 private:
  struct Closer {
    void operator()(sqlite3* db) const;
  };
  struct Finalizer {
    void operator()(sqlite3_stmt* stmt) const;
  };
  struct Entry {
    std::string sql;
    std::unique_ptr<sqlite3_stmt, Finalizer> stmt;
    // On loan entries sit in a std::list node, so the flag's address holds
    // while the entry is moved to the front.
    bool lent = false;
  };

  explicit Connection(sqlite3* db) : db_(db) {}
  static Result<Connection> open_with(const std::string& path, int flags);
  Result<sqlite3_stmt*> prepare_raw(std::string_view sql, bool persistent);
  Status configure();

  // Declared before the cache, so the cache and its statements are gone
  // before the connection is closed.
  std::unique_ptr<sqlite3, Closer> db_;
  std::list<Entry> cache_;  // most recently used first
};

}  // namespace tolvo::store

#endif  // TOLVO_STORE_DB_H_
