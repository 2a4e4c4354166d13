/*
 * Finds the named path from a view's root down to an object by walking parent links up through the
 * store. climb_to_root tries each entry of the object in turn; from each, it follows the first
 * link of every ancestor until it meets the view's root, the all-zero folder root, an object with
 * no links, or the step limit. A walk that meets the root gets root_step's own step appended, and
 * the list is then reversed so it runs from root to object.
 */
#include "web/view_climb.h"

#include <algorithm>
#include <utility>

namespace tolvo::web {
namespace {

// count starts at 1 for the object's own step, so lookups stop after 4096 ancestors.
constexpr int kMaxClimb = 4097;

// The root's own step: its first entry's name, none for the folder's root.
Result<ClimbStep> root_step(store::Store& store, const server::View& view) {
  if (view.root.is_zero()) return ClimbStep{view.root, std::nullopt};
  auto links = store.links_of(view.folder, view.root);
  if (!links) return fail(std::move(links.error()));
  if (links->empty()) return ClimbStep{view.root, std::nullopt};
  return ClimbStep{view.root, std::move(links->front().name)};
}

}  // namespace

Result<std::optional<std::vector<ClimbStep>>> climb_to_root(store::Store& store, const server::View& view,
                                                           const protocol::Id& id) {
  using Found = std::optional<std::vector<ClimbStep>>;
  // The root itself yields a one-step path holding only its own step.
  if (id == view.root) {
    auto root = root_step(store, view);
    if (!root) return fail(std::move(root.error()));
    return Found(std::vector<ClimbStep>{std::move(*root)});
  }
  if (id.is_zero()) return Found();
  auto entries = store.links_of(view.folder, id);
  if (!entries) return fail(std::move(entries.error()));
  for (protocol::Link& entry : *entries) {
    std::vector<ClimbStep> path{{id, std::move(entry.name)}};
    protocol::Id current = entry.parent;
    int count = 1;
    bool reached = false;
    for (;;) {
      if (current == view.root) {
        reached = true;
        break;
      }
      // Reaching the zero Id without meeting view.root means this entry leads outside the view.
      if (current.is_zero() || count >= kMaxClimb) break;
      auto rows = store.links_of(view.folder, current);
      if (!rows) return fail(std::move(rows.error()));
      if (rows->empty()) break;
      path.push_back({current, std::move(rows->front().name)});
      ++count;
      current = rows->front().parent;
    }
    // An entry that does not reach the root is skipped, and the object's next entry is tried.
    if (!reached) continue;
    auto root = root_step(store, view);
    if (!root) return fail(std::move(root.error()));
    path.push_back(std::move(*root));
    std::reverse(path.begin(), path.end());
    return Found(std::move(path));
  }
  return Found();
}

}  // namespace tolvo::web
