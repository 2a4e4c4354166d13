/*
 * Builds the web's description of one object from a view, an object id, an optional name and a
 * revision body. A size is filled in only for files, and a target only for symlinks. The overloads
 * taking a store row or a directory entry forward to the main builder. write_listed_item writes
 * the same fields straight to JSON from borrowed row facts, using string views and one scratch
 * buffer. Only names or targets that are not UTF-8 cost an allocation. path_steps maps a view path
 * to display steps, and a step with no name shows as the view's folder.
 */
#include "web/web_item.h"

#include "protocol/name.h"
#include "protocol/utf8.h"

namespace tolvo::web {

using protocol::Id;
using protocol::Name;
using protocol::WebItem;

namespace {

// With no name, the item is shown under the view's folder name.
std::string display_of(const server::View& view, const std::optional<Name>& name) {
  return name ? protocol::display_name(name->bytes()) : view.folder;
}

}  // namespace

WebItem web_item(const server::View& view, const Id& object, const std::optional<Name>& name,
                 protocol::ObjectKind kind, const Id& head, const protocol::RevisionBody& body) {
  WebItem item{
      .object = object,
      .revision = head,
      .kind = kind,
      .name = name,
      .display = display_of(view, name),
      .size = std::nullopt,
      .mtime = body.metadata.mtime,
      .mode = body.metadata.mode,
      .target = std::nullopt,
      .target_display = std::nullopt,
  };
  // Size stays empty for directories and symlinks; only a file body has one.
  if (const auto* file = body.content.file_if()) item.size = file->size;
  if (const auto* link = body.content.symlink_if()) {
    item.target = link->target;
    // The raw target bytes are kept, with a display form beside them.
    item.target_display = protocol::display_name(link->target);
  }
  return item;
}

WebItem web_item(const server::View& view, const Id& object, const std::optional<Name>& name,
                 const store::ObjectRow& row) {
  return web_item(view, object, name, row.kind, row.head, row.body);
}

WebItem web_item(const server::View& view, const store::DirEntry& entry) {
  return web_item(view, entry.object, entry.name, entry.kind, entry.head, entry.body);
}

uint64_t write_listed_item(protocol::JsonAppender& w, const store::DirRowFacts& row, std::string& scratch) {
  const store::BodyFacts& body = row.body;
  const bool link = body.kind == protocol::ObjectKind::kSymlink;
  // A display text is the bytes themselves exactly when they are UTF-8; a
  // name's is made in scratch only when it is not, and a link target's
  // after it, so one buffer serves both.
  size_t name_display = 0;
  const bool name_plain = protocol::is_valid_utf8(row.name);
  // Cleared on every call so that one buffer can be reused across rows. Views into it last only
  // until the next call, which is why write_json consumes them here before returning.
  scratch.clear();
  if (!name_plain) {
    scratch = protocol::display_name(row.name);
    name_display = scratch.size();
  }
  const bool target_plain = !link || protocol::is_valid_utf8(body.target);
  // Example: a name whose display form is 5 bytes and a target whose display form is 7 bytes leave
  // 12 bytes in scratch. The name view is [0,5) and the target view is [5,12).
  if (!target_plain) scratch += protocol::display_name(body.target);
  // Taken only after both appends, because an append can reallocate scratch and leave an earlier
  // view dangling.
  const std::string_view made = scratch;
  write_json(w, protocol::WebItemRef{
                    .object = row.object,
                    .revision = row.head,
                    .kind = row.kind,
                    .name = row.name,
                    .display = name_plain ? row.name : made.substr(0, name_display),
                    .size = body.kind == protocol::ObjectKind::kFile ? std::optional<uint64_t>(body.size) : std::nullopt,
                    .mtime = body.mtime,
                    .mode = body.mode,
                    .target = link ? std::optional<std::string_view>(body.target) : std::nullopt,
                    .target_display = !link          ? std::nullopt
                                      : target_plain ? std::optional<std::string_view>(body.target)
                                                     : std::optional<std::string_view>(made.substr(name_display)),
                });
  return link ? body.target.size() : 0;
}

std::vector<protocol::PathStep> path_steps(const server::View& view, const std::vector<ViewStep>& path) {
  std::vector<protocol::PathStep> steps;
  // Reserves one slot per step, since each ViewStep becomes exactly one PathStep.
  steps.reserve(path.size());
  for (const ViewStep& step : path) steps.push_back({step.object, display_of(view, step.name)});
  return steps;
}

}  // namespace tolvo::web
