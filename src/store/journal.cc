#include "store/journal.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "store/lookup.h"
#include "store/ops_codec.h"
#include "store/rows.h"
#include "util/saturating.h"

namespace tolvo::store {

namespace {

using protocol::Id;
using protocol::Op;

constexpr char kChangesSql[] =
    "SELECT seq, op_id, device, device_name, time, ops, user, json_len FROM journal "
    "WHERE ns = ?1 AND seq > ?2 ORDER BY seq LIMIT ?3";
constexpr char kChangeHeadersSql[] =
    "SELECT seq, op_id, device, device_name, time, user FROM journal "
    "WHERE ns = ?1 AND seq > ?2 ORDER BY seq LIMIT ?3";
constexpr char kChangesBeforeSql[] =
    "SELECT seq, op_id, device, device_name, time, ops, user, json_len FROM journal "
    "WHERE ns = ?1 AND seq < ?2 ORDER BY seq DESC LIMIT ?3";
// Lengths in bytes: length() of a TEXT counts characters. The device name
// and user stand before the operations in the row, so only json_len, after
// them, makes SQLite step over a large operations BLOB's pages (without
// keeping them).
constexpr char kChangeSizesSql[] =
    "SELECT json_len, length(CAST(device_name AS BLOB)), length(CAST(user AS BLOB)) FROM journal "
    "WHERE ns = ?1 AND seq > ?2 ORDER BY seq LIMIT ?3";
constexpr char kHeaderSizesSql[] =
    "SELECT 0, length(CAST(device_name AS BLOB)), length(CAST(user AS BLOB)) FROM journal "
    "WHERE ns = ?1 AND seq > ?2 ORDER BY seq LIMIT ?3";
constexpr char kConflictSizesSql[] =
    "SELECT count(*), coalesce(sum(length(CAST(j.device_name AS BLOB))), 0) "
    "FROM conflicts c JOIN journal j ON j.ns = c.ns AND j.seq = c.seq WHERE c.ns = ?1";
constexpr char kHistorySizesSql[] =
    "SELECT count(*), coalesce(sum(length(CAST(j.device_name AS BLOB))), 0) + "
    "coalesce(sum(length(CAST(j.user AS BLOB))), 0) FROM revisions r "
    "LEFT JOIN journal j ON j.ns = r.ns AND j.seq = r.seq WHERE r.ns = ?1 AND r.object = ?2";
// The revisions' index on their object alone.
constexpr char kHistoryKeySizesSql[] = "SELECT count(*), 0 FROM revisions WHERE ns = ?1 AND object = ?2";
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
Result<Id> id_of(std::string_view bytes) {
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

// Which way a page reads from its seq.
enum class Toward { kNewer, kOlder };

// A folder's head, read by a statement left on its row so that the page
// read after it sees the same state: the statement holds the read
// transaction open when the caller has none (each statement would otherwise
// take its own snapshot). Reset when dropped.
struct HeadAnchor {
  std::optional<Stmt> stmt;
  std::optional<uint64_t> head;
};

// Only a help: when the head cannot be read, or is not a stored head (an
// INTEGER from 0), the page reads as it would without it.
HeadAnchor anchor_head(Connection& conn, int64_t ns) {
  HeadAnchor anchor;
  auto stmt = conn.cached(kHeadSql);
  if (!stmt || !stmt->bind_int(1, ns)) return anchor;
  anchor.stmt.emplace(std::move(*stmt));
  auto row = anchor.stmt->step();
  if (!row || !*row || anchor.stmt->column_type(0) != SQLITE_INTEGER) return anchor;
  if (auto head = anchor.stmt->uint64(0)) anchor.head = *head;
  return anchor;
}

// The rows a page from seq can find, at most, by the folder's head: a
// commit writes its row at the head's next seq and moves the head in the
// same transaction, and rows are never taken out, so a folder's rows are
// seqs 1 to its head, each once. A scan bounded by it ends on the folder's
// last row instead of stepping onto the next row of the table just to see
// that the range is over: that row is another folder's, and SQLite compares
// its key with the range's end by reading its whole record when it
// overflows its page, however large (a commit of 100 MB read for a page of
// one small row, or for an empty one at the head).
uint32_t head_bound(const HeadAnchor& anchor, Toward toward, uint64_t seq, uint32_t limit) {
  if (!anchor.head) return limit;
  const uint64_t head = *anchor.head;
  const uint64_t rows = toward == Toward::kNewer ? (seq >= head ? 0 : head - seq)
                                                 : (seq == 0 ? 0 : std::min(seq - 1, head));
  return static_cast<uint32_t>(std::min<uint64_t>(limit, rows));
}

// A body wanted by operation op of the page's commit row, and where it is
// kept once fetched: bytes [at, at + size) of the page's body bytes.
struct Wanted {
  Id revision;
  Id object;
  uint64_t seq;
  uint32_t row;
  uint32_t op;
  size_t at = 0;
  size_t size = 0;
};

// A body's revision, as two numbers that order as its bytes do, and its
// place in the list of wanted bodies: sorted without a memcmp per compare.
struct ByRevision {
  uint64_t high;
  uint64_t low;
  uint32_t index;

  ByRevision(const Id& revision, uint32_t i) : high(0), low(0), index(i) {
    for (size_t k = 0; k < 8; ++k) high = high << 8 | revision.bytes[k];
    for (size_t k = 8; k < 16; ++k) low = low << 8 | revision.bytes[k];
  }
  bool operator<(const ByRevision& o) const {
    return high != o.high ? high < o.high : low < o.low;
  }
};

// Where an error stands in the order a page is read in, row by row: a row's
// own fault (its step, a column, its ids, its operations) before the bodies
// of its operations, those in operation order. The page fails with its
// first.
struct Fault {
  uint64_t row = 0;
  uint64_t at = 0;  // 0 for the row's own, 1 + the operation's index for a body
  std::optional<Error> error;

  // Whether a fault at (r, a) would come after the one kept.
  bool passed(uint64_t r, uint64_t a) const {
    return error && (r > row || (r == row && a >= at));
  }
  void keep(uint64_t r, uint64_t a, Error e) {
    if (passed(r, a)) return;
    row = r;
    at = a;
    error = std::move(e);
  }
};

// The columns of the journal row the statement stands on, checked in
// column order, then its ids and its operations, decoded without the bodies
// they want. The row's json_len goes to json_len.
Result<DecodedOps> read_row(const Stmt& stmt, Change& change, int64_t& json_len) {
  auto seq = stmt.int64(0);
  if (!seq) return fail(std::move(seq.error()));
  // The BLOBs are only looked at, never kept: read in place.
  auto op_id = stmt.blob_view(1);
  if (!op_id) return fail(std::move(op_id.error()));
  auto device = stmt.blob_view(2);
  if (!device) return fail(std::move(device.error()));
  auto device_name = stmt.text(3);
  if (!device_name) return fail(std::move(device_name.error()));
  auto time = stmt.int64(4);
  if (!time) return fail(std::move(time.error()));
  auto ops = stmt.blob_view(5);
  if (!ops) return fail(std::move(ops.error()));
  auto user = stmt.opt_text(6);
  if (!user) return fail(std::move(user.error()));
  auto len = stmt.int64(7);
  if (!len) return fail(std::move(len.error()));

  change.seq = static_cast<uint64_t>(*seq);
  auto op = id_of(*op_id);
  if (!op) return fail(std::move(op.error()));
  change.op_id = *op;
  auto dev = id_of(*device);
  if (!dev) return fail(std::move(dev.error()));
  change.device = *dev;
  auto decoded = decode_ops(*ops);
  if (!decoded) {
    return fail(std::move(decoded.error()).context(fmt::format("commit {}", change.seq)));
  }
  change.device_name = std::move(*device_name);
  change.time = *time;
  change.user = std::move(*user);
  json_len = *len;
  return decoded;
}

// Reads the page of a bound changes statement (either direction): the
// budget is judged before each step, so the row past it is never stepped to,
// read or decoded.
//
// The rows are read first, and then the bodies their operations want are
// looked up in revision id order: in commit order each lookup lands
// somewhere else in the revisions' index and misses the cache. Their bytes
// are gathered in lookup order and decoded in page order, so that neither
// pass jumps about the page's operations. The page's error is the one that
// reading row by row, each row's bodies before the next row, meets first.
//
// The caller's head anchor keeps one read transaction open until the bodies
// are read: the journal statement ends its own when it runs out of rows, and
// each lookup would then take the database's read lock anew.
Result<std::vector<Change>> read_page(Connection& conn, Stmt& stmt, int64_t ns, uint64_t budget) {
  std::vector<Change> out;
  std::vector<Wanted> wanted;
  Fault fault;
  uint64_t sum = 0;
  while (sum < budget && !fault.error) {
    const uint64_t row = out.size();
    const auto row_fault = [&](Error e) { fault.keep(row, 0, std::move(e)); };
    auto more = stmt.step();
    if (!more) {
      row_fault(std::move(more.error()));
      break;
    }
    if (!*more) break;

    Change change;
    int64_t json_len = 0;
    auto decoded = read_row(stmt, change, json_len);
    if (!decoded) {
      row_fault(std::move(decoded.error()));
      break;
    }
    sum = json_len < 0 ? kMaxSum : sat_add(sum, static_cast<uint64_t>(json_len));
    for (size_t index : decoded->wanting) {
      const Op& wants = decoded->ops[index];
      auto revision = wanted_revision(change.seq, wants);
      if (!revision) {
        // The rows after this one no longer matter; its bodies before it do.
        fault.keep(row, 1 + index, std::move(revision.error()));
        break;
      }
      wanted.push_back(Wanted{*revision, wants.object(), change.seq, static_cast<uint32_t>(row),
                              static_cast<uint32_t>(index)});
    }
    change.ops = std::move(decoded->ops);
    out.push_back(std::move(change));
  }

  std::vector<ByRevision> order;
  order.reserve(wanted.size());
  for (size_t i = 0; i < wanted.size(); ++i) {
    order.emplace_back(wanted[i].revision, static_cast<uint32_t>(i));
  }
  std::sort(order.begin(), order.end());
  BodyReader bodies(conn, ns, BodyReader::Order::kById);
  // A plain file's body takes about 70 bytes; room reserved and never
  // written costs nothing, growing costs a copy.
  std::string bytes;
  bytes.reserve(wanted.size() * 128);
  for (const ByRevision& o : order) {
    Wanted& w = wanted[o.index];
    // A body after the first fault found so far cannot change the outcome.
    if (fault.passed(w.row, 1 + uint64_t{w.op})) continue;
    const size_t at = bytes.size();
    if (auto st = bodies.fetch(w.seq, w.object, w.revision, bytes); !st) {
      fault.keep(w.row, 1 + uint64_t{w.op}, std::move(st.error()));
      continue;
    }
    w.at = at;
    w.size = bytes.size() - at;
  }
  for (const Wanted& w : wanted) {
    if (fault.passed(w.row, 1 + uint64_t{w.op})) break;
    const std::string_view body(bytes.data() + w.at, w.size);
    Op& op = out[w.row].ops[w.op];
    auto* create = std::get_if<protocol::OpCreate>(&op.value);
    protocol::RevisionBody& slot =
        create != nullptr ? create->body : std::get<protocol::OpUpdate>(op.value).body;
    if (auto st = BodyReader::decode(body, w.revision, slot); !st) {
      fault.keep(w.row, 1 + uint64_t{w.op}, std::move(st.error()));
      break;
    }
  }
  if (fault.error) return fail(std::move(*fault.error));
  return out;
}

// Whether a page stops at the folder's head or reads every row stored.
enum class Rows { kToHead, kAll };

Result<std::vector<Change>> page(Connection& conn, std::string_view folder, const char* sql, Toward toward,
                                 uint64_t seq, uint32_t limit, uint64_t budget, Rows rows = Rows::kToHead) {
  auto ns = namespace_id(conn, folder);
  if (!ns) return fail(std::move(ns.error()));
  // Anchored either way: the anchor also keeps the page and its bodies in
  // one snapshot.
  const HeadAnchor anchor = anchor_head(conn, *ns);
  auto stmt = conn.cached(sql);
  if (!stmt) return fail(std::move(stmt.error()));
  const uint32_t bound = rows == Rows::kAll ? limit : head_bound(anchor, toward, seq, limit);
  if (auto st = bind_page(*stmt, *ns, seq, bound); !st) {
    return fail(std::move(st.error()));
  }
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
  return page(conn, folder, kChangesSql, Toward::kNewer, after, limit, budget);
}

Result<std::vector<Change>> all_changes(Connection& conn, std::string_view folder, uint64_t after,
                                        uint32_t limit, uint64_t budget) {
  return page(conn, folder, kChangesSql, Toward::kNewer, after, limit, budget, Rows::kAll);
}

Result<std::vector<Change>> changes_before(Connection& conn, std::string_view folder,
                                           uint64_t before, uint32_t limit, uint64_t budget) {
  return page(conn, folder, kChangesBeforeSql, Toward::kOlder, before, limit, budget);
}

Result<std::vector<Change>> change_headers(Connection& conn, std::string_view folder,
                                           uint64_t after, uint32_t limit) {
  auto ns = namespace_id(conn, folder);
  if (!ns) return fail(std::move(ns.error()));
  const HeadAnchor anchor = anchor_head(conn, *ns);
  auto stmt = conn.cached(kChangeHeadersSql);
  if (!stmt) return fail(std::move(stmt.error()));
  if (auto st = bind_page(*stmt, *ns, after, head_bound(anchor, Toward::kNewer, after, limit)); !st) {
    return fail(std::move(st.error()));
  }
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

Result<RowSizes> change_sizes(Connection& conn, std::string_view folder, uint64_t after, uint32_t limit,
                              uint64_t budget, bool ops) {
  auto ns = namespace_id(conn, folder);
  if (!ns) return fail(std::move(ns.error()));
  const HeadAnchor anchor = anchor_head(conn, *ns);
  auto stmt = conn.cached(ops ? kChangeSizesSql : kHeaderSizesSql);
  if (!stmt) return fail(std::move(stmt.error()));
  if (auto st = bind_page(*stmt, *ns, after, head_bound(anchor, Toward::kNewer, after, limit)); !st) {
    return fail(std::move(st.error()));
  }
  RowSizes sizes;
  // As read_page judges its budget: before each row, so that the rows
  // counted are the ones it takes.
  while (!ops || sizes.ops_json < budget) {
    auto more = stmt->step();
    if (!more) return fail(std::move(more.error()));
    if (!*more) break;
    ++sizes.rows;
    if (ops) {
      const bool known = stmt->column_type(0) == SQLITE_INTEGER;
      const int64_t len = known ? stmt->int64(0).value_or(-1) : -1;
      const uint64_t add = len < 0 ? kMaxSum : static_cast<uint64_t>(len);
      sizes.ops_json = sat_add(sizes.ops_json, add);
    }
    for (int col : {1, 2}) sizes.text_bytes += static_cast<uint64_t>(stmt->opt_int64(col).value_or(0).value_or(0));
  }
  stmt->reset();
  return sizes;
}

Result<RowSizes> conflict_sizes(Connection& conn, std::string_view folder) {
  auto ns = namespace_id(conn, folder);
  if (!ns) return fail(std::move(ns.error()));
  auto stmt = conn.cached(kConflictSizesSql);
  if (!stmt) return fail(std::move(stmt.error()));
  if (auto st = stmt->bind_int(1, *ns); !st) return fail(std::move(st.error()));
  return read_sizes(*stmt);
}

Result<RowSizes> history_sizes(Connection& conn, std::string_view folder, const protocol::Id& object) {
  auto stmt = bound_to_folder(conn, folder, kHistorySizesSql, object);
  if (!stmt) return fail(std::move(stmt.error()));
  return read_sizes(*stmt);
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

namespace {

// A row of kHistorySql, of object's revisions.
Result<HistoryRow> read_history_row(const Stmt& row, const protocol::Id& object) {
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
}

}  // namespace

Result<std::vector<HistoryRow>> history(Connection& conn, std::string_view folder,
                                        const protocol::Id& object) {
  auto stmt = bound_to_folder(conn, folder, kHistorySql, object);
  if (!stmt) return fail(std::move(stmt.error()));
  return read_rows(*stmt, [&](const Stmt& row) { return read_history_row(row, object); });
}

Result<RowSizes> history_key_sizes(Connection& conn, std::string_view folder, const protocol::Id& object) {
  auto stmt = bound_to_folder(conn, folder, kHistoryKeySizesSql, object);
  if (!stmt) return fail(std::move(stmt.error()));
  return read_sizes(*stmt);
}

Result<HistoryCursor> HistoryCursor::open(Connection& conn, std::string_view folder, const protocol::Id& object) {
  auto stmt = bound_to_folder(conn, folder, kHistorySql, object);
  if (!stmt) return fail(std::move(stmt.error()));
  return HistoryCursor(std::move(*stmt), object);
}

Result<bool> HistoryCursor::next(std::vector<HistoryRow>& out, size_t most, const std::function<bool()>& gate) {
  return read_some_rows(stmt_, done_, out, most, gate,
                        [this](const Stmt& row) { return read_history_row(row, object_); });
}

}  // namespace tolvo::store
