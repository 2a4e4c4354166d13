// Where an object sits inside a View: the walk from the object up to the
// view's root, and the {object} segment of the view routes.
//
// These run inside the caller's blocking job, under the store mutex it
// holds, and never take it themselves, so that the path, the row and what
// the caller reads after them come from one state of the store. A miss is
// none: the calling handler picks the status and the words.
#ifndef TOLVO_WEB_LOCATE_H_
#define TOLVO_WEB_LOCATE_H_

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "protocol/id.h"
#include "protocol/name.h"
#include "server/extensions.h"
#include "store/store.h"
#include "util/error.h"

namespace tolvo::web {

// One step of a path inside a view: an object and the entry name it sits
// under in its parent; no name for the folder's root, and for a view root
// that has no entry.
struct ViewStep {
  protocol::Id object;
  std::optional<protocol::Name> name;

  bool operator==(const ViewStep&) const = default;
};

// What locate_in_view finds: the path from the view's root down to the
// object, both ends included, and the object's row.
struct Located {
  std::vector<ViewStep> path;
  store::ObjectRow row;
};

// The most ancestors a climb from one entry looks up on its way to the
// view's root; an object deeper below the root is not found through it.
inline constexpr size_t kMaxAncestors = 4096;

// The path from the view's root down to object, or none when object does
// not lie below the root. Every entry of the object is tried in the store's
// order (a file may be linked inside and outside a share), but above it
// only the first entry of each directory. The object's own step carries the
// name of the entry that reached the root. The root step is named by the
// root's first entry (none for the folder's root or an unlinked root). The
// folder's root lies below no other root.
Result<std::optional<std::vector<ViewStep>>> path_to_root(store::Store& store, const server::View& view,
                                                          const protocol::Id& object);

// path_to_root, then the object's row; none when either finds nothing.
Result<std::optional<Located>> locate_in_view(store::Store& store, const server::View& view,
                                              const protocol::Id& object);

// The object an {object} segment names: "root" exactly (lower case, nothing
// around it) is the view's root; otherwise exactly 32 hex digits of either
// case. Anything else names nothing.
std::optional<protocol::Id> resolve_object(const server::View& view, std::string_view text);

}  // namespace tolvo::web

#endif  // TOLVO_WEB_LOCATE_H_
