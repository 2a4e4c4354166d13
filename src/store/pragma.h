// The pragma and single-value query helpers that the schema moves and the
// compaction share. None of them takes text: the statements they build are
// made from integers and a closed list of pragma names only.
#ifndef TOLVO_STORE_PRAGMA_H_
#define TOLVO_STORE_PRAGMA_H_

#include <cstdint>

#include "store/db.h"
#include "util/error.h"

namespace tolvo::store {

enum class Pragma { kPageSize, kPageCount, kFreelistCount, kCacheSize, kUserVersion };

// The pragma's name as SQLite spells it.
const char* pragma_name(Pragma pragma);

// "PRAGMA user_version=N" as a batch.
Status set_user_version(Connection& conn, int64_t n);
// "PRAGMA cache_size=N" as a batch.
Status set_cache_size(Connection& conn, int64_t n);

// Runs "PRAGMA name" as a query and returns the integer of its one row,
// 0 for a value of 0 or below.
Result<uint64_t> pragma_value(Connection& conn, Pragma pragma);

// Runs "PRAGMA wal_checkpoint(TRUNCATE)" as a query; its row is not needed.
Status checkpoint_truncate(Connection& conn);

// The first column of the first row of a statement without parameters; no
// row is no_rows_error().
Result<int64_t> query_first_signed(Stmt& stmt);
// The same, refusing a negative value with out_of_range_error().
Result<uint64_t> query_first_unsigned(Stmt& stmt);

}  // namespace tolvo::store

#endif  // TOLVO_STORE_PRAGMA_H_
