#include "store/compact.h"

#include <sys/stat.h>

#include <chrono>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "protocol/human_size.h"
#include "store/pragma.h"

namespace tolvo::store {

using protocol::human_size;

// Saturating multiplies cap very large counts instead of wrapping.
uint64_t PageFigures::free_bytes() const { return sat_mul(freelist_count, page_size); }

uint64_t PageFigures::size() const { return sat_mul(page_count, page_size); }

uint64_t PageFigures::in_use() const {
  // sat_sub keeps in-use at zero even if the free list outgrows the page count.
  return sat_mul(sat_sub(page_count, freelist_count), page_size);
}

Result<PageFigures> read_page_figures(Connection& conn) {
  PageFigures f;
  auto size = pragma_value(conn, Pragma::kPageSize);
  if (!size) return fail(std::move(size.error()));
  auto count = pragma_value(conn, Pragma::kPageCount);
  if (!count) return fail(std::move(count.error()));
  auto freelist = pragma_value(conn, Pragma::kFreelistCount);
  if (!freelist) return fail(std::move(freelist.error()));
  f.page_size = *size;
  f.page_count = *count;
  f.freelist_count = *freelist;
  return f;
}

bool worth_compacting(const PageFigures& f) {
  // Both tests are needed: 1000 pages with 501 free pass the half test (1002 > 1000), but at
  // 4096-byte pages that is about 2 MiB free, under 16 MiB.
  return sat_mul(f.freelist_count, 2) > f.page_count && f.free_bytes() >= 16 * kMiB;
}

Status compact_database(Connection& conn, const std::string& db_path, const CompactHooks& hooks) {
  auto figures = read_page_figures(conn);
  if (!figures) return fail(std::move(figures.error()));
  const PageFigures& f = *figures;
  if (!worth_compacting(f)) return {};

  const uint64_t in_use = f.in_use();
  // In-use plus an eighth plus a spare: 800 MiB in use needs 900 MiB and kRoomSpare.
  const uint64_t need = sat_add(sat_add(in_use, in_use / 8), kRoomSpare);
  struct Entry {
    std::string dir;
    uint64_t bytes;
  };
  std::vector<Entry> entries{{database_dir(db_path), need}};
  if (auto temp = hooks.room.temp_dir()) {
    const auto db_dev = hooks.room.device(entries[0].dir);
    const auto temp_dev = hooks.room.device(*temp);
    // If the temp dir shares the database's device, or either device is unknown, both needs fall
    // on the database directory, doubling it.
    if (db_dev && temp_dev && *db_dev != *temp_dev) {
      entries.push_back({*temp, need});
    } else {
      entries[0].bytes = sat_add(entries[0].bytes, need);
    }
  }
  for (const auto& e : entries) {
    const auto free = hooks.room.free_space(e.dir);
    // Unknown free space does not block the compaction.
    if (!free || *free >= e.bytes) continue;
    hooks.report(fmt::format(
        "tolvo-server: {} of the database's {} is free pages, which a compaction gives back: it "
        "takes {} where {} is, which has {} free, so it is tried again at the next start",
        human_size(f.free_bytes()), human_size(f.size()), human_size(e.bytes), e.dir,
        human_size(*free)));
    return {};
  }

  const auto start = hooks.clock->monotonic();
  // Puts the vacuum's temporary data in files instead of memory.
  if (auto st = conn.exec("PRAGMA temp_store=FILE"); !st) return st;
  const Status vacuum = conn.exec(hooks.vacuum_sql);
  // The checkpoint runs whether or not the vacuum succeeded; a failure to restore temp_store is
  // ignored.
  const Status checkpoint = checkpoint_truncate(conn);
  (void)conn.exec("PRAGMA temp_store=DEFAULT");
  if (!vacuum) {
    hooks.report(fmt::format(
        "tolvo-server: the compaction of the database did not finish ({}); it is as it was, and "
        "is tried again at the next start",
        vacuum.error().cause()));
    return {};
  }
  if (!checkpoint) return checkpoint;

  uint64_t now_size = 0;
  struct stat st;
  // A path with an embedded NUL cannot be given to stat, and any stat failure reports the new size
  // as 0.
  if (db_path.find('\0') == std::string::npos && ::stat(db_path.c_str(), &st) == 0) {
    now_size = static_cast<uint64_t>(st.st_size);
  }
  const std::chrono::duration<double> took = hooks.clock->monotonic() - start;
  hooks.report(fmt::format("tolvo-server: compacted the database, {} of its {} free: {} now, in {:.1f} s",
                           human_size(f.free_bytes()), human_size(f.size()), human_size(now_size),
                           took.count()));
  return {};
}

}  // namespace tolvo::store
