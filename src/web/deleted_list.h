// Listing what was deleted in a folder (GET /v1/ns/{ns}/deleted).
//
// Each deletion is listed once: an object deleted together with its folder
// (DeletedIndex::folded_into) is counted in the folder's entry, in its
// `files` (files and symlinks at any depth) and `size`, and not listed on
// its own. Entries come by seq from high to low, then by display bytes.
#ifndef TOLVO_WEB_DELETED_LIST_H_
#define TOLVO_WEB_DELETED_LIST_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "protocol/web_api.h"
#include "util/clock.h"
#include "util/error.h"
#include "web/deleted_index.h"

namespace tolvo::store {
class Repo;
}

namespace tolvo::web {

// The entries of an index's deleted records, one record at a time, for a
// listing that goes a part at a time: every record is folded first (fold),
// then each asked for its entry (entry). The index must not change between
// the calls; the caller holds its mutex during each.
class DeletedEntries {
 public:
  explicit DeletedEntries(const DeletedIndex& index);
  ~DeletedEntries();
  DeletedEntries(const DeletedEntries&) = delete;
  DeletedEntries& operator=(const DeletedEntries&) = delete;

  // Counts x in the folder it was deleted with, if any (folded_into).
  void fold(const protocol::Id& x);
  // x's entry in collect_deleted, none when it is not listed on its own or
  // was deleted before cutoff.
  std::optional<protocol::DeletedEntry> entry(const protocol::Id& x, const DeletedRecord& r, int64_t cutoff);
  // The records the last entry's folder counted (those deleted with it).
  uint64_t walked() const { return walked_; }
  // The most the JSON of r's entry takes in a listing's items, its comma
  // included, but for its path.
  uint64_t json_bound(const DeletedRecord& r) const;

 private:
  class PathCache;
  const DeletedIndex& index_;
  IdMap<std::vector<protocol::Id>> children_;
  std::unique_ptr<PathCache> paths_;
  std::vector<protocol::Id> stack_;
  uint64_t walked_ = 0;
};

// The order of a listing's entries.
bool deleted_before(const protocol::DeletedEntry& a, const protocol::DeletedEntry& b);

// The window of a listing when the query names none, and its largest value.
inline constexpr uint32_t kDefaultDeletedDays = 30;
inline constexpr uint32_t kMaxDeletedDays = 36500;

// The entries of every deletion at or after cutoff (Unix seconds), sorted.
// path is where the object was: display names of the folders from the root
// down, joined by "/", "" in the root, kUnknownPlace when the chain of
// folders above it cannot be followed. The caller holds the index's mutex.
std::vector<protocol::DeletedEntry> collect_deleted(const DeletedIndex& index, int64_t cutoff);

// The listing job: the folder's index brought up to date (its error ends
// the job), then the deletions of the last `days` days (default and
// ceiling above) as the clock tells. The journal's pages come from
// read_page; without it, from journal_page_job.
Result<protocol::DeletedReply> deleted_job(DeletedIndexes& indexes, store::Repo& repo,
                                           const Clock& clock, std::string_view folder,
                                           std::optional<uint32_t> days);
Result<protocol::DeletedReply> deleted_job(DeletedIndexes& indexes, const FolderPageReader& read_page,
                                           const Clock& clock, std::string_view folder,
                                           std::optional<uint32_t> days);

}  // namespace tolvo::web

#endif  // TOLVO_WEB_DELETED_LIST_H_
