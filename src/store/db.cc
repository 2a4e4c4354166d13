/*
 * Wraps SQLite connections and statements. Connection opens and configures a database, runs plain
 * SQL and prepares statements, keeping a small cache of persistent prepared statements that it
 * lends out. Stmt binds parameters, steps through rows and reads typed columns, turning SQLite
 * result codes into Error values. A borrowed Stmt shares its sqlite3_stmt with a cache entry
 * through the entry's lent flag. While the flag is set, a request for the same text gets a fresh
 * statement. When the borrowed Stmt is destroyed, it resets its statement and clears the flag
 * rather than finalizing.
 */
#include "store/db.h"

#include <sqlite3.h>

#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "protocol/utf8.h"

namespace tolvo::store {

namespace {

// Every code other than the four listed, SQLITE_NULL included, prints as NULL.
const char* type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "INTEGER";
    case SQLITE_FLOAT:
      return "REAL";
    case SQLITE_TEXT:
      return "TEXT";
    case SQLITE_BLOB:
      return "BLOB";
    default:
      return "NULL";
  }
}

// The extended code is kept so that callers can tell apart cases that share a primary code.
Error error_of(sqlite3* db) {
  return Error::sqlite(sqlite3_extended_errcode(db), sqlite3_errmsg(db));
}

}  // namespace

Error wrong_type_error(std::string_view column, int actual_type, int expected_type) {
  return Error::msg(fmt::format("column {} is {}, not {}", column, type_name(actual_type),
                                type_name(expected_type)));
}

Error no_rows_error() { return Error::msg("the query returned no rows"); }

// Comparing primary codes makes every extended BUSY and LOCKED variant count too.
bool is_busy(const Error& error) {
  return error.sqlite_primary() == SQLITE_BUSY || error.sqlite_primary() == SQLITE_LOCKED;
}

Error out_of_range_error(std::string_view column, int64_t value) {
  return Error::msg(fmt::format("value {} of column {} is out of range", value, column));
}

// --- Stmt ---

Stmt::Stmt(Stmt&& other) noexcept
    : db_(other.db_), stmt_(other.stmt_), lent_flag_(other.lent_flag_) {
  // The moved-from Stmt is emptied so that its destructor does nothing.
  other.stmt_ = nullptr;
  other.lent_flag_ = nullptr;
}

Stmt::~Stmt() {
  if (stmt_ == nullptr) return;
  // A lent statement belongs to the cache, so it is reset and its bindings are cleared. The next
  // borrower then starts with no leftover row or parameters, and the flag frees the entry.
  if (lent_flag_ != nullptr) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    *lent_flag_ = false;
  } else {
    sqlite3_finalize(stmt_);
  }
}

Error Stmt::last_error() const { return error_of(db_); }

Status Stmt::check_bind(int rc) const {
  if (rc != SQLITE_OK) return fail(last_error());
  return {};
}

Status Stmt::bind_int(int index, int64_t value) {
  return check_bind(sqlite3_bind_int64(stmt_, index, value));
}

Status Stmt::bind_text(int index, std::string_view value) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so value need not outlive the call.
  return check_bind(sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT,
                                        SQLITE_UTF8));
}

Status Stmt::bind_blob(int index, std::string_view bytes) {
  // A null data pointer would bind NULL; an empty BLOB must stay a BLOB.
  static const char kEmpty = 0;
  const char* data = bytes.empty() ? &kEmpty : bytes.data();
  return check_bind(sqlite3_bind_blob64(stmt_, index, data, bytes.size(), SQLITE_TRANSIENT));
}

Status Stmt::bind_null(int index) { return check_bind(sqlite3_bind_null(stmt_, index)); }

// Any code other than ROW or DONE is read back from the connection as an error.
Result<bool> Stmt::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(last_error());
}

// Steps until DONE and discards any rows.
Status Stmt::run() {
  for (;;) {
    auto row = step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) return {};
  }
}

// Leaves the statement on its first row for the column readers; no row at all is an error.
Status Stmt::first_row() {
  auto row = step();
  if (!row) return fail(std::move(row.error()));
  if (!*row) return fail(no_rows_error());
  return {};
}

