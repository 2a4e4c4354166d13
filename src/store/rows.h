// How the store binds protocol values and reads them back from stored rows.
//
// A stored value is checked when it is read, each failure with one fixed
// message, so that a damaged row fails the operation that meets it instead
// of travelling on.
#ifndef TOLVO_STORE_ROWS_H_
#define TOLVO_STORE_ROWS_H_

#include <functional>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "protocol/access.h"
#include "protocol/id.h"
#include "protocol/name.h"
#include "protocol/record.h"
#include "store/db.h"
#include "store/store.h"
#include "util/error.h"

namespace tolvo::store {

// The raw bytes of an Id or Hash, for binding as a BLOB.
std::string_view id_bytes(const protocol::Id& id);
std::string_view hash_bytes(const protocol::Hash& hash);

// Ids, hashes and entry names are bound as BLOBs.
Status bind_id(Stmt& stmt, int index, const protocol::Id& id);
Status bind_hash(Stmt& stmt, int index, const protocol::Hash& hash);

// A BLOB of exactly 16 bytes, else "a stored ID is not 16 bytes".
Result<protocol::Id> read_id(const Stmt& stmt, int col);
// The same, with NULL as none.
Result<std::optional<protocol::Id>> read_opt_id(const Stmt& stmt, int col);
// A BLOB of exactly 32 bytes, else "a stored token hash is not 32 bytes".
Result<protocol::Hash> read_token_hash(const Stmt& stmt, int col);
// "read", "write" or "manage", else "in the database: " and the parser's
// message.
Result<protocol::Access> read_access(const Stmt& stmt, int col);
// "file", "dir" or "symlink", else "unknown object kind {} in the database"
// with the stored text between double quotes, escaped as debug_str does.
Result<protocol::ObjectKind> read_object_kind(const Stmt& stmt, int col);
// A BLOB that passes the entry name rule, else "a stored name is not valid: "
// and the rule's message.
Result<protocol::Name> read_name(const Stmt& stmt, int col);
// The same check of a name's stored bytes read already.
Result<protocol::Name> stored_name(std::string bytes);
// A BLOB holding a revision body in its binary form, decoded as decode_body
// does (ops_codec.h), with its failures.
Result<protocol::RevisionBody> read_body(const Stmt& stmt, int col);

// Steps stmt through its rows and returns, in order, what row(stmt) makes of
// each (a Result<T>); the first failure, of a step or of a row, is returned.
template <typename F>
auto read_rows(Stmt& stmt, F&& row)
    -> Result<std::vector<typename std::invoke_result_t<F&, const Stmt&>::value_type>> {
  std::vector<typename std::invoke_result_t<F&, const Stmt&>::value_type> out;
  for (;;) {
    auto more = stmt.step();
    if (!more) return fail(std::move(more.error()));
    if (!*more) return out;
    auto one = row(std::as_const(stmt));
    if (!one) return fail(std::move(one.error()));
    out.push_back(std::move(*one));
  }
}

// read_rows a part at a time, for a cursor that keeps stmt between parts:
// appends to out what row(stmt) makes of at most most rows, asking gate
// (when given) before each and stopping early, with false, once it answers
// false. Sets done and returns true once the rows are all read.
template <typename T, typename F>
Result<bool> read_some_rows(Stmt& stmt, bool& done, std::vector<T>& out, size_t most,
                            const std::function<bool()>& gate, F&& row) {
  for (size_t n = 0; n < most && !done; ++n) {
    if (gate && !gate()) return false;
    auto more = stmt.step();
    if (!more) return fail(std::move(more.error()));
    if (!*more) {
      done = true;
      break;
    }
    auto one = row(std::as_const(stmt));
    if (!one) return fail(std::move(one.error()));
    out.push_back(std::move(*one));
  }
  return done;
}

// The one row of a statement that counts rows (column 0) and sums their
// bytes (column 1): RowSizes with rows and text_bytes; the statement is
// reset.
Result<RowSizes> read_sizes(Stmt& stmt);

}  // namespace tolvo::store

#endif  // TOLVO_STORE_ROWS_H_
