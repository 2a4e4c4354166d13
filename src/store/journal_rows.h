// JournalRows: the largest journal row of each folder, so that a read can
// take room for what SQLite holds while it looks for rows.
//
// The journal is a table without rowids: SQLite finds a row by comparing
// keys with the rows it passes, and a row whose record overflows its page
// is read whole into memory of its own to be compared, operations and all.
// A read anywhere near a commit of 100 MB thus holds 100 MB for a moment,
// however little it returns, and many such reads at once hold as many
// copies. The size of a folder's largest row bounds that moment.
//
// One per database file, shared by every connection of the process to it
// (of()): the writer notes each row it writes, readers learn a folder's
// largest row once by a scan of the rows' headers and keep it. A noted size
// is never taken back (a row rolled back leaves an over-estimate, which
// costs only room). Thread-safe.
#ifndef TOLVO_STORE_JOURNAL_ROWS_H_
#define TOLVO_STORE_JOURNAL_ROWS_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "store/db.h"
#include "util/error.h"

namespace tolvo::store {

class JournalRows {
 public:
  // What a row holds beside its operations, its device name and its user:
  // the record's header, the folder, seq, ids, time and json_len, at their
  // widest.
  static constexpr uint64_t kRowOverhead = 128;

  // The instance of conn's database file; one of its own for a database
  // without a file (in memory, or a temporary one).
  static std::shared_ptr<JournalRows> of(Connection& conn);

  // Folder ns gained a row of this many bytes (written, not yet committed).
  void noted(int64_t ns, uint64_t bytes);

  // The bytes of the largest row of folder's journal, at most: learned by a
  // scan the first time it is asked (one scan at a time, so that scans do
  // not add up either), from what is kept after. Errors: those of the
  // folder look-up and the scan.
  Result<uint64_t> largest(Connection& conn, std::string_view folder);

 private:
  struct Folder {
    bool scanned = false;
    uint64_t largest = 0;
  };
  std::mutex mu_;
  std::unordered_map<int64_t, Folder> folders_;
  std::mutex scan_mu_;
};

}  // namespace tolvo::store

#endif  // TOLVO_STORE_JOURNAL_ROWS_H_
