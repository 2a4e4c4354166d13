/*
 * Turns a content or ZIP request's object, plus an optional revision for content, into what is to
 * be served, or into a finished plain-text refusal. read_revision_param checks the query value
 * before any store work. file_revision_job and zip_check_job each first find the object inside the
 * view with locate_in_view, in one state of the store. resolve_file runs file_revision_job on a
 * pool reader through read_job and only then opens the folder's chunk store. Refusals travel as
 * the server::Response side of Resolved, while store failures travel as the Result's error.
 */
#include "web/content.h"

#include <utility>

#include "protocol/name.h"
#include "server/readers.h"
#include "web/locate.h"

namespace tolvo::web {

using protocol::Id;
using server::View;

namespace {

server::Response refuse(int status, std::string_view text) { return server::plain_text(status, text); }

// Exactly 32 characters, each a hex digit of either case; 31 or 33 characters fail before any
// character is looked at.
bool is_hex_id(std::string_view text) {
  if (text.size() != 32) return false;
  for (char c : text) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

}  // namespace

Resolved<std::optional<Id>> read_revision_param(const std::optional<std::string>& text) {
  // Absent and empty both mean the head: an empty optional Id, not a refusal.
  if (!text || text->empty()) return std::optional<Id>();
  // A text of the wrong shape and one that Id::from_hex rejects get the same 404 as a revision
  // that does not exist.
  if (!is_hex_id(*text)) return refuse(404, kNoSuchRevision);
  auto id = Id::from_hex(*text);
  if (!id) return refuse(404, kNoSuchRevision);
  return std::optional<Id>(*id);
}

Result<Resolved<FileRevision>> file_revision_job(store::Store& store, const View& view,
                                                 const Id& object, std::optional<Id> revision) {
  auto located = locate_in_view(store, view, object);
  if (!located) return fail(std::move(located.error()));
  // located holds a store error, or an empty optional when the view does not reach the object.
  if (!*located) return refuse(404, kNoSuchFile);
  const Located& at = **located;
  const auto& last = at.path.back().name;
  FileRevision out;
  // The entry through which the view reaches the object names it; a last path step with no name,
  // the folder's root, takes the view's folder name.
  out.name = last ? protocol::display_name(last->bytes()) : view.folder;

  Id served = at.row.head;
  const protocol::RevisionBody* body = &at.row.body;
  std::optional<store::RevisionAt> older;
  // A revision equal to the head is served from the located row with no second lookup, so even a
  // public link may name its head explicitly.
  if (revision && *revision != at.row.head) {
    if (view.via.kind == server::ViewVia::Kind::kLink) return refuse(404, kNoSuchFile);
    auto found = store.revision(view.folder, *revision);
    if (!found) return fail(std::move(found.error()));
    // A revision that exists but belongs to another object is the same miss as one that does not
    // exist.
    if (!*found || (*found)->object != object) return refuse(404, kNoSuchFile);
    // older owns the looked-up revision, and body points into it, so it must outlive every later
    // use of body.
    older = std::move(**found);
    served = *revision;
    body = &older->body;
  }
  // Only a file body has a manifest and a size; a folder or any other content is 400 kNotAFile.
  const auto* file = body->content.file_if();
  if (file == nullptr) return refuse(400, kNotAFile);
  out.revision = served;
  out.manifest = file->manifest;
  out.size = file->size;
  return out;
}

Result<Resolved<ResolvedFile>> resolve_file(server::AppState& state, const View& view, const Id& object,
                                            std::optional<Id> revision) {
  auto read = [&](store::Store& store) { return file_revision_job(store, view, object, revision); };
  Result<Resolved<FileRevision>> found = server::read_job(state, read);
  if (!found) return fail(std::move(found.error()));
  // A refusal from the job is handed back as it is; the chunk store is opened only for a found
  // file.
  if (auto* reply = std::get_if<server::Response>(&*found)) return std::move(*reply);
  auto chunks = state.repo->chunk_store(view.folder);
  if (!chunks) return fail(std::move(chunks.error()));
  return ResolvedFile{std::get<FileRevision>(std::move(*found)), std::move(*chunks)};
}

Result<Resolved<std::string>> zip_check_job(store::Store& store, const View& view,
                                            const Id& object) {
  auto located = locate_in_view(store, view, object);
  if (!located) return fail(std::move(located.error()));
  if (!*located) return refuse(404, kNoSuchZipFolder);
  const Located& at = **located;
  // The kind is checked on the located row, so a file and a symbolic entry are both 400.
  if (at.row.kind != protocol::ObjectKind::kDir) return refuse(400, kOnlyFoldersZip);
  const auto& last = at.path.back().name;
  // Raw name bytes, not the display form that file_revision_job uses.
  return last ? last->bytes() : view.folder;
}

}  // namespace tolvo::web
