/*
 * Turns each browser edit into protocol Ops and commits them. Every job runs its placement checks,
 * and gathers what it needs, inside one with_store call. A refusal comes out of that call as an
 * optional Response and is returned as it is; anything else leaves through variables captured by
 * reference. Only after with_store returns are random ids drawn and the Ops passed to web_commit,
 * whose outcome commit_reply maps to 200, 409 or an error.
 */
#include "web/edits.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "server/frame.h"
#include "server/pipeline.h"
#include "store/repo.h"
#include "web/locate.h"
#include "web/shares.h"

namespace tolvo::web {

using protocol::Id;
using protocol::Op;
using server::Response;

namespace {

constexpr uint32_t kNewFolderMode = 0755;

template <typename Reply>
Response json_200(const Reply& reply) {
  std::string body;
  reply.to_json(body);
  return server::json_reply(200, std::move(body));
}

// The reply of a commit: on_committed's for one that went in, 409 with the
// text for a refused one, the error for a failed one.
template <typename F>
Result<Response> commit_reply(WebCommitOutcome outcome, F on_committed) {
  if (auto* c = std::get_if<WebCommitOutcome::Committed>(&outcome.value)) return on_committed(c->seq);
  if (auto* r = std::get_if<WebCommitOutcome::Refused>(&outcome.value)) return server::plain_text(409, r->text);
  // Neither Committed nor Refused: the outcome holds an Error, which is passed on as this job's
  // failure.
  return fail(std::move(std::get<Error>(outcome.value)));
}

}  // namespace

protocol::RevisionBody new_folder_body(const Clock& clock) {
  auto ns = clock.unix_time().count();
  protocol::RevisionBody body;
  body.content = protocol::Content::dir();
  body.metadata.mode = kNewFolderMode;
  // The count is split at 1'000'000'000: a count of 1'700'000'000'123'456'789 becomes seconds
  // 1'700'000'000 and nanoseconds 123'456'789.
  body.metadata.mtime = protocol::Timestamp{ns / 1'000'000'000, static_cast<uint32_t>(ns % 1'000'000'000)};
  body.metadata.time_precision_ns = 1;
  return body;
}

// The path is checked before the row, so an id outside the view answers 404 even when it names a
// file; only a reachable id is judged by its kind.
Result<std::optional<Response>> folder_in_view(store::Store& store, const server::View& view, const Id& id) {
  auto path = path_to_root(store, view, id);
  if (!path) return fail(std::move(path.error()));
  if (!*path) return std::optional<Response>(not_here("such folder"));
  auto row = store.object(view.folder, id);
  if (!row) return fail(std::move(row.error()));
  if (!*row) return std::optional<Response>(not_here("such folder"));
  if ((*row)->kind != protocol::ObjectKind::kDir)
    return std::optional<Response>(server::plain_text(400, "that is not a folder"));
  return std::optional<Response>();
}

Result<bool> link_in_view(store::Store& store, const server::View& view, const Id& object,
                          const protocol::Link& link) {
  // The zero id is the folder's root, the parent of the top entries. Neither it nor the view's
  // root may be moved or deleted through a view, so both are refused without a store read.
  if (object.is_zero() || object == view.root) return false;
  auto links = store.links_of(view.folder, object);
  if (!links) return fail(std::move(links.error()));
  bool named = false;
  for (const protocol::Link& l : *links) {
    // Exact match only: the right name under another parent, or "A" for "a", is not an entry of
    // object.
    if (l == link) {
      named = true;
      break;
    }
  }
  if (!named) return false;
  // Only the parent must be below the root, the root itself included. In a view rooted at b, b/c
  // qualifies, while b's own entry in D does not.
  auto path = path_to_root(store, view, link.parent);
  if (!path) return fail(std::move(path.error()));
  return path->has_value();
}

// Depth first over an explicit stack. Each unlink is appended when its entry is popped, so parents
// come before children until the final reverse. For D{a, b{c}} the pops give D, b, c, a, and the
// reverse gives a, c, b, D.
Result<std::vector<Op>> subtree_delete_ops(store::Store& store, std::string_view folder, const Id& object,
                                           const protocol::Link& link, std::optional<Id> base) {
  struct Item {
    protocol::Link link;
    Id object;
    std::optional<Id> base;
  };
  std::vector<Item> stack{{link, object, base}};
  std::vector<Op> out;
  // Valid data lists a directory once (it has one entry); a directory met
  // again means the stored tree loops, and the walk would never end.
  std::set<Id> listed;
  while (!stack.empty()) {
    Item item = std::move(stack.back());
    stack.pop_back();
    // An object with no row is not an error: its entry still gets an unlink, and it is not listed
    // further.
    auto row = store.object(folder, item.object);
    if (!row) return fail(std::move(row.error()));
    if (*row && (*row)->kind == protocol::ObjectKind::kDir) {
      // Only directories are recorded, so a file with two entries below gets one unlink for each
      // entry.
      if (!listed.insert(item.object).second)
        return fail(fmt::format("directory {} of folder {} lies inside itself: the stored tree is damaged",
                                item.object.fmt(), folder));
      auto entries = store.list_dir(folder, item.object);
      if (!entries) return fail(std::move(entries.error()));
      for (store::DirEntry& e : *entries)
        stack.push_back({protocol::Link{item.object, std::move(e.name)}, e.object, e.head});
    }
    out.push_back(Op{protocol::OpUnlink{item.object, std::move(item.link), item.base}});
  }
  std::reverse(out.begin(), out.end());
  return out;
}

