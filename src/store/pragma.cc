#include "store/pragma.h"

#include <fmt/format.h>

namespace tolvo::store {

const char* pragma_name(Pragma pragma) {
  switch (pragma) {
    case Pragma::kPageSize:
      return "page_size";
    case Pragma::kPageCount:
      return "page_count";
    case Pragma::kFreelistCount:
      return "freelist_count";
    case Pragma::kCacheSize:
      return "cache_size";
    case Pragma::kUserVersion:
      return "user_version";
  }
  fatal("unknown pragma");
}

Status set_user_version(Connection& conn, int64_t n) {
  return conn.exec(fmt::format("PRAGMA user_version={}", n));
}

Status set_cache_size(Connection& conn, int64_t n) {
  return conn.exec(fmt::format("PRAGMA cache_size={}", n));
}

Result<uint64_t> pragma_value(Connection& conn, Pragma pragma) {
  auto stmt = conn.prepare(fmt::format("PRAGMA {}", pragma_name(pragma)));
  if (!stmt) return fail(std::move(stmt.error()));
  auto v = query_first_signed(*stmt);
  if (!v) return fail(std::move(v.error()));
  // Negative readings clamp to 0: a cache_size of -131072 gives 0, while 3 gives 3.
  return *v <= 0 ? uint64_t{0} : static_cast<uint64_t>(*v);
}

Status checkpoint_truncate(Connection& conn) {
  auto stmt = conn.prepare("PRAGMA wal_checkpoint(TRUNCATE)");
  if (!stmt) return fail(std::move(stmt.error()));
  // Stepping to the first row is what runs the checkpoint; the value itself is dropped.
  if (auto v = query_first_signed(*stmt); !v) return fail(std::move(v.error()));
  return {};
}

Result<int64_t> query_first_signed(Stmt& stmt) {
  if (auto st = stmt.first_row(); !st) return fail(std::move(st.error()));
  return stmt.int64(0);
}

Result<uint64_t> query_first_unsigned(Stmt& stmt) {
  if (auto st = stmt.first_row(); !st) return fail(std::move(st.error()));
  return stmt.uint64(0);
}

}  // namespace tolvo::store