// Bindings survive a reset, so the statement can run again with the same parameters.
void Stmt::reset() { sqlite3_reset(stmt_); }

int Stmt::column_type(int col) const { return sqlite3_column_type(stmt_, col); }

bool Stmt::is_null(int col) const { return column_type(col) == SQLITE_NULL; }

std::string Stmt::column_name(int col) const {
  const char* name = sqlite3_column_name(stmt_, col);
  // Falls back to the column's index, e.g. "2".
  return name != nullptr ? std::string(name) : fmt::format("{}", col);
}

// No conversion is done: a TEXT column holding "5" is a type error.
Result<int64_t> Stmt::int64(int col) const {
  const int type = column_type(col);
  if (type != SQLITE_INTEGER) return fail(wrong_type_error(column_name(col), type, SQLITE_INTEGER));
  return sqlite3_column_int64(stmt_, col);
}

Result<std::optional<int64_t>> Stmt::opt_int64(int col) const {
  if (is_null(col)) return std::optional<int64_t>();
  auto v = int64(col);
  if (!v) return fail(std::move(v.error()));
  return std::optional<int64_t>(*v);
}

Result<uint64_t> Stmt::uint64(int col) const {
  auto v = int64(col);
  if (!v) return fail(std::move(v.error()));
  // For example, -1 gives "value -1 of column n is out of range".
  if (*v < 0) return fail(out_of_range_error(column_name(col), *v));
  return static_cast<uint64_t>(*v);
}

Result<std::string> Stmt::text(int col) const {
  const int type = column_type(col);
  if (type != SQLITE_TEXT) return fail(wrong_type_error(column_name(col), type, SQLITE_TEXT));
  const unsigned char* p = sqlite3_column_text(stmt_, col);
  const int n = sqlite3_column_bytes(stmt_, col);
  // A null pointer from SQLite is read as empty text.
  std::string out = p != nullptr ? std::string(reinterpret_cast<const char*>(p), n) : std::string();
  if (!protocol::is_valid_utf8(out)) {
    return fail(Error::msg(fmt::format("column {} holds text that is not UTF-8", column_name(col))));
  }
  return out;
}

Result<std::optional<std::string>> Stmt::opt_text(int col) const {
  if (is_null(col)) return std::optional<std::string>();
  auto v = text(col);
  if (!v) return fail(std::move(v.error()));
  return std::optional<std::string>(std::move(*v));
}

Result<std::string> Stmt::blob(int col) const {
  const int type = column_type(col);
  if (type != SQLITE_BLOB) return fail(wrong_type_error(column_name(col), type, SQLITE_BLOB));
  // A zero-length BLOB comes back as a null pointer: the length decides.
  const void* p = sqlite3_column_blob(stmt_, col);
  const int n = sqlite3_column_bytes(stmt_, col);
  if (p == nullptr || n == 0) return std::string();
  return std::string(static_cast<const char*>(p), n);
}

Result<std::string_view> Stmt::blob_view(int col) const {
  // Through the column's value: one call into the statement instead of
  // three, for the columns a changes page reads a hundred thousand times.
  sqlite3_value* v = sqlite3_column_value(stmt_, col);
  const int type = sqlite3_value_type(v);
  if (type != SQLITE_BLOB) return fail(wrong_type_error(column_name(col), type, SQLITE_BLOB));
  const void* p = sqlite3_value_blob(v);
  const int n = sqlite3_value_bytes(v);
  // The view points into the statement's own copy of the value, so it is good only until the next
  // step, reset or destruction of the statement.
  if (p == nullptr || n == 0) return std::string_view();
  return std::string_view(static_cast<const char*>(p), static_cast<size_t>(n));
}

Result<std::optional<std::string>> Stmt::opt_blob(int col) const {
  if (is_null(col)) return std::optional<std::string>();
  auto v = blob(col);
  if (!v) return fail(std::move(v.error()));
  return std::optional<std::string>(std::move(*v));
}

// --- Connection ---

void Connection::Closer::operator()(sqlite3* db) const { sqlite3_close_v2(db); }

void Connection::Finalizer::operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }

