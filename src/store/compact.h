// Compaction of the metadata database: giving back its free pages to the
// disk when most of the file is free.
#ifndef TOLVO_STORE_COMPACT_H_
#define TOLVO_STORE_COMPACT_H_

#include <cstdint>
#include <string>

#include "store/db.h"
#include "store/room.h"
#include "util/clock.h"
#include "util/error.h"

namespace tolvo::store {

// The page figures of an open database, read with pragma_value.
struct PageFigures {
  uint64_t page_size = 0;
  uint64_t page_count = 0;
  uint64_t freelist_count = 0;

  uint64_t free_bytes() const;
  uint64_t size() const;
  // (page_count - freelist_count, at least 0) * page_size.
  uint64_t in_use() const;
};

// Reads page_size, page_count and freelist_count, in that order; the first
// failure is returned as it is.
Result<PageFigures> read_page_figures(Connection& conn);

// Whether the figures call for a compaction: more than half the pages free
// (exactly half is not) and at least 16 MiB of them.
bool worth_compacting(const PageFigures& figures);

// What the compaction may change on the way, for tests.
struct CompactHooks {
  RoomProbe room;
  ReportLine report = report_to_stderr;
  const Clock* clock = &Clock::system();
  // The statement that rewrites the file; tests make it fail.
  std::string vacuum_sql = "VACUUM";
};

// Rewrites the database file with VACUUM when worth_compacting() says so and
// the disks have room: the database's directory needs the bytes in use plus
// an eighth plus 8 MiB, and SQLite's temporary directory as much again
// (twice on the database's directory when both lie on one device, or when
// either device cannot be told). A shortage, and a VACUUM that fails, each
// print one line and end in success: the next open tries again. Errors are a
// failed read of the page figures, a failure to set temp_store to FILE, and
// a failed WAL checkpoint after a VACUUM that worked.
Status compact_database(Connection& conn, const std::string& db_path,
                        const CompactHooks& hooks = CompactHooks());

}  // namespace tolvo::store

#endif  // TOLVO_STORE_COMPACT_H_
