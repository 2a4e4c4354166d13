/*
 * Plans and commits the restore of deleted items in a folder. plan_restore checks each requested
 * id is deleted and unlinked, then gathers the deleted folders above it and what was deleted with
 * it. It picks a free name in each parent, using a conflict name when the original is taken or is
 * the reserved root name. It emits one link op per object, plus a reply entry per requested item
 * with its display path. undelete_job refreshes the index under its lock, plans under the store,
 * turns a refusal or an empty plan into 409, and commits all links through web_commit in one
 * change.
 */
#include "web/undelete.h"

#include <algorithm>
#include <deque>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "protocol/name.h"
#include "server/pipeline.h"
#include "store/repo.h"

namespace tolvo::web {

using protocol::Id;
using protocol::Op;

namespace {

constexpr std::string_view kReservedRootName = ".tolvo";
constexpr std::string_view kPlainEnding = ".git";

// What the plan links for one object: the name chosen and the parent it goes into.
struct Planned {
  std::string name;
  Id parent;
};

using Refused = std::variant<RestorePlan, RestoreRefusal>;

Refused refuse(std::string text) { return RestoreRefusal{std::move(text)}; }

bool ends_with_git(const std::string& name) { return name.ends_with(kPlainEnding); }

// Names come leaf first, so they are joined in reverse. For example, {"a", "b", "c"} gives
// "c/b/a".
std::string join_display(const std::vector<std::string>& names_leaf_first) {
  std::string out;
  for (auto it = names_leaf_first.rbegin(); it != names_leaf_first.rend(); ++it) {
    if (it != names_leaf_first.rbegin()) out += '/';
    out += protocol::display_name(*it);
  }
  return out;
}

}  // namespace

Result<std::variant<RestorePlan, RestoreRefusal>> plan_restore(store::Store& store, std::string_view folder,
                                                              const DeletedIndex& index,
                                                              const std::vector<Id>& requested) {
  const KeyedIdHash hash = index.hash();
  // planned maps each object this call links to its chosen link. taken maps a parent to the names
  // in use there or already planned into it.
  IdMap<Planned> planned(16, hash);
  IdMap<std::unordered_set<std::string>> taken(16, hash);
  const auto children = index.folded_children();
  RestorePlan plan;

  for (const Id& x : requested) {
    // Skips a repeated request and an item already linked as part of an earlier request.
    if (planned.contains(x)) continue;
    auto links = store.links_of(folder, x);
    if (!links) return fail(std::move(links.error()));
    auto rec = index.deleted.find(x);
    // Refused if the index lacks it or the store still links it.
    if (rec == index.deleted.end() || !links->empty()) {
      return refuse(fmt::format("{} is not deleted now: reload", x.fmt()));
    }
    const DeletedRecord& r = rec->second;

    // The deleted folders above it, from the one that held it upwards.
    std::vector<Id> chain;
    // Climbs while folders are unlinked. It stops at the root (zero id), at a linked folder, or at
    // one this plan already links.
    for (Id f = r.parent; !f.is_zero() && !planned.contains(f);) {
      auto above = store.links_of(folder, f);
      if (!above) return fail(std::move(above.error()));
      if (!above->empty()) break;
      auto fr = index.deleted.find(f);
      if (fr == index.deleted.end()) {
        return refuse(fmt::format("the folder {} was in is not deleted now: reload", protocol::display_name(index.name(r.name))));
      }
      chain.push_back(f);
      // Bounds the climb, so records whose parents loop give a refusal instead of an endless walk.
      if (chain.size() > kMaxRestoredAbove) return refuse("the folders above it do not end");
      f = fr->second.parent;
    }

    // Then the item, then what was deleted with it, breadth first. The
    // visited set ends the walk even if damaged records fold in a cycle.
    std::vector<Id> order(chain.rbegin(), chain.rend());
    std::unordered_set<Id, KeyedIdHash> visited(16, hash);
    std::deque<Id> queue{x};
    visited.insert(x);
    while (!queue.empty()) {
      Id y = queue.front();
      queue.pop_front();
      order.push_back(y);
      auto list = children.find(y);
      if (list == children.end()) continue;
      std::vector<Id> sorted = list->second;
      // Sorted, so the same index always gives the same order and the same conflict names.
      std::sort(sorted.begin(), sorted.end());
      for (const Id& c : sorted) {
        if (visited.insert(c).second) queue.push_back(c);
      }
    }

    for (const Id& o : order) {
      if (planned.contains(o)) continue;
      auto dr = index.deleted.find(o);
      if (dr == index.deleted.end()) continue;
      const DeletedRecord& d = dr->second;
      const Id& p = d.parent;
      auto set = taken.find(p);
      if (set == taken.end()) {
        std::unordered_set<std::string> names;
        // A parent planned in this call is still unlinked in the store, so its listing is skipped.
        // Its set starts empty and fills with the names planned into it.
        if (!planned.contains(p)) {
          auto entries = store.list_dir(folder, p);
          if (!entries) return fail(std::move(entries.error()));
          for (auto& e : *entries) names.insert(e.name.bytes());
        }
        set = taken.emplace(p, std::move(names)).first;
      }
      bool plain = false;
      // The plain conflict form is used when any name on the parent's path ends with ".git".
      if (auto path = index.index_path(p)) plain = std::any_of(path->begin(), path->end(), ends_with_git);
      auto original = protocol::Name::make(std::string(index.name(d.name)));
      if (!original) {
        return fail(fmt::format("the deleted-items index holds the name {} of object {}: {}",
                                protocol::display_name(index.name(d.name)), o.fmt(), original.error().fmt()));
      }
      protocol::Name candidate = *original;
      uint32_t n = 0;
      // n counts attempts from 0, and each attempt asks conflict_name for the next candidate. The
      // loop ends once the name is free in the parent and, at the root, is not the reserved name.
      while (set->second.contains(candidate.bytes()) || (p.is_zero() && candidate.bytes() == kReservedRootName)) {
        candidate = protocol::conflict_name(*original, "restored", fmt::format("seq {}", d.seq), n,
                                            plain ? protocol::ConflictForm::kPlain
                                                  : protocol::ConflictForm::kBracketed);
        ++n;
      }
      // Reserved, so a later sibling in this plan picks another name.
      set->second.insert(candidate.bytes());
      planned.emplace(o, Planned{candidate.bytes(), p});
      plan.ops.push_back(Op{protocol::OpLink{o, protocol::Link{p, std::move(candidate)}}});
    }
  }

  std::unordered_set<Id, KeyedIdHash> answered(16, hash);
  for (const Id& x : requested) {
    // One reply item per distinct requested id, in request order.
    if (!answered.insert(x).second) continue;
    // Cannot miss: every requested id was planned, or the first loop returned.
    const Planned& mine = planned.at(x);
    // Renamed when the item or any planned folder above it got a name other than its deleted one.
    bool renamed = mine.name != index.name(index.deleted.at(x).name);
    std::vector<std::string> names{mine.name};
    Id f = mine.parent;
    // Planned folders are read from the plan, others from the store's first link. The climb stops
    // at the root, at an unlinked folder, or after kMaxPathNames names.
    while (!f.is_zero() && names.size() < kMaxPathNames) {
      if (auto pf = planned.find(f); pf != planned.end()) {
        auto fr = index.deleted.find(f);
        if (fr != index.deleted.end() && index.name(fr->second.name) != pf->second.name) renamed = true;
        names.push_back(pf->second.name);
        f = pf->second.parent;
        continue;
      }
      auto links = store.links_of(folder, f);
      if (!links) return fail(std::move(links.error()));
      if (links->empty()) break;
      names.push_back(links->front().name.bytes());
      f = links->front().parent;
    }
    plan.items.push_back(protocol::UndeletedEntry{x, protocol::display_name(mine.name), join_display(names), renamed});
  }
  return plan;
}

Result<server::Response> undelete_job(server::AppState& state, DeletedIndexes& indexes,
                                      const server::View& view, const std::vector<Id>& requested,
                                      WebSources sources) {
  auto locked = indexes.index_for(view.folder);
  auto index = locked->lock();
  // The index is refreshed under its lock before planning, and the lock is held through the
  // commit.
  if (auto st = update_deleted_index(*index, *state.repo, view.folder); !st) return fail(std::move(st.error()));
  Result<std::variant<RestorePlan, RestoreRefusal>> planned =
      state.repo->with_store([&](store::Store& store) { return plan_restore(store, view.folder, *index, requested); });
  if (!planned) return fail(std::move(planned.error()));
  if (auto* refusal = std::get_if<RestoreRefusal>(&*planned)) return server::plain_text(409, refusal->text);
  RestorePlan& plan = std::get<RestorePlan>(*planned);
  // An empty request yields no ops, so it is answered with 409.
  if (plan.ops.empty()) return server::plain_text(409, "nothing of that is deleted now");
  WebCommitOutcome outcome = web_commit(state, view, std::move(plan.ops), sources);
  if (auto* c = std::get_if<WebCommitOutcome::Committed>(&outcome.value)) {
    protocol::UndeleteReply reply{c->seq, std::move(plan.items)};
    std::string body;
    reply.to_json(body);
    return server::json_reply(200, std::move(body));
  }
  if (auto* r = std::get_if<WebCommitOutcome::Refused>(&outcome.value)) return server::plain_text(409, r->text);
  // The remaining alternative is an Error, passed up unchanged.
  return fail(std::move(std::get<Error>(outcome.value)));
}

}  // namespace tolvo::web
