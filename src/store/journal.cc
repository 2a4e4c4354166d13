#include "store/journal.h"

#include <cstring>
#include <limits>
#include <string>
#include <utility>

#include "store/lookup.h"
#include "store/ops_codec.h"
#include "store/rows.h"

namespace tolvo::store {

namespace {

using protocol::Id;

constexpr char kChangesSql[] =
    "SELECT seq, op_id, device, device_name, time, ops, user, json_len FROM journal "
    "WHERE ns = ?1 AND seq > ?2 ORDER BY seq LIMIT ?3";
constexpr char kChangeHeadersSql[] =
    "SELECT seq, op_id, device, device_name, time, user FROM journal "
    "WHERE ns = ?1 AND seq > ?2 ORDER BY seq LIMIT ?3";
constexpr char kChangesBeforeSql[] =
    "SELECT seq, op_id, device, device_name, time, ops, user, json_len FROM journal "
    "WHERE ns = ?1 AND seq < ?2 ORDER BY seq DESC LIMIT ?3";
constexpr char kHeadSql[] = "SELECT head FROM namespaces WHERE id = ?1";
constexpr char kConflictsSql[] =
    "SELECT c.seq, c.copy, c.object, c.competing, j.device_name, j.time "
    "FROM conflicts c JOIN journal j ON j.ns = c.ns AND j.seq = c.seq "
    "WHERE c.ns = ?1 ORDER BY c.seq, c.copy";
constexpr char kRevisionsSql[] = "SELECT id, object, seq, body FROM revisions WHERE ns = ?1 ORDER BY seq";
constexpr char kHistorySql[] =
    "SELECT r.id, r.seq, r.body, j.time, j.device_name, j.user FROM revisions r "
    "LEFT JOIN journal j ON j.ns = r.ns AND j.seq = r.seq "
    "WHERE r.ns = ?1 AND r.object = ?2 ORDER BY r.seq DESC, r.id";

constexpr uint64_t kMaxSum = std::numeric_limits<uint64_t>::max();

// Seqs are stored signed; one past the signed range reads as its end, which
// no stored seq passes.
int64_t bound_seq(uint64_t seq) {
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  return static_cast<int64_t>(seq > kMax ? kMax : seq);
}

// The id check on bytes already read as a BLOB, for rows whose checks come
// after all their columns are read.
Result<Id> id_of(const std::string& bytes) {
  Id id;
  if (bytes.size() != id.bytes.size()) return fail("a stored ID is not 16 bytes");
  std::memcpy(id.bytes.data(), bytes.data(), id.bytes.size());
  return id;
}

Status bind_page(Stmt& stmt, int64_t ns, uint64_t seq, uint32_t limit) {
  if (auto st = stmt.bind_int(1, ns); !st) return st;
  if (auto st = stmt.bind_int(2, bound_seq(seq)); !st) return st;
  return stmt.bind_int(3, limit);
}

// Reads the page of a bound changes statement (either direction): the
// budget is judged before each step, so the row past it is never stepped to,
// read or decoded.
Result<std::vector<Change>> read_page(Connection& conn, Stmt& stmt, int64_t ns, uint64_t budget) {
  std::vector<Change> out;
  uint64_t sum = 0;
  while (sum < budget) {
    auto more = stmt.step();
    if (!more) return fail(std::move(more.error()));
    if (!*more) break;

    auto seq = stmt.int64(0);
    if (!seq) return fail(std::move(seq.error()));
    auto op_id = stmt.blob(1);
    if (!op_id) return fail(std::move(op_id.error()));
    auto device = stmt.blob(2);
    if (!device) return fail(std::move(device.error()));
    auto device_name = stmt.text(3);
    if (!device_name) return fail(std::move(device_name.error()));
    auto time = stmt.int64(4);
    if (!time) return fail(std::move(time.error()));
    auto ops = stmt.blob(5);
    if (!ops) return fail(std::move(ops.error()));
    auto user = stmt.opt_text(6);
    if (!user) return fail(std::move(user.error()));
    auto json_len = stmt.int64(7);
    if (!json_len) return fail(std::move(json_len.error()));

    if (*json_len < 0) {
      sum = kMaxSum;
    } else {
      const auto len = static_cast<uint64_t>(*json_len);
      sum = len > kMaxSum - sum ? kMaxSum : sum + len;
    }

    Change change;
    change.seq = static_cast<uint64_t>(*seq);
    auto op = id_of(*op_id);
    if (!op) return fail(std::move(op.error()));
    change.op_id = *op;
    auto dev = id_of(*device);
    if (!dev) return fail(std::move(dev.error()));
    change.device = *dev;
    auto read = read_change(conn, ns, change.seq, *ops);
    if (!read) return fail(std::move(read.error()));
    change.device_name = std::move(*device_name);
    change.time = *time;
    change.ops = std::move(*read);
    change.user = std::move(*user);
    out.push_back(std::move(change));
  }
  return out;
}

Result<std::vector<Change>> page(Connection& conn, std::string_view folder, const char* sql,
                                 uint64_t seq, uint32_t limit, uint64_t budget) {
  auto ns = namespace_id(conn, folder);
  if (!ns) return fail(std::move(ns.error()));
  auto stmt = conn.cached(sql);
  if (!stmt) return fail(std::move(stmt.error()));
  if (auto st = bind_page(*stmt, *ns, seq, limit); !st) return fail(std::move(st.error()));
  return read_page(conn, *stmt, *ns, budget);
}

}  // namespace

Result<uint64_t> head(Connection& conn, std::string_view folder) {
  auto ns = namespace_id(conn, folder);
  if (!ns) return fail(std::move(ns.error()));
  auto stmt = conn.prepare(kHeadSql);
  if (!stmt) return fail(std::move(stmt.error()));
  if (auto st = stmt->bind_int(1, *ns); !st) return fail(std::move(st.error()));
  if (auto st = stmt->first_row(); !st) return fail(std::move(st.error()));
  auto seq = stmt->int64(0);
  if (!seq) return fail(std::move(seq.error()));
  return static_cast<uint64_t>(*seq);
}

Result<std::vector<Change>> changes(Connection& conn, std::string_view folder, uint64_t after,
                                    uint32_t limit, uint64_t budget) {
  return page(conn, folder, kChangesSql, after, limit, budget);
}

Result<std::vector<Change>> changes_before(Connection& conn, std::string_view folder,
                                           uint64_t before, uint32_t limit, uint64_t budget) {
  return page(conn, folder, kChangesBeforeSql, before, limit, budget);
}

Result<std::vector<Change>> change_headers(Connection& conn, std::string_view folder,
                                           uint64_t after, uint32_t limit) {
  auto ns = namespace_id(conn, folder);
  if (!ns) return fail(std::move(ns.error()));
  auto stmt = conn.cached(kChangeHeadersSql);
  if (!stmt) return fail(std::move(stmt.error()));
  if (auto st = bind_page(*stmt, *ns, after, limit); !st) return fail(std::move(st.error()));
  return read_rows(*stmt, [](const Stmt& row) -> Result<Change> {
    Change change;
    auto seq = row.int64(0);
    if (!seq) return fail(std::move(seq.error()));
    auto op_id = read_id(row, 1);
    if (!op_id) return fail(std::move(op_id.error()));
    auto device = read_id(row, 2);
    if (!device) return fail(std::move(device.error()));
    auto device_name = row.text(3);
    if (!device_name) return fail(std::move(device_name.error()));
    auto time = row.int64(4);
    if (!time) return fail(std::move(time.error()));
    auto user = row.opt_text(5);
    if (!user) return fail(std::move(user.error()));
    change.seq = static_cast<uint64_t>(*seq);
    change.op_id = *op_id;
    change.device = *device;
    change.device_name = std::move(*device_name);
    change.time = *time;
    change.user = std::move(*user);
    return change;
  });
}

Result<std::vector<ConflictRow>> conflicts(Connection& conn, std::string_view folder) {
  auto ns = namespace_id(conn, folder);
  if (!ns) return fail(std::move(ns.error()));
  auto stmt = conn.cached(kConflictsSql);
  if (!stmt) return fail(std::move(stmt.error()));
  if (auto st = stmt->bind_int(1, *ns); !st) return fail(std::move(st.error()));
  return read_rows(*stmt, [](const Stmt& row) -> Result<ConflictRow> {
    auto seq = row.int64(0);
    if (!seq) return fail(std::move(seq.error()));
    auto copy = read_id(row, 1);
    if (!copy) return fail(std::move(copy.error()));
    auto object = read_id(row, 2);
    if (!object) return fail(std::move(object.error()));
    auto competing = read_id(row, 3);
    if (!competing) return fail(std::move(competing.error()));
    auto device_name = row.text(4);
    if (!device_name) return fail(std::move(device_name.error()));
    auto time = row.int64(5);
    if (!time) return fail(std::move(time.error()));
    return ConflictRow{static_cast<uint64_t>(*seq), *copy, *object, *competing,
                       std::move(*device_name), *time};
  });
}

Result<std::vector<RevisionRow>> revisions(Connection& conn, std::string_view folder) {
  auto ns = namespace_id(conn, folder);
  if (!ns) return fail(std::move(ns.error()));
  auto stmt = conn.prepare(kRevisionsSql);
  if (!stmt) return fail(std::move(stmt.error()));
  if (auto st = stmt->bind_int(1, *ns); !st) return fail(std::move(st.error()));
  return read_rows(*stmt, [](const Stmt& row) -> Result<RevisionRow> {
    auto id = read_id(row, 0);
    if (!id) return fail(std::move(id.error()));
    auto object = read_id(row, 1);
    if (!object) return fail(std::move(object.error()));
    auto seq = row.int64(2);
    if (!seq) return fail(std::move(seq.error()));
    auto body = read_body(row, 3);
    if (!body) return fail(std::move(body.error()));
    return RevisionRow{*id, *object, static_cast<uint64_t>(*seq), std::move(*body)};
  });
}

Result<std::vector<HistoryRow>> history(Connection& conn, std::string_view folder,
                                        const protocol::Id& object) {
  auto stmt = bound_to_folder(conn, folder, kHistorySql, object);
  if (!stmt) return fail(std::move(stmt.error()));
  return read_rows(*stmt, [&](const Stmt& row) -> Result<HistoryRow> {
    auto id = read_id(row, 0);
    if (!id) return fail(std::move(id.error()));
    auto seq = row.int64(1);
    if (!seq) return fail(std::move(seq.error()));
    auto body = read_body(row, 2);
    if (!body) return fail(std::move(body.error()));
    // The journal's columns are NULL together when no commit made the
    // revision (the root's first); a NULL user alone is a commit without one.
    auto time = row.opt_int64(3);
    if (!time) return fail(std::move(time.error()));
    auto device_name = row.opt_text(4);
    if (!device_name) return fail(std::move(device_name.error()));
    auto user = row.opt_text(5);
    if (!user) return fail(std::move(user.error()));
    return HistoryRow{*id, object, static_cast<uint64_t>(*seq), std::move(*body),
                      time->value_or(0), device_name->value_or(std::string()), std::move(*user)};
  });
}

}  // namespace tolvo::store
