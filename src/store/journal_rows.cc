#include "store/journal_rows.h"

#include <sqlite3.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <utility>

#include "store/lookup.h"

namespace tolvo::store {
namespace {

// length() of a BLOB reads only the record's header, never its overflow
// pages: the scan costs the folder's rows' headers, not their operations
// (so the lengths are taken inside the subquery, which would otherwise hand
// the whole BLOBs out). The texts are cast to count bytes, not characters.
// The folder's rows are seqs 1 to its head (journal.cc): limited to that
// many, the scan ends on the folder's last row rather than stepping onto
// the next folder's first row, whose key SQLite compares with the range's
// end by reading its whole record. A head that is not a stored head (an
// INTEGER from 0) leaves the scan unlimited (-1).
constexpr char kLargestRowSql[] =
    "SELECT coalesce(max(bytes), 0) FROM (SELECT length(ops) + length(CAST(device_name AS BLOB)) + "
    "coalesce(length(CAST(user AS BLOB)), 0) AS bytes FROM journal WHERE ns = ?1 ORDER BY seq "
    "LIMIT coalesce((SELECT head FROM namespaces WHERE id = ?1 AND typeof(head) = 'integer' AND head >= 0), -1))";

std::mutex registry_mu;
// By the database's full path as SQLite names it: the writer and the
// readers open one path, and it stays the same when the file is renamed or
// removed under them. Weak: the instance goes with the last connection that
// uses it, so a new database made at a removed one's path starts afresh.
std::map<std::string, std::weak_ptr<JournalRows>, std::less<>>& registry() {
  static auto* files = new std::map<std::string, std::weak_ptr<JournalRows>, std::less<>>();
  return *files;
}

}  // namespace

std::shared_ptr<JournalRows> JournalRows::of(Connection& conn) {
  const char* path = sqlite3_db_filename(conn.raw(), "main");
  if (path == nullptr || *path == '\0') return std::make_shared<JournalRows>();
  std::lock_guard lock(registry_mu);
  auto& files = registry();
  std::erase_if(files, [](const auto& entry) { return entry.second.expired(); });
  auto& slot = files[path];
  auto rows = slot.lock();
  if (!rows) {
    rows = std::make_shared<JournalRows>();
    slot = rows;
  }
  return rows;
}

void JournalRows::noted(int64_t ns, uint64_t bytes) {
  std::lock_guard lock(mu_);
  Folder& folder = folders_[ns];
  folder.largest = std::max(folder.largest, bytes);
}

Result<uint64_t> JournalRows::largest(Connection& conn, std::string_view name) {
  auto ns = namespace_id(conn, name);
  if (!ns) return fail(std::move(ns.error()));
  auto known = [&]() -> std::optional<uint64_t> {
    std::lock_guard lock(mu_);
    auto it = folders_.find(*ns);
    if (it == folders_.end() || !it->second.scanned) return std::nullopt;
    return it->second.largest;
  };
  if (auto bytes = known()) return *bytes;
  // The scan's own look for the folder's first row may read a large row
  // whole: one scan at a time keeps that to one such row.
  std::lock_guard scanning(scan_mu_);
  if (auto bytes = known()) return *bytes;
  auto stmt = conn.cached(kLargestRowSql);
  if (!stmt) return fail(std::move(stmt.error()));
  if (auto st = stmt->bind_int(1, *ns); !st) return fail(std::move(st.error()));
  auto more = stmt->step();
  if (!more) return fail(std::move(more.error()));
  auto scanned = stmt->int64(0);
  stmt->reset();
  if (!scanned) return fail(std::move(scanned.error()));
  // Rows noted meanwhile were written after the scan's snapshot, or are in
  // it: either way the larger figure holds.
  std::lock_guard lock(mu_);
  Folder& folder = folders_[*ns];
  folder.largest = std::max(folder.largest, static_cast<uint64_t>(std::max<int64_t>(*scanned, 0)) + kRowOverhead);
  folder.scanned = true;
  return folder.largest;
}

}  // namespace tolvo::store
