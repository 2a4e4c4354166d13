#include "store/read_connection.h"

#include <utility>

#include "store/db.h"
#include "store/sqlite_store.h"

namespace tolvo::store {

Result<std::unique_ptr<ReadConnection>> ReadConnection::open(const std::string& db_path, int cache_kib) {
  auto conn = Connection::open_reader(db_path, cache_kib);
  if (!conn) return fail(std::move(conn.error()));
  return std::unique_ptr<ReadConnection>(new ReadConnection(std::make_unique<SqliteStore>(std::move(*conn))));
}

ReadConnection::ReadConnection(std::unique_ptr<SqliteStore> store) : store_(std::move(store)) {}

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
  if (!conn.in_transaction()) return;
  auto end = conn.cached("COMMIT");
  if (end && end->run()) return;
  if (auto rollback = conn.cached("ROLLBACK")) (void)rollback->run();
}

bool ReadConnection::in_read() const { return store_->connection().in_transaction(); }

bool ReadConnection::is_busy(const Error& error) { return store::is_busy(error); }

}  // namespace tolvo::store
