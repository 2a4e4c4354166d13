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

// The display path of the folder `parent`, remembered per folder: the
// deleted items of one folder share it.
class PathCache {
 public:
  PathCache(const DeletedIndex& index) : index_(index), paths_(16, index.hash()) {}

  const std::string& of(const Id& parent) {
    auto [it, made] = paths_.try_emplace(parent);
    if (made) {
      auto names = index_.index_path(parent);
      if (!names) {
        it->second = std::string(protocol::kUnknownPlace);
      } else {
        for (size_t i = 0; i < names->size(); ++i) {
          if (i > 0) it->second += '/';
          it->second += protocol::display_name((*names)[i]);
        }
      }
    }
    return it->second;
  }

 private:
  const DeletedIndex& index_;
  IdMap<std::string> paths_;
};

}  // namespace

std::vector<protocol::DeletedEntry> collect_deleted(const DeletedIndex& index, int64_t cutoff) {
  const auto children = index.folded_children();
  PathCache paths(index);
  std::vector<protocol::DeletedEntry> out;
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
    out.push_back(std::move(e));
  }
  std::stable_sort(out.begin(), out.end(), [](const protocol::DeletedEntry& a, const protocol::DeletedEntry& b) {
    if (a.seq != b.seq) return a.seq > b.seq;
    return a.display < b.display;
  });
  return out;
}

Result<protocol::DeletedReply> deleted_job(DeletedIndexes& indexes, store::Repo& repo,
                                           const Clock& clock, std::string_view folder,
                                           std::optional<uint32_t> days) {
  auto locked = indexes.index_for(folder);
  auto index = locked->lock();
  if (auto st = update_deleted_index(*index, repo, folder); !st) return fail(std::move(st.error()));
  int64_t span = std::min(days.value_or(kDefaultDeletedDays), kMaxDeletedDays);
  int64_t cutoff = clock.unix_seconds() - span * 86400;
  protocol::DeletedReply reply;
  reply.items = collect_deleted(*index, cutoff);
  reply.complete = true;
  return reply;
}

}  // namespace tolvo::web
