/*
 * Turns a folder's DeletedIndex into the sorted entries of a deleted-items listing. DeletedEntries
 * first records, through fold, which deleted objects went with a deleted folder. It then builds
 * each remaining record's entry, summing the files and sizes beneath a folder by walking those
 * lists. Each entry takes its path from a PathCache that shares folder nodes and finished paths
 * across records. collect_deleted runs both passes over the index and sorts the result, while
 * deleted_job locks the folder's index, brings it up to date from journal pages, and lists what
 * was deleted inside the day window the clock gives.
 */
#include "web/deleted_list.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <string>
#include <utility>

#include "protocol/json_writer.h"
#include "protocol/name.h"
#include "store/repo.h"

namespace tolvo::web {

using protocol::Id;
using protocol::ObjectKind;

// The display paths of folders, as DeletedIndex::index_path would give
// them. Every folder met is remembered once with its display name and the
// folder above it, so the paths of many deleted items in a deep tree cost
// the bytes they hold, not a walk to the root and a display_name per name
// each; a folder's finished path is kept too, as the deleted items of one
// folder share it.
class DeletedEntries::PathCache {
 public:
  explicit PathCache(const DeletedIndex& index)
      : index_(index), node_of_(16, index.hash()), paths_(16, index.hash()) {}

  // A folder's path is built once; later records in the same folder get the stored string.
  const std::string& of(const Id& folder) {
    auto [it, made] = paths_.try_emplace(folder);
    if (made) it->second = build(node(folder));
    return it->second;
  }

 private:
  // Both sentinels sit at the top of the uint32 range, above any index into nodes_.
  static constexpr uint32_t kRootNode = UINT32_MAX;
  static constexpr uint32_t kBroken = UINT32_MAX - 1;
  struct Node {
    uint32_t up;     // the node of the folder above, or kRootNode
    uint32_t depth;  // names from the root down to this folder
    std::string display;
  };
  struct Step {
    Id id;
    std::string_view name;
  };

  // Folder f's node; kRootNode for the root; kBroken when its places do
  // not lead to the root, or take more than kMaxPathNames names.
  uint32_t node(const Id& f) {
    // The first pass walks up from f, recording each folder not yet known, until it meets the zero
    // Id (the root), a folder that has a node, a folder met twice on this walk, or one that is
    // neither live nor deleted; the second pass gives the recorded folders nodes from the top
    // down.
    std::vector<Step> chain;
    IdMap<bool> on_chain(16, index_.hash());
    uint32_t top;
    for (Id cur = f;;) {
      if (cur.is_zero()) {
        top = kRootNode;
        break;
      }
      if (auto known = node_of_.find(cur); known != node_of_.end()) {
        top = known->second;
        break;
      }
      if (!on_chain.emplace(cur, true).second) {
        top = kBroken;  // the places loop
        break;
      }
      NameRef name;
      Id up;
      // A live folder's place wins over a deleted record for the same Id.
      if (auto p = index_.folders.find(cur); p != index_.folders.end()) {
        name = p->second.name;
        up = p->second.parent;
      } else if (auto d = index_.deleted.find(cur); d != index_.deleted.end()) {
        name = d->second.name;
        up = d->second.parent;
      } else {
        top = kBroken;
        break;
      }
      chain.push_back({cur, index_.name(name)});
      cur = up;
    }
    // Every folder on the chain gets an entry in node_of_, broken ones too, so later walks stop
    // there. Once one folder is broken, or its depth passes kMaxPathNames, every folder below it
    // is broken as well.
    for (auto step = chain.rbegin(); step != chain.rend(); ++step) {
      uint32_t here = kBroken;
      if (top != kBroken) {
        uint32_t depth = (top == kRootNode ? 0 : nodes_[top].depth) + 1;
        if (depth <= kMaxPathNames) {
          here = static_cast<uint32_t>(nodes_.size());
          nodes_.push_back(Node{top, depth, protocol::display_name(step->name)});
        }
      }
      node_of_.emplace(step->id, here);
      top = here;
    }
    return top;
  }

  // For the root n is kRootNode and the loop does not run, giving ""; otherwise display names are
  // gathered child to root and joined in reverse, e.g. node b under node a under the root gives
  // "a/b".
  std::string build(uint32_t n) {
    if (n == kBroken) return std::string(protocol::kUnknownPlace);
    names_.clear();
    size_t bytes = 0;
    for (; n != kRootNode; n = nodes_[n].up) {
      names_.push_back(&nodes_[n].display);
      // One byte per name for the separator, one more than the joins need, so the reserve covers
      // the whole path.
      bytes += nodes_[n].display.size() + 1;
    }
    std::string out;
    out.reserve(bytes);
    for (auto it = names_.rbegin(); it != names_.rend(); ++it) {
      if (it != names_.rbegin()) out += '/';
      out += **it;
    }
    return out;
  }