Result<Response> mkdir_job(server::AppState& state, const server::View& view, const protocol::Mkdir& body,
                           WebSources sources) {
  {
    // Scoped so the store is held for the check alone, before ids are drawn and the commit is
    // made.
    auto refusal =
        state.repo->with_store([&](store::Store& store) { return folder_in_view(store, view, body.parent); });
    if (!refusal) return fail(std::move(refusal.error()));
    if (*refusal) return std::move(**refusal);
  }
  auto object = random_id(*sources.random);
  if (!object) return fail(std::move(object.error()));
  auto revision = random_id(*sources.random);
  if (!revision) return fail(std::move(revision.error()));
  std::vector<Op> ops;
  ops.push_back(Op{protocol::OpCreate{
      .object = *object,
      .revision = *revision,
      .body = new_folder_body(*sources.clock),
      .link = protocol::Link{body.parent, body.name},
      .conflict_of = std::nullopt,
  }});
  // A taken or reserved name is left to web_commit; its refusal comes back as 409 text.
  auto outcome = web_commit(state, view, std::move(ops), sources);
  return commit_reply(std::move(outcome), [&](uint64_t seq) -> Result<Response> {
    return json_200(protocol::MkdirReply{.object = *object, .seq = seq});
  });
}

Result<Response> move_job(server::AppState& state, const server::View& view, const protocol::MoveRequest& body,
                          WebSources sources) {
  {
    // The source is checked first, so a bad source answers 404 whatever the destination.
    auto refusal = state.repo->with_store([&](store::Store& store) -> Result<std::optional<Response>> {
      auto inside = link_in_view(store, view, body.object, body.from);
      if (!inside) return fail(std::move(inside.error()));
      if (!*inside) return not_here("such entry");
      return folder_in_view(store, view, body.to.parent);
    });
    if (!refusal) return fail(std::move(refusal.error()));
    if (*refusal) return std::move(**refusal);
  }
  // Compared after the placement checks, so a same-place request for an entry outside the view
  // still gets 404. Moving a folder inside itself is not checked here; the commit refuses it.
  if (body.to == body.from) return server::plain_text(400, "that is where it is already");
  std::vector<Op> ops;
  ops.push_back(Op{protocol::OpMove{body.object, body.from, body.to}});
  auto outcome = web_commit(state, view, std::move(ops), sources);
  return commit_reply(std::move(outcome), [](uint64_t seq) -> Result<Response> {
    return json_200(protocol::SeqReply{.seq = seq});
  });
}

Result<Response> delete_job(server::AppState& state, const server::View& view,
                            const protocol::DeleteRequest& body, WebSources sources) {
  std::vector<Op> ops;
  {
    auto refusal = state.repo->with_store([&](store::Store& store) -> Result<std::optional<Response>> {
      auto inside = link_in_view(store, view, body.object, body.link);
      if (!inside) return fail(std::move(inside.error()));
      if (!*inside) return not_here("such entry");
      // Walked in the same store holding as the placement check, so both see one tree.
      auto walked = subtree_delete_ops(store, view.folder, body.object, body.link, body.base);
      if (!walked) return fail(std::move(walked.error()));
      ops = std::move(*walked);
      return std::optional<Response>();
    });
    if (!refusal) return fail(std::move(refusal.error()));
    if (*refusal) return std::move(**refusal);
  }
  // Taken before ops is moved away. It counts unlinks, so a file with two entries below counts
  // twice.
  uint64_t n = ops.size();
  auto outcome = web_commit(state, view, std::move(ops), sources);
  return commit_reply(std::move(outcome), [n](uint64_t seq) -> Result<Response> {
    return json_200(protocol::DeleteReply{.seq = seq, .objects = n});
  });
}

Result<Response> restore_job(server::AppState& state, const server::View& view,
                             const protocol::RestoreRequest& body, WebSources sources) {
  Id head;
  protocol::RevisionBody earlier;
  {
    auto refusal = state.repo->with_store([&](store::Store& store) -> Result<std::optional<Response>> {
      auto path = path_to_root(store, view, body.object);
      if (!path) return fail(std::move(path.error()));
      if (!*path) return not_here("such object");
      auto row = store.object(view.folder, body.object);
      if (!row) return fail(std::move(row.error()));
      if (!*row) return not_here("such object");
      auto revision = store.revision(view.folder, body.revision);
      if (!revision) return fail(std::move(revision.error()));
      // A revision of another object answers the same 404 as one that does not exist.
      if (!*revision || (*revision)->object != body.object) return not_here("such revision");
      head = (*row)->head;
      earlier = std::move((*revision)->body);
      return std::optional<Response>();
    });
    if (!refusal) return fail(std::move(refusal.error()));
    if (*refusal) return std::move(**refusal);
  }
  // Compared against the head seen under the store. A head that moves after that is the commit's
  // to catch, since the update carries it as base.
  if (body.revision == head) return server::plain_text(400, "that is the revision it has now");
  // The brought-back body gets a fresh revision id; restored_from records the revision it came
  // from.
  auto fresh = random_id(*sources.random);
  if (!fresh) return fail(std::move(fresh.error()));
  std::vector<Op> ops;
  ops.push_back(Op{protocol::OpUpdate{
      .object = body.object,
      .base = head,
      .revision = *fresh,
      .body = std::move(earlier),
      .restored_from = body.revision,
  }});
  auto outcome = web_commit(state, view, std::move(ops), sources);
  return commit_reply(std::move(outcome), [&](uint64_t seq) -> Result<Response> {
    return json_200(protocol::RestoreReply{.seq = seq, .revision = *fresh});
  });
}

}  // namespace tolvo::web
