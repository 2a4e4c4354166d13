/*
 * Finds where an object sits in a view by climbing the store's links from the object up to the
 * view's root, and turns an {object} route segment into an id. path_to_root tries the object's
 * links one at a time through climb. climb follows only the first link of each directory above the
 * object and builds the path leaf-first. The first path that reaches the root gets the root's step
 * added and is then reversed. locate_in_view adds the object's row to that path, reading through
 * the same Store the caller passes in.
 */
#include "web/locate.h"

#include <algorithm>
#include <utility>

#include "protocol/hex.h"

namespace tolvo::web {

using protocol::Id;
using protocol::Name;

namespace {

// The name shown for the view's root: its first entry's, if it has one.
Result<std::optional<Name>> root_name(store::Store& store, const server::View& view) {
  // A zero root is the folder's root, which no link names, so its step gets no name.
  if (view.root.is_zero()) return std::optional<Name>();
  auto links = store.links_of(view.folder, view.root);
  if (!links) return fail(std::move(links.error()));
  if (links->empty()) return std::optional<Name>();
  // Only the first link's name is used; it is moved out of the vector, which is discarded right
  // after.
  return std::optional<Name>(std::move(links->front().name));
}

using Path = std::vector<ViewStep>;

// Climbs from one entry of object; the path up to (not including) the root,
// or none when this entry does not reach it.
Result<std::optional<Path>> climb(store::Store& store, const server::View& view, const Id& object,
                                  const protocol::Link& entry) {
  // The path is built from the object upward; path_to_root reverses it.
  Path path{ViewStep{object, entry.name}};
  Id current = entry.parent;
  // count is the number of steps already in the path.
  size_t count = 1;
  for (;;) {
    // This check comes before the zero check, so in a member view (whose root is zero) reaching
    // the folder's root counts as success.
    if (current == view.root) return std::optional<Path>(std::move(path));
    // The limit is checked before current is looked up. With kMaxAncestors 4096, a climb that
    // starts at count 1 can push 4096 ancestors, reaching count 4097, and still succeed if the
    // next parent is the root. One more level fails here.
    if (current.is_zero() || count > kMaxAncestors) return std::optional<Path>();
    auto rows = store.links_of(view.folder, current);
    if (!rows) return fail(std::move(rows.error()));
    // An ancestor with no link has been cut off from the tree, so the climb ends without a path.
    if (rows->empty()) return std::optional<Path>();
    protocol::Link& up = rows->front();
    path.push_back(ViewStep{current, std::move(up.name)});
    ++count;
    current = up.parent;
  }
}

}  // namespace

Result<std::optional<Path>> path_to_root(store::Store& store, const server::View& view, const Id& object) {
  if (object == view.root) {
    auto name = root_name(store, view);
    if (!name) return fail(std::move(name.error()));
    return std::optional<Path>(Path{ViewStep{object, std::move(*name)}});
  }
  // This is reached only when the root is not zero, and the folder's root never lies below another
  // root, so no lookup is made.
  if (object.is_zero()) return std::optional<Path>();
  auto entries = store.links_of(view.folder, object);
  if (!entries) return fail(std::move(entries.error()));
  // The first entry whose climb reaches the root wins. A store error stops the search at once.
  for (const protocol::Link& entry : *entries) {
    auto path = climb(store, view, object, entry);
    if (!path) return fail(std::move(path.error()));
    if (!*path) continue;
    auto name = root_name(store, view);
    if (!name) return fail(std::move(name.error()));
    (*path)->push_back(ViewStep{view.root, std::move(*name)});
    // After the reverse, the path runs from the root at the front to the object at the back.
    std::reverse((*path)->begin(), (*path)->end());
    return path;
  }
  // The object has no entries, or none of them led to the root.
  return std::optional<Path>();
}

Result<std::optional<Located>> locate_in_view(store::Store& store, const server::View& view, const Id& object) {
  auto path = path_to_root(store, view, object);
  if (!path) return fail(std::move(path.error()));
  if (!*path) return std::optional<Located>();
  auto row = store.object(view.folder, object);
  if (!row) return fail(std::move(row.error()));
  // A path was found but the object has no row, so nothing is located.
  if (!*row) return std::optional<Located>();
  return std::optional<Located>(Located{std::move(**path), std::move(**row)});
}

std::optional<Id> resolve_object(const server::View& view, std::string_view text) {
  if (text == "root") return view.root;
  Id id;
  // A failed decode names nothing. Thirty-two zeros decode to the zero id, which is the folder's
  // root.
  if (!protocol::hex_decode_into(text, id.bytes)) return std::nullopt;
  return id;
}

}  // namespace tolvo::web