Connection::Connection(Connection&&) noexcept = default;

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    cache_.clear();  // statements go before their connection
    db_ = std::move(other.db_);
    cache_ = std::move(other.cache_);
  }
  return *this;
}

Connection::~Connection() = default;

Result<Connection> Connection::open_only(const std::string& path) {
  // SQLITE_OPEN_NOMUTEX drops SQLite's per-connection mutex, so each connection must be used from
  // one thread at a time.
  return open_with(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
}

Result<Connection> Connection::open_reader(const std::string& path, int cache_kib, uint64_t map_bytes) {
  // Read-write rather than SQLITE_OPEN_READONLY: a read-only connection to
  // a WAL database cannot set up the shared-memory index itself when it is
  // the first to need it; query_only keeps it from writing all the same.
  auto conn = open_with(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
  if (!conn) return conn;
  if (auto st = conn->exec("PRAGMA query_only=ON"); !st) return fail(std::move(st.error()));
  // For example, cache_kib 2048 gives cache_size=-2048, which is 2 MiB.
  if (auto st = conn->exec(fmt::format("PRAGMA cache_size=-{}", cache_kib)); !st) return fail(std::move(st.error()));
  // Pages read in place from a mapping of the file rather than copied by a
  // system call each: a listing reads every page of its rows once, and the
  // copies cost it as much again as the reading. Only address space is
  // taken; a VFS that maps nothing (xFetch giving no page) still has every
  // page read through xRead.
  if (map_bytes > 0) {
    if (auto st = conn->exec(fmt::format("PRAGMA mmap_size={}", map_bytes)); !st) return fail(std::move(st.error()));
  }
  return conn;
}

Result<Connection> Connection::open_with(const std::string& path, int flags) {
  // A NUL byte would cut the C string short and open some other path.
  if (path.find('\0') != std::string::npos) {
    return fail(Error::msg("the path holds a NUL byte").context(fmt::format("open {}", path)));
  }
  std::string name = path;
  // A relative path gets "./" in front, so with SQLITE_OPEN_URI set a name like "file:x" stays a
  // plain path. Errors still name the path as given.
  if (name.empty() || name[0] != '/') name = "./" + name;
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(name.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open can still hand back a handle that carries the message; it is closed either
    // way.
    Error e = db != nullptr ? error_of(db) : Error::sqlite(rc, sqlite3_errstr(rc));
    sqlite3_close_v2(db);
    return fail(std::move(e).context(fmt::format("open {}", path)));
  }
  // From here on, every error code carries its extended part.
  sqlite3_extended_result_codes(db, 1);
  return Connection(db);
}

// open is open_only followed by configure; if configure fails, the connection is dropped, which
// closes it.
Result<Connection> Connection::open(const std::string& path) {
  auto conn = open_only(path);
  if (!conn) return conn;
  if (auto st = conn->configure(); !st) return fail(std::move(st.error()));
  return conn;
}

Status Connection::configure() {
  // A locked database is retried for up to 30 seconds before SQLITE_BUSY comes back.
  if (sqlite3_busy_timeout(db_.get(), 30000) != SQLITE_OK) return fail(last_error());
  {
    auto stmt = prepare("PRAGMA journal_mode=WAL");
    if (!stmt) return fail(std::move(stmt.error()));
    if (auto st = stmt->first_row(); !st) return st;
    auto mode = stmt->text(0);
    if (!mode) return fail(std::move(mode.error()));
    if (*mode != "wal") {
      return fail(fmt::format("the database did not take journal_mode WAL: it is in {}", *mode));
    }
  }
  if (auto st = exec("PRAGMA synchronous=FULL"); !st) return st;
  if (auto st = exec("PRAGMA foreign_keys=ON"); !st) return st;
  {
    auto stmt = prepare("PRAGMA foreign_keys");
    if (!stmt) return fail(std::move(stmt.error()));
    if (auto st = stmt->first_row(); !st) return st;
    auto on = stmt->int64(0);
    if (!on) return fail(std::move(on.error()));
    // The setting is read back because setting it can have no effect, e.g. inside an open
    // transaction.
    if (*on != 1) return fail("the database did not take foreign_keys ON");
  }
  // A commit touches rows scattered over four indexes; with SQLite's 2 MB
  // default a large batch spends most of its time paging them in and out.
  // 64 MiB (a negative size counts KiB) is taken only as pages are used.
  return exec("PRAGMA cache_size=-65536");
}

Status Connection::exec(const std::string& sql) {
  char* msg = nullptr;
  // sqlite3_exec runs every statement in the text, unlike prepare, and its message must be freed
  // with sqlite3_free.
  const int rc = sqlite3_exec(db_.get(), sql.c_str(), nullptr, nullptr, &msg);
  if (rc != SQLITE_OK) {
    std::string text = msg != nullptr ? msg : sqlite3_errstr(rc);
    sqlite3_free(msg);
    return fail(Error::sqlite(sqlite3_extended_errcode(db_.get()), std::move(text)));
  }
  return {};
}

Result<sqlite3_stmt*> Connection::prepare_raw(std::string_view sql, bool persistent) {
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  const unsigned flags = persistent ? SQLITE_PREPARE_PERSISTENT : 0;
  // The length is passed in, so sql needs no terminating NUL.
  const int rc = sqlite3_prepare_v3(db_.get(), sql.data(), static_cast<int>(sql.size()), flags,
                                    &stmt, &tail);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return fail(last_error());
  }
  // Text that is empty, or only whitespace or comments, prepares to a null statement with
  // SQLITE_OK.
  if (stmt == nullptr) return fail("the statement text holds no statement");
  // One statement per text: anything after it would be silently ignored.
  for (const char* p = tail; p != nullptr && p < sql.data() + sql.size(); ++p) {
    if (*p != ' ' && *p != '\n' && *p != '\t' && *p != '\r' && *p != ';') {
      sqlite3_finalize(stmt);
      return fail("the statement text holds more than one statement");
    }
  }
  return stmt;
}

Result<Stmt> Connection::prepare(std::string_view sql) {
  auto stmt = prepare_raw(sql, false);
  if (!stmt) return fail(std::move(stmt.error()));
  return Stmt(db_.get(), *stmt, nullptr);
}

Result<Stmt> Connection::cached(std::string_view sql) {
  // Lookup is by exact text, so "SELECT 1" and "SELECT  1" are separate entries; the front of the
  // list is the most recently used.
  for (auto it = cache_.begin(); it != cache_.end(); ++it) {
    if (it->sql != sql) continue;
    if (it->lent) return prepare(sql);  // a nested use of the same text
    // Splicing moves the entry to the front without invalidating it.
    cache_.splice(cache_.begin(), cache_, it);
    it->lent = true;
    return Stmt(db_.get(), it->stmt.get(), &it->lent);
  }
  auto raw_stmt = prepare_raw(sql, true);
  if (!raw_stmt) return fail(std::move(raw_stmt.error()));
  std::unique_ptr<sqlite3_stmt, Finalizer> owned(*raw_stmt);
  if (cache_.size() >= kCacheCapacity) {
    // Evict the least recently used statement that nobody holds; when all
    // are held, this one is lent uncached.
    auto victim = cache_.end();
    // The loop keeps overwriting victim, so it ends on the free entry nearest the back.
    for (auto it = cache_.begin(); it != cache_.end(); ++it) {
      if (!it->lent) victim = it;
    }
    // Released to a Stmt with no flag, the statement is finalized when that Stmt is destroyed.
    if (victim == cache_.end()) return Stmt(db_.get(), owned.release(), nullptr);
    cache_.erase(victim);
  }
  // A new entry goes in already lent, at the front.
  cache_.push_front(Entry{std::string(sql), std::move(owned), true});
  return Stmt(db_.get(), cache_.front().stmt.get(), &cache_.front().lent);
}

bool Connection::cache_holds(std::string_view sql) const {
  for (const auto& e : cache_) {
    if (e.sql == sql) return true;
  }
  return false;
}

int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_.get()); }

// Autocommit is off only between BEGIN and its COMMIT or ROLLBACK.
bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_.get()) == 0; }

Error Connection::last_error() const { return error_of(db_.get()); }

}  // namespace tolvo::store
