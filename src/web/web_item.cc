#include "web/web_item.h"

namespace tolvo::web {

using protocol::Id;
using protocol::Name;
using protocol::WebItem;

namespace {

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
  if (const auto* file = body.content.file_if()) item.size = file->size;
  if (const auto* link = body.content.symlink_if()) {
    item.target = link->target;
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

std::vector<protocol::PathStep> path_steps(const server::View& view, const std::vector<ViewStep>& path) {
  std::vector<protocol::PathStep> steps;
  steps.reserve(path.size());
  for (const ViewStep& step : path) steps.push_back({step.object, display_of(view, step.name)});
  return steps;
}

}  // namespace tolvo::web
