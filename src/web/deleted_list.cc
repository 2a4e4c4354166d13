#include "web/deleted_list.h"

#include <algorithm>
#include <string>
#include <utility>

#include "protocol/name.h"
#include "store/repo.h"

namespace tolvo::web {

using protocol::Id;
using protocol::ObjectKind;

namespace {

// The display paths of folders, as DeletedIndex::index_path would give
// them. Every folder met is remembered once with its display name and the
// folder above it, so the paths of many deleted items in a deep tree cost
// the bytes they hold, not a walk to the root and a display_name per name
// each; a folder's finished path is kept too, as the deleted items of one
// folder share it.
class PathCache {
 public:
  explicit PathCache(const DeletedIndex& index)
      : index_(index), node_of_(16, index.hash()), paths_(16, index.hash()) {}

  const std::string& of(const Id& folder) {
    auto [it, made] = paths_.try_emplace(folder);
    if (made) it->second = build(node(folder));
    return it->second;
  }

 private:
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

  std::string build(uint32_t n) {
    if (n == kBroken) return std::string(protocol::kUnknownPlace);
    names_.clear();
    size_t bytes = 0;
    for (; n != kRootNode; n = nodes_[n].up) {
      names_.push_back(&nodes_[n].display);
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

}  // namespace

namespace {

// Each entry of collect_deleted, unsorted, handed to take.
template <typename Take>
void each_deleted(const DeletedIndex& index, int64_t cutoff, Take take) {
  const auto children = index.folded_children();
  PathCache paths(index);
  std::vector<Id> stack;
  for (const auto& [x, r] : index.deleted) {
    if (r.time < cutoff) continue;
    if (index.folded_into(x)) continue;
    auto obj = index.objects.find(x);
    if (obj == index.objects.end()) continue;
    protocol::DeletedEntry e;
    if (obj->second.kind == ObjectKind::kDir) {
      // The budget bounds the walk by the number of records even if the
      // records were to form a cycle.
      uint64_t budget = index.deleted.size();
      stack.assign(1, x);
      while (!stack.empty()) {
        Id f = stack.back();
        stack.pop_back();
        auto list = children.find(f);
        if (list == children.end()) continue;
        for (const Id& c : list->second) {
          uint64_t before = budget;
          if (budget > 0) --budget;
          auto co = index.objects.find(c);
          if (co == index.objects.end()) continue;
          if (co->second.kind == ObjectKind::kDir) {
            if (before >= 2) stack.push_back(c);
          } else {
            e.files += 1;
            e.size += co->second.size;
          }
        }
      }
    } else {
      e.size = obj->second.size;
    }
    e.object = x;
    e.kind = obj->second.kind;
    e.display = protocol::display_name(index.name(r.name));
    e.path = paths.of(r.parent);
    e.seq = r.seq;
    e.time = r.time;
    if (r.user) e.user = index.names[*r.user];
    e.device_name = index.names[r.device];
    take(std::move(e));
  }
}

}  // namespace

uint64_t deleted_reply_json_len(const DeletedIndex& index, int64_t cutoff) {
  uint64_t items = 0;
  uint64_t bytes = 0;
  each_deleted(index, cutoff, [&](protocol::DeletedEntry e) {
    ++items;
    bytes += e.json_len();
  });
  // The commas between the items.
  return protocol::DeletedReply{}.json_len() + bytes + (items == 0 ? 0 : items - 1);
}

std::vector<protocol::DeletedEntry> collect_deleted(const DeletedIndex& index, int64_t cutoff) {
  std::vector<protocol::DeletedEntry> out;
  each_deleted(index, cutoff, [&](protocol::DeletedEntry e) { out.push_back(std::move(e)); });
  std::stable_sort(out.begin(), out.end(), [](const protocol::DeletedEntry& a, const protocol::DeletedEntry& b) {
    if (a.seq != b.seq) return a.seq > b.seq;
    return a.display < b.display;
  });
  return out;
}

Result<protocol::DeletedReply> deleted_job(DeletedIndexes& indexes, store::Repo& repo,
                                           const Clock& clock, std::string_view folder,
                                           std::optional<uint32_t> days) {
  auto read_page = [&](std::string_view f, uint64_t after) { return journal_page_job(repo, f, after); };
  return deleted_job(indexes, read_page, clock, folder, days);
}

Result<protocol::DeletedReply> deleted_job(DeletedIndexes& indexes, const FolderPageReader& read_page,
                                           const Clock& clock, std::string_view folder,
                                           std::optional<uint32_t> days) {
  auto reply = deleted_job_within(indexes, read_page, clock, folder, days, {});
  if (!reply) return fail(std::move(reply.error()));
  return std::move(**reply);
}

Result<std::optional<protocol::DeletedReply>> deleted_job_within(DeletedIndexes& indexes,
                                                                 const FolderPageReader& read_page,
                                                                 const Clock& clock, std::string_view folder,
                                                                 std::optional<uint32_t> days,
                                                                 const std::function<bool(uint64_t)>& room_for) {
  auto locked = indexes.index_for(folder);
  auto index = locked->lock();
  auto page = [&](uint64_t after) { return read_page(folder, after); };
  if (auto st = update_deleted_index(*index, folder, page); !st) return fail(std::move(st.error()));
  int64_t span = std::min(days.value_or(kDefaultDeletedDays), kMaxDeletedDays);
  int64_t cutoff = clock.unix_seconds() - span * 86400;
  if (room_for && !room_for(deleted_reply_json_len(*index, cutoff))) return std::optional<protocol::DeletedReply>();
  protocol::DeletedReply reply;
  reply.items = collect_deleted(*index, cutoff);
  reply.complete = true;
  return std::optional<protocol::DeletedReply>(std::move(reply));
}

}  // namespace tolvo::web
