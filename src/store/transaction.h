// A transaction that ends in COMMIT or, on every other way out, in ROLLBACK.
#ifndef TOLVO_STORE_TRANSACTION_H_
#define TOLVO_STORE_TRANSACTION_H_

#include "store/db.h"
#include "util/error.h"

namespace tolvo::store {

// DEFERRED takes the write lock at the first write; IMMEDIATE takes it at
// BEGIN. A deferred transaction that reads and then writes fails at once
// with "database is locked" under WAL when another connection committed in
// between (the busy timeout does not apply to a stale snapshot), so every
// transaction that may write uses IMMEDIATE.
enum class Behavior { kDeferred, kImmediate };

class Transaction {
 public:
  // Runs "BEGIN DEFERRED" or "BEGIN IMMEDIATE".
  static Result<Transaction> begin(Connection& conn, Behavior behavior);

  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  // Rolls back unless commit() was called.
  ~Transaction();

  // Runs "COMMIT". When that fails and the connection is still inside the
  // transaction, rolls back (ignoring the rollback's own error) and returns
  // the COMMIT's error.
  Status commit();

 private:
  explicit Transaction(Connection* conn) : conn_(conn) {}
  void rollback_if_inside();

  Connection* conn_;  // null once finished or moved from
};

}  // namespace tolvo::store

#endif  // TOLVO_STORE_TRANSACTION_H_
