/*
 * Wraps a read-only Connection in a SqliteStore, so reads go through the Store interface, and adds
 * read transactions and the release of mapped pages. begin_read and end_read run cached BEGIN,
 * COMMIT and ROLLBACK statements on that one connection, and in_read asks it whether a transaction
 * is open.
 */
#include "store/read_connection.h"

#include <utility>

#include <fmt/format.h>

#include "store/db.h"
#include "store/sqlite_store.h"

namespace tolvo::store {

Result<std::unique_ptr<ReadConnection>> ReadConnection::open(const std::string& db_path, int cache_kib,
                                                             uint64_t map_bytes) {
  auto conn = Connection::open_reader(db_path, cache_kib, map_bytes);
  if (!conn) return fail(std::move(conn.error()));
  return std::unique_ptr<ReadConnection>(
      new ReadConnection(std::make_unique<SqliteStore>(std::move(*conn)), map_bytes));
}

ReadConnection::ReadConnection(std::unique_ptr<SqliteStore> store, uint64_t map_bytes)
    : store_(std::move(store)), map_bytes_(map_bytes) {}

ReadConnection::~ReadConnection() = default;

Store& ReadConnection::store() { return *store_; }

Connection& ReadConnection::connection() { return store_->connection(); }

Status ReadConnection::begin_read() {
  auto begin = store_->connection().cached("BEGIN");
  if (!begin) return fail(std::move(begin.error()));
  return begin->run();
}

void ReadConnection::end_read() {
  Connection& conn = store_->connection();
  // Nothing open: ending twice, or without a begin, does nothing.
  if (!conn.in_transaction()) return;
  auto end = conn.cached("COMMIT");
  if (end && end->run()) return;
  // A failure of the rollback itself is dropped, as there is nothing further to try.
  if (auto rollback = conn.cached("ROLLBACK")) (void)rollback->run();
}

bool ReadConnection::in_read() const { return store_->connection().in_transaction(); }

void ReadConnection::unmap_pages() {
  // A reader opened without a map has no pages mapped, so there is nothing to release.
  if (map_bytes_ == 0) return;
  // 64 KiB less, or the full size again: SQLite unmaps and maps the file again when the
  // limit changes, and the new mapping has no page in it until one is read.
  uint64_t size = map_bytes_ - (map_size_lowered_ ? 0 : 65536);
  if (store_->connection().exec(fmt::format("PRAGMA mmap_size={}", size))) map_size_lowered_ = !map_size_lowered_;
}

bool ReadConnection::is_busy(const Error& error) { return store::is_busy(error); }

}  // namespace tolvo::store
