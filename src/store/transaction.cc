#include "store/transaction.h"

namespace tolvo::store {

Result<Transaction> Transaction::begin(Connection& conn, Behavior behavior) {
  const char* sql = behavior == Behavior::kImmediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED";
  if (auto st = conn.exec(sql); !st) return fail(std::move(st.error()));
  return Transaction(&conn);
}

Transaction::Transaction(Transaction&& other) noexcept : conn_(other.conn_) {
  other.conn_ = nullptr;
}

Transaction::~Transaction() {
  if (conn_ != nullptr) rollback_if_inside();
}

void Transaction::rollback_if_inside() {
  // SQLite may already have rolled back by itself (some I/O and disk-full
  // failures do); a second ROLLBACK would only fail.
  if (conn_->in_transaction()) (void)conn_->exec("ROLLBACK");
  conn_ = nullptr;
}

Status Transaction::commit() {
  if (conn_ == nullptr) fatal("commit of a finished transaction");
  Status st = conn_->exec("COMMIT");
  if (!st) {
    rollback_if_inside();
    return st;
  }
  conn_ = nullptr;
  return {};
}

}  // namespace tolvo::store
