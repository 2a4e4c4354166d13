// How an object and a path are shown to the browser: WebItem and PathStep
// (protocol/web_api.h) made from store rows inside a View.
#ifndef TOLVO_WEB_WEB_ITEM_H_
#define TOLVO_WEB_WEB_ITEM_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/access.h"
#include "protocol/id.h"
#include "protocol/name.h"
#include "protocol/record.h"
#include "protocol/json_writer.h"
#include "protocol/web_api.h"
#include "server/extensions.h"
#include "store/store.h"
#include "store/tree_reads.h"
#include "web/locate.h"

namespace tolvo::web {

// The item of an object: kind as stored with the object (not the content's),
// its head revision, the name it was reached by (display falls back to the
// view's folder without one), the head's mtime and mode, a file's size and a
// symbolic link's target. Owner, birth time, records, streams and unknown
// metadata are not shown.
protocol::WebItem web_item(const server::View& view, const protocol::Id& object,
                           const std::optional<protocol::Name>& name, protocol::ObjectKind kind,
                           const protocol::Id& head, const protocol::RevisionBody& body);
protocol::WebItem web_item(const server::View& view, const protocol::Id& object,
                           const std::optional<protocol::Name>& name, const store::ObjectRow& row);
// A listing's entry, named by its entry name.
protocol::WebItem web_item(const server::View& view, const store::DirEntry& entry);

// The same entry straight from its row as read (store::DirRows::facts),
// appended to w as web_item(view, entry).to_json would append it, with
// nothing built per row: names and targets are shown as they are when
// they are UTF-8, and only others have their display text made, in
// scratch. Returns the bytes of the entry's link target (0 for none).
uint64_t write_listed_item(protocol::JsonAppender& w, const store::DirRowFacts& row, std::string& scratch);

// One PathStep per step, in order: the display name of the step's name, the
// view's folder for a step without one.
std::vector<protocol::PathStep> path_steps(const server::View& view, const std::vector<ViewStep>& path);

}  // namespace tolvo::web

#endif  // TOLVO_WEB_WEB_ITEM_H_