  const DeletedIndex& index_;
  std::vector<Node> nodes_;
  IdMap<uint32_t> node_of_;
  IdMap<std::string> paths_;
  std::vector<const std::string*> names_;
};

DeletedEntries::DeletedEntries(const DeletedIndex& index)
    : index_(index), children_(16, index.hash()), paths_(std::make_unique<PathCache>(index)) {}

DeletedEntries::~DeletedEntries() = default;

void DeletedEntries::fold(const Id& x) {
  // Every record must be folded before any entry is asked for, as entry reads the complete
  // children_ lists.
  if (auto f = index_.folded_into(x)) children_[*f].push_back(x);
}

std::optional<protocol::DeletedEntry> DeletedEntries::entry(const Id& x, const DeletedRecord& r, int64_t cutoff) {
  // Reset first, so records skipped by the checks below report 0.
  walked_ = 0;
  // A record at exactly cutoff is kept.
  if (r.time < cutoff) return std::nullopt;
  if (index_.folded_into(x)) return std::nullopt;
  auto obj = index_.objects.find(x);
  if (obj == index_.objects.end()) return std::nullopt;
  protocol::DeletedEntry e;
  if (obj->second.kind == ObjectKind::kDir) {
    // The budget bounds the walk by the number of records even if the
    // records were to form a cycle.
    uint64_t budget = index_.deleted.size();
    stack_.assign(1, x);
    while (!stack_.empty()) {
      Id f = stack_.back();
      stack_.pop_back();
      auto list = children_.find(f);
      if (list == children_.end()) continue;
      for (const Id& c : list->second) {
        // A child folder is pushed only when at least two budget units were left before this
        // child, so the number of pushes stays below the number of records and a cycle of folded
        // folders ends; walked_ still counts every child read.
        uint64_t before = budget;
        if (budget > 0) --budget;
        ++walked_;
        auto co = index_.objects.find(c);
        if (co == index_.objects.end()) continue;
        // Folders add neither to files nor to size; every other kind, symlinks included, counts as
        // one file with its size, e.g. files of 5 and 7 bytes and a symlink of 0 give files 3 and
        // size 12.
        if (co->second.kind == ObjectKind::kDir) {
          if (before >= 2) stack_.push_back(c);
        } else {
          e.files += 1;
          e.size += co->second.size;
        }
      }
    }
  } else {
    // A lone file or symlink entry carries its own size.
    e.size = obj->second.size;
  }
  e.object = x;
  e.kind = obj->second.kind;
  e.display = protocol::display_name(index_.name(r.name));
  // The path is that of the record's parent folder, without the object's own name.
  e.path = paths_->of(r.parent);
  e.seq = r.seq;
  e.time = r.time;
  if (r.user) e.user = index_.names[*r.user];
  e.device_name = index_.names[r.device];
  return e;
}

uint64_t DeletedEntries::json_bound(const DeletedRecord& r) const {
  // Computed once per process: the longest row over the three kinds, with empty strings and every
  // number at its longest-printing extreme, so it bounds the fixed part of any entry.
  static const uint64_t row = [] {
    uint64_t most = 0;
    for (ObjectKind kind : {ObjectKind::kFile, ObjectKind::kDir, ObjectKind::kSymlink}) {
      protocol::DeletedEntry e{.object = Id{},
                               .kind = kind,
                               .display = std::string(),
                               .path = std::string(),
                               .seq = std::numeric_limits<uint64_t>::max(),
                               .time = std::numeric_limits<int64_t>::min(),
                               .user = std::string(),
                               .device_name = std::string(),
                               .size = std::numeric_limits<uint64_t>::max(),
                               .files = std::numeric_limits<uint64_t>::max()};
      most = std::max(most, e.json_len());
    }
    return most;
  }();
  // The strings are added apart from the fixed row, each byte scaled by kJsonTextExpansion to
  // cover escaping; the path is left out and must be counted by the caller.
  uint64_t text = r.name.size + index_.names[r.device].size();
  if (r.user) text += index_.names[*r.user].size();
  // One more for the comma before it.
  return row + 1 + protocol::kJsonTextExpansion * text;
}

bool deleted_before(const protocol::DeletedEntry& a, const protocol::DeletedEntry& b) {
  // Higher seq first, so newer deletions lead; equal seqs compare display bytes, e.g. "b" before
  // "b\\xff" before "ba".
  if (a.seq != b.seq) return a.seq > b.seq;
  return a.display < b.display;
}

std::vector<protocol::DeletedEntry> collect_deleted(const DeletedIndex& index, int64_t cutoff) {
  std::vector<protocol::DeletedEntry> out;
  DeletedEntries entries(index);
  // Folding everything first means a folder's counts include children that come after it in the
  // index's order.
  for (const auto& [x, r] : index.deleted) entries.fold(x);
  for (const auto& [x, r] : index.deleted) {
    if (auto e = entries.entry(x, r, cutoff)) out.push_back(std::move(*e));
  }
  // stable_sort keeps the index's iteration order for entries equal in both seq and display.
  std::stable_sort(out.begin(), out.end(), deleted_before);
  return out;
}

Result<protocol::DeletedReply> deleted_job(DeletedIndexes& indexes, store::Repo& repo,
                                           const Clock& clock, std::string_view folder,
                                           std::optional<uint32_t> days) {
  // Pages come from the repo's journal through journal_page_job.
  auto read_page = [&](std::string_view f, uint64_t after) { return journal_page_job(repo, f, after); };
  return deleted_job(indexes, read_page, clock, folder, days);
}

Result<protocol::DeletedReply> deleted_job(DeletedIndexes& indexes, const FolderPageReader& read_page,
                                           const Clock& clock, std::string_view folder,
                                           std::optional<uint32_t> days) {
  // The index stays locked from the refresh through the listing, so both see the same state.
  auto locked = indexes.index_for(folder);
  auto index = locked->lock();
  auto page = [&](uint64_t after) { return read_page(folder, after); };
  // A refresh error ends the job with that error and nothing is listed.
  if (auto st = update_deleted_index(*index, folder, page); !st) return fail(std::move(st.error()));
  // days is clamped to kMaxDeletedDays and the cutoff lies span days before now; e.g. days 29
  // leaves out a deletion 30 days back, while 100000 is cut to 36500 and still includes one
  // exactly 36500 days back.
  int64_t span = std::min(days.value_or(kDefaultDeletedDays), kMaxDeletedDays);
  int64_t cutoff = clock.unix_seconds() - span * 86400;
  return protocol::DeletedReply{collect_deleted(*index, cutoff), true};
}

}  // namespace tolvo::web
