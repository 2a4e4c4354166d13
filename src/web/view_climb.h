// Where an object sits below a view's root: the walk up from the object's
// entries to the view's root, under the store mutex the caller holds.
//
// Every entry of the object itself is tried, in the store's order (a file
// may have entries both inside and outside a share); above it only the
// first entry of each directory is followed. At most 4096 ancestors are
// looked up between the object and the root through one entry. The folder's
// root (all-zero Id) lies below no other root.
#ifndef TOLVO_WEB_VIEW_CLIMB_H_
#define TOLVO_WEB_VIEW_CLIMB_H_

#include <optional>
#include <vector>

#include "protocol/id.h"
#include "protocol/name.h"
#include "server/extensions.h"
#include "store/store.h"
#include "util/error.h"

namespace tolvo::web {

// One step of a path in a view: the object and the name of its entry (none
// for the folder's root, and for a view root that has no entry).
struct ClimbStep {
  protocol::Id object;
  std::optional<protocol::Name> name;
};

// The steps from the view's root (first) down to id (last), or none when
// id does not lie below the root.
Result<std::optional<std::vector<ClimbStep>>> climb_to_root(store::Store& store, const server::View& view,
                                                           const protocol::Id& id);

}  // namespace tolvo::web

#endif  // TOLVO_WEB_VIEW_CLIMB_H_
