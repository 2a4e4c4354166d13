/*
 * Reads a folder's tree from the entries, objects and revisions tables. The folder name is first
 * turned into a namespace id that keys every query. Some functions return whole results: the full
 * tree, one listing, one entry, one object, its links, or one revision. DirCursor steps through a
 * directory listing in batches and packs each row into DirRows' byte buffer. The row layout is a
 * u32 name length, the name, the object id, a kind byte, the head id, a u32 body length and the
 * body. DirRows::decode turns those bytes back into checked DirEntry values, and DirRows::facts
 * reads one row at a moving offset without copying its name.
 */
#include "store/tree_reads.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include "store/journal.h"
#include "store/lookup.h"
#include "store/ops_codec.h"
#include "store/rows.h"

namespace tolvo::store {

namespace {

using protocol::Id;

// Ordered by parent, then name, so all the children of one parent come together and in name order.
constexpr char kTreeEntriesSql[] =
    "SELECT parent, name, object FROM entries WHERE ns = ?1 ORDER BY parent, name";
// The same joins as kListDirSql: the same rows.
constexpr char kDirSizesSql[] =
    "SELECT count(*), coalesce(sum(length(e.name)), 0) + coalesce(sum(length(r.body)), 0) FROM entries e "
    "JOIN objects o ON o.ns = e.ns AND o.id = e.object "
    "JOIN revisions r ON r.ns = o.ns AND r.id = o.head "
    "WHERE e.ns = ?1 AND e.parent = ?2";
// The entries' key alone: no join, no row of objects or revisions read.
constexpr char kDirKeySizesSql[] =
    "SELECT count(*), coalesce(sum(length(name)), 0) FROM entries WHERE ns = ?1 AND parent = ?2";
// One row per object of the folder, with the id of its head revision, ordered by id.
constexpr char kTreeHeadsSql[] = "SELECT id, head FROM objects WHERE ns = ?1 ORDER BY id";
// A listing's columns and joins, which read_dir_entry reads, shared by the
// statements that list a directory's children or a part of them.
#define TOLVO_DIR_ROWS_SQL                                       \
  "SELECT e.name, e.object, o.kind, o.head, r.body FROM entries e " \
  "JOIN objects o ON o.ns = e.ns AND o.id = e.object "           \
  "JOIN revisions r ON r.ns = o.ns AND r.id = o.head "
// Children come out in name order, which is the order DirCursor hands them out.
constexpr char kListDirSql[] = TOLVO_DIR_ROWS_SQL "WHERE e.ns = ?1 AND e.parent = ?2 ORDER BY e.name";
// Only the children whose names sort before ?3. Together with kListDirFromSql, a split at "m"
// sends "a" here and "m" and "z" there, so each child lands in exactly one part.
constexpr char kListDirBeforeSql[] =
    TOLVO_DIR_ROWS_SQL "WHERE e.ns = ?1 AND e.parent = ?2 AND e.name < ?3 ORDER BY e.name";
// The other part: names equal to or after the split.
constexpr char kListDirFromSql[] =
    TOLVO_DIR_ROWS_SQL "WHERE e.ns = ?1 AND e.parent = ?2 AND e.name >= ?3 ORDER BY e.name";
// Matches one name under one parent, so the caller reads at most the first row.
constexpr char kDirEntrySql[] = TOLVO_DIR_ROWS_SQL "WHERE e.ns = ?1 AND e.parent = ?2 AND e.name = ?3";
#undef TOLVO_DIR_ROWS_SQL
// The name at zero-based position ?3 in name order: for children a, b and c, offset 1 gives "b".
constexpr char kDirNameAtSql[] =
    "SELECT name FROM entries WHERE ns = ?1 AND parent = ?2 ORDER BY name LIMIT 1 OFFSET ?3";
// Because the join to revisions is inner, an object whose head revision row is missing yields no
// row, just like a missing object.
constexpr char kObjectSql[] =
    "SELECT o.kind, o.head, r.body FROM objects o "
    "JOIN revisions r ON r.ns = o.ns AND r.id = o.head "
    "WHERE o.ns = ?1 AND o.id = ?2";
// Every place (parent, name) that holds the object, in order.
constexpr char kLinksOfSql[] =
    "SELECT parent, name FROM entries WHERE ns = ?1 AND object = ?2 ORDER BY parent, name";
// A revision found by its own id, with the object it belongs to and its seq.
constexpr char kRevisionSql[] = "SELECT object, seq, body FROM revisions WHERE ns = ?1 AND id = ?2";

}  // namespace

// Runs two separate queries on the same namespace id. The block ends the entries statement before
// the heads statement is prepared. Names here are taken as raw blobs, without read_name's checks.
Result<FolderTree> tree(Connection& conn, std::string_view folder) {
  auto ns = namespace_id(conn, folder);
  if (!ns) return fail(std::move(ns.error()));
  FolderTree out;
  {
    auto stmt = conn.prepare(kTreeEntriesSql);
    if (!stmt) return fail(std::move(stmt.error()));
    if (auto st = stmt->bind_int(1, *ns); !st) return fail(std::move(st.error()));
    auto entries = read_rows(*stmt, [](const Stmt& row) -> Result<FolderTree::Entry> {
      auto parent = read_id(row, 0);
      if (!parent) return fail(std::move(parent.error()));
      auto name = row.blob(1);
      if (!name) return fail(std::move(name.error()));
      auto object = read_id(row, 2);
      if (!object) return fail(std::move(object.error()));
      return FolderTree::Entry{*parent, std::move(*name), *object};
    });
    if (!entries) return fail(std::move(entries.error()));
    out.entries = std::move(*entries);
  }
  auto stmt = conn.prepare(kTreeHeadsSql);
  if (!stmt) return fail(std::move(stmt.error()));
  if (auto st = stmt->bind_int(1, *ns); !st) return fail(std::move(st.error()));
  auto heads = read_rows(*stmt, [](const Stmt& row) -> Result<FolderTree::Head> {
    auto id = read_id(row, 0);
    if (!id) return fail(std::move(id.error()));
    auto head = read_id(row, 1);
    if (!head) return fail(std::move(head.error()));
    return FolderTree::Head{*id, *head};
  });
  if (!heads) return fail(std::move(heads.error()));
  out.heads = std::move(*heads);
  return out;
}

namespace {

// A row of kListDirSql or kDirEntrySql.
Result<DirEntry> read_dir_entry(const Stmt& row) {
  // Columns are read in TOLVO_DIR_ROWS_SQL order: name, object, kind, head, body. The first column
  // that fails its read fails the whole row.
  auto name = read_name(row, 0);
  if (!name) return fail(std::move(name.error()));
  auto object = read_id(row, 1);
  if (!object) return fail(std::move(object.error()));
  auto kind = read_object_kind(row, 2);
  if (!kind) return fail(std::move(kind.error()));
  auto head = read_id(row, 3);
  if (!head) return fail(std::move(head.error()));
  auto body = read_body(row, 4);
  if (!body) return fail(std::move(body.error()));
  return DirEntry{std::move(*name), *object, *kind, *head, std::move(*body)};
}

}  // namespace

Result<std::vector<DirEntry>> list_dir(Connection& conn, std::string_view folder,
                                       const protocol::Id& parent) {
  // Reads the whole directory into memory at once; DirCursor yields the same rows in batches.
  auto stmt = bound_to_folder(conn, folder, kListDirSql, parent);
  if (!stmt) return fail(std::move(stmt.error()));
  return read_rows(*stmt, read_dir_entry);
}

// An empty directory gives 0 and 0 through coalesce. For example, children "a" and "bc" with
// bodies of 10 and 0 bytes give a count of 2 and 1+2+10+0 = 13 bytes.
Result<RowSizes> dir_sizes(Connection& conn, std::string_view folder, const protocol::Id& parent) {
  auto stmt = bound_to_folder(conn, folder, kDirSizesSql, parent);
  if (!stmt) return fail(std::move(stmt.error()));
  return read_sizes(*stmt);
}

// The same example gives 2 and 3. With no join, an entry whose object or head revision row is
// missing still counts here, unlike in dir_sizes.
Result<RowSizes> dir_key_sizes(Connection& conn, std::string_view folder, const protocol::Id& parent) {
  auto stmt = bound_to_folder(conn, folder, kDirKeySizesSql, parent);
  if (!stmt) return fail(std::move(stmt.error()));
  return read_sizes(*stmt);
}

Result<DirCursor> DirCursor::open(Connection& conn, std::string_view folder, const protocol::Id& parent) {
  auto stmt = bound_to_folder(conn, folder, kListDirSql, parent);
  if (!stmt) return fail(std::move(stmt.error()));
  return DirCursor(std::move(*stmt));
}

// from picks the half at or after split; otherwise it picks the half before. ns is given directly
// instead of being looked up from a folder name.
Result<DirCursor> DirCursor::open_part(Connection& conn, int64_t ns, const protocol::Id& parent, bool from,
                                       std::string_view split) {
  auto stmt = conn.cached(from ? kListDirFromSql : kListDirBeforeSql);
  if (!stmt) return fail(std::move(stmt.error()));
  Status st = stmt->bind_int(1, ns);
  if (st) st = bind_id(*stmt, 2, parent);
  if (st) st = stmt->bind_blob(3, split);
  if (!st) return fail(std::move(st.error()));
  return DirCursor(std::move(*stmt));
}

Result<FolderPlace> folder_place(Connection& conn, std::string_view folder) {
  auto ns = namespace_id(conn, folder);
  if (!ns) return fail(std::move(ns.error()));
  // The namespace id and the head come from two separate reads.
  auto at = head(conn, folder);
  if (!at) return fail(std::move(at.error()));
  return FolderPlace{.ns = *ns, .head = *at};
}

Result<std::optional<std::string>> dir_name_at(Connection& conn, int64_t ns, const protocol::Id& parent,
                                               uint64_t rank) {
  auto stmt = conn.cached(kDirNameAtSql);
  if (!stmt) return fail(std::move(stmt.error()));
  Status st = stmt->bind_int(1, ns);
  if (st) st = bind_id(*stmt, 2, parent);
  // A rank above INT64_MAX would turn negative if cast directly. Clamped, it stays past any real
  // row count, so it yields no row.
  if (st) st = stmt->bind_int(3, static_cast<int64_t>(std::min<uint64_t>(rank, INT64_MAX)));
  if (!st) return fail(std::move(st.error()));
  auto row = stmt->step();
  if (!row) return fail(std::move(row.error()));
  // A rank at or past the number of children gives an empty optional: children a, b and c at rank
  // 3 give none.
  if (!*row) return std::optional<std::string>();
  auto name = stmt->blob(0);
  if (!name) return fail(std::move(name.error()));
  return std::optional<std::string>(std::move(*name));
}

namespace {

// Writes the length as 4 bytes in host byte order, which take_u32 reads back in the same process.
char* put_u32(char* out, size_t n) {
  const auto v = static_cast<uint32_t>(n);
  std::memcpy(out, &v, sizeof v);
  return out + sizeof v;
}

char* put(char* out, std::string_view bytes) {
  // An empty view's data() may be null, and memcpy needs a valid pointer even for zero bytes.
  if (!bytes.empty()) std::memcpy(out, bytes.data(), bytes.size());
  return out + bytes.size();
}

char* put(char* out, const std::array<uint8_t, protocol::Id::kSize>& bytes) {
  std::memcpy(out, bytes.data(), bytes.size());
  return out + bytes.size();
}

// The bytes of a DirRows field at at, moving at past them.
std::string_view take(const std::string& bytes, size_t& at, size_t n) {
  // Returns a view into bytes, valid only while bytes is unchanged, and moves at forward by n.
  std::string_view out(bytes.data() + at, n);
  at += n;
  return out;
}

size_t take_u32(const std::string& bytes, size_t& at) {
  uint32_t v = 0;
  std::memcpy(&v, bytes.data() + at, sizeof v);
  at += sizeof v;
  return v;
}

// Name::make's checks on bytes not copied out; a false answer is asked
// again of Name::make, whose failure is the row's, so this may only ever
// refuse less than it does.
bool passes_name_rule(std::string_view name) {
  // A name such as "a/b" or ".." fails here and is passed to stored_name, which gives the row's
  // answer.
  return !name.empty() && name.size() <= protocol::Name::kMaxLen && name != "." && name != ".." &&
         std::memchr(name.data(), '/', name.size()) == nullptr &&
         std::memchr(name.data(), '\0', name.size()) == nullptr;
}

protocol::Id take_id(const std::string& bytes, size_t& at) {
  protocol::Id id;
  std::memcpy(id.bytes.data(), bytes.data() + at, id.bytes.size());
  at += id.bytes.size();
  return id;
}

}  // namespace

// Appends up to most rows to out and returns done_, which becomes true once the statement runs
// out. For 5 rows and most = 2, three calls return false, false and true, and any later call adds
// nothing and returns true. A gate that says no returns false at once; the rows already appended
// stay, and the next call resumes at the following row.
Result<bool> DirCursor::next(DirRows& out, size_t most, const std::function<bool()>& gate) {
  // The same columns as read_dir_entry, with the same checks but those of
  // the name and the body, which DirRows::decode makes.
  for (size_t n = 0; n < most && !done_; ++n) {
    // The gate is asked before each step, so a refusal never skips a row.
    if (gate && !gate()) return false;
    auto more = stmt_.step();
    if (!more) return fail(std::move(more.error()));
    if (!*more) {
      done_ = true;
      break;
    }
    // Views into the current row stay valid only until the next step, so they are copied into out
    // before the loop steps again.
    auto name = stmt_.blob_view(0);
    if (!name) return fail(std::move(name.error()));
    auto object = read_id(stmt_, 1);
    if (!object) return fail(std::move(object.error()));
    auto kind = read_object_kind(stmt_, 2);
    if (!kind) return fail(std::move(kind.error()));
    auto head = read_id(stmt_, 3);
    if (!head) return fail(std::move(head.error()));
    auto body = stmt_.blob_view(4);
    if (!body) return fail(std::move(body.error()));
    // One growth of the bytes a row, its fields copied into place.
    std::string& b = out.bytes_;
    const size_t at = b.size();
    // For a name "ab" and a 10-byte body: 4 + 2 + kSize + 1 + kSize + 4 + 10 bytes.
    const size_t len = 4 + name->size() + object->bytes.size() + 1 + head->bytes.size() + 4 + body->size();
    // Grows capacity at least twofold rather than to the exact size, so many small rows trigger
    // few reallocations. With capacity 100, 90 bytes used and a 30-byte row, it reserves max(200,
    // 120) = 200.
    if (b.capacity() - at < len) b.reserve(std::max(2 * b.capacity(), at + len));
    // Writes the new tail in place without zero-filling it first. The returned at + len is the
    // string's new size.
    b.resize_and_overwrite(at + len, [&](char* p, size_t) {
      p += at;
      p = put_u32(p, name->size());
      p = put(p, *name);
      p = put(p, object->bytes);
      *p++ = static_cast<char>(kind->value());
      p = put(p, head->bytes);
      p = put_u32(p, body->size());
      put(p, *body);
      return at + len;
    });
    // The row count tells decode how many rows the bytes hold.
    ++out.rows_;
  }
  return done_;
}

// Appends to out without clearing it. The first name or body that fails returns its error, and the
// rows already decoded stay in out.
Status DirRows::decode(std::vector<DirEntry>& out) const {
  out.reserve(out.size() + rows_);
  size_t at = 0;
  for (size_t i = 0; i < rows_; ++i) {
    const size_t name_len = take_u32(bytes_, at);
    auto name = stored_name(std::string(take(bytes_, at, name_len)));
    if (!name) return fail(std::move(name.error()));
    const protocol::Id object = take_id(bytes_, at);
    // The kind byte was checked by read_object_kind before it was written.
    const auto kind = static_cast<protocol::ObjectKind::Value>(static_cast<uint8_t>(bytes_[at++]));
    const protocol::Id head = take_id(bytes_, at);
    const size_t body_len = take_u32(bytes_, at);
    auto body = decode_body(take(bytes_, at, body_len));
    if (!body) return fail(std::move(body.error()));
    out.push_back(DirEntry{std::move(*name), object, protocol::ObjectKind(kind), head, std::move(*body)});
  }
  return {};
}

// at is the caller's position across calls, and it is at or past the end once all rows are read,
// when false comes back. row.name points into bytes and is valid only while they are unchanged.
Result<bool> DirRows::facts(size_t& at, DirRowFacts& row) const {
  if (at >= bytes_.size()) return false;
  const size_t name_len = take_u32(bytes_, at);
  row.name = take(bytes_, at, name_len);
  // A name that passes the quick rule is never copied. Only a refused one goes to stored_name,
  // whose failure fails the row; if stored_name accepts it, the view is kept as it is.
  if (!passes_name_rule(row.name)) {
    auto name = stored_name(std::string(row.name));
    if (!name) return fail(std::move(name.error()));
  }
  row.object = take_id(bytes_, at);
  row.kind = static_cast<protocol::ObjectKind::Value>(static_cast<uint8_t>(bytes_[at++]));
  row.head = take_id(bytes_, at);
  const size_t body_len = take_u32(bytes_, at);
  // Resets the body facts so nothing from the previous row carries over.
  row.body = BodyFacts{};
  // On this failure at has already moved past the row's body.
  if (!decode_body_facts(take(bytes_, at, body_len), row.body)) return fail(kBodyParseError);
  return true;
}

Result<std::optional<DirEntry>> dir_entry(Connection& conn, std::string_view folder,
                                          const protocol::Id& parent, const protocol::Name& name) {
  auto stmt = bound_to_folder(conn, folder, kDirEntrySql, parent);
  if (!stmt) return fail(std::move(stmt.error()));
  // The name is bound as bytes at ?3, after the folder and the parent.
  if (auto st = stmt->bind_blob(3, name.bytes()); !st) return fail(std::move(st.error()));
  auto row = stmt->step();
  if (!row) return fail(std::move(row.error()));
  // No child with that name, or one whose object or head revision row is missing, gives an empty
  // optional.
  if (!*row) return std::optional<DirEntry>();
  auto entry = read_dir_entry(*stmt);
  if (!entry) return fail(std::move(entry.error()));
  return std::optional<DirEntry>(std::move(*entry));
}

Result<std::optional<ObjectRow>> object(Connection& conn, std::string_view folder,
                                        const protocol::Id& id) {
  auto stmt = bound_to_folder(conn, folder, kObjectSql, id);
  if (!stmt) return fail(std::move(stmt.error()));
  auto row = stmt->step();
  if (!row) return fail(std::move(row.error()));
  // An empty optional means no object with that id in the folder, or one whose head revision row
  // is missing.
  if (!*row) return std::optional<ObjectRow>();
  auto kind = read_object_kind(*stmt, 0);
  if (!kind) return fail(std::move(kind.error()));
  auto head = read_id(*stmt, 1);
  if (!head) return fail(std::move(head.error()));
  auto body = read_body(*stmt, 2);
  if (!body) return fail(std::move(body.error()));
  return std::optional<ObjectRow>(ObjectRow{*kind, *head, std::move(*body)});
}

Result<std::vector<protocol::Link>> links_of(Connection& conn, std::string_view folder,
                                             const protocol::Id& id) {
  auto stmt = bound_to_folder(conn, folder, kLinksOfSql, id);
  if (!stmt) return fail(std::move(stmt.error()));
  return read_rows(*stmt, [](const Stmt& row) -> Result<protocol::Link> {
    auto parent = read_id(row, 0);
    if (!parent) return fail(std::move(parent.error()));
    // Unlike tree, each name here goes through read_name's checks.
    auto name = read_name(row, 1);
    if (!name) return fail(std::move(name.error()));
    return protocol::Link{*parent, std::move(*name)};
  });
}

Result<std::optional<RevisionAt>> revision(Connection& conn, std::string_view folder,
                                           const protocol::Id& id) {
  auto stmt = bound_to_folder(conn, folder, kRevisionSql, id);
  if (!stmt) return fail(std::move(stmt.error()));
  auto row = stmt->step();
  if (!row) return fail(std::move(row.error()));
  if (!*row) return std::optional<RevisionAt>();
  auto object = read_id(*stmt, 0);
  if (!object) return fail(std::move(object.error()));
  // Stored signed, carried unsigned with the same bits, as every seq is.
  auto seq = stmt->int64(1);
  if (!seq) return fail(std::move(seq.error()));
  auto body = read_body(*stmt, 2);
  if (!body) return fail(std::move(body.error()));
  // A stored -1 comes out as 18446744073709551615.
  return std::optional<RevisionAt>(RevisionAt{*object, static_cast<uint64_t>(*seq), std::move(*body)});
}

}  // namespace tolvo::store
