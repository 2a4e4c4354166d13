#include "web/deleted_api.h"

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "protocol/request.h"
#include "protocol/web_api.h"
#include "server/frame.h"
#include "store/repo.h"
#include "web/deleted_index.h"
#include "web/deleted_list.h"
#include "web/job_reply.h"
#include "web/undelete.h"
#include "web/web_state.h"

namespace tolvo::web {

using server::AppState;
using server::Prepared;
using server::Request;
using server::Response;
using server::Task;
using server::View;

DeletedIndexes& deleted_indexes(const AppState& state) {
  const auto& indexes = web_state(state).deleted;
  if (!indexes) fatal("the server has no deleted-items indexes");
  return *indexes;
}

namespace {

Task<Response> answer_deleted(std::shared_ptr<AppState> state, View view, std::optional<uint32_t> days,
                              std::shared_ptr<const std::atomic<bool>> gone) {
  auto client_gone = [&gone] { return gone && gone->load(std::memory_order_relaxed); };
  // The index is brought up to date a journal page at a time, each page a
  // cpu job of the pool holding the index's mutex only for its page, so
  // that a long replay takes its turn on the cores and stops once the
  // client is gone; the pages applied stay applied for the next listing.
  for (;;) {
    if (client_gone()) co_return server::empty_reply(503);
    auto page = [state, folder = view.folder]() -> Result<bool> {
      auto locked = deleted_indexes(*state).index_for(folder);
      auto index = locked->lock();
      // A failed index is reported by the listing itself.
      if (index->failed) return true;
      const FolderPageReader read_page = journal_pages_on_readers(*state);
      return update_deleted_index_page(*index, folder, [&](uint64_t after) { return read_page(folder, after); });
    };
    auto done = co_await server::run_cpu_job(state, std::move(page));
    // The listing reports what the replay met, bringing it up to date again.
    if (!done || *done) break;
  }
  if (client_gone()) co_return server::empty_reply(503);
  // Its room is taken for the listing's length, counted before the listing
  // is built; when it is short, the reply is one that read_job_reply never
  // sends, and the job runs again once the room is granted (the index it
  // brings up to date is the same the second time).
  auto job = [state, view = std::move(view), days]() -> Result<Response> {
    auto reply = deleted_job_within(deleted_indexes(*state), journal_pages_on_readers(*state), *state->clock,
                                    view.folder, days, [](uint64_t length) { return server::JobRoom::reserve(length); });
    if (!reply) return fail(std::move(reply.error()));
    if (!*reply) return server::empty_reply(503);
    return json_reply_within_room(**reply);
  };
  co_return co_await read_job_reply(std::move(state), std::move(job), true);
}

Task<Response> answer_undelete(std::shared_ptr<AppState> state, View view, std::vector<protocol::Id> objects) {
  if (objects.empty()) co_return server::plain_text(400, "name something to bring back");
  auto job = [state, view = std::move(view), objects = std::move(objects)]() {
    return undelete_job(*state, deleted_indexes(*state), view, objects, WebSources{.clock = state->clock});
  };
  co_return co_await server::job_reply(std::move(state), std::move(job));
}

}  // namespace

Task<Prepared> get_deleted(std::shared_ptr<AppState> state, Request& request) {
  auto view = server::extract_view(request);
  if (!view) co_return std::unexpected(std::move(view.error()));
  auto query = server::read_query_record<protocol::DeletedQuery>(request);
  if (!query) co_return std::unexpected(std::move(query.error()));
  co_return server::Action([state, view = std::move(*view), days = query->days, gone = request.gone_token()]() {
    return answer_deleted(state, view, days, gone);
  });
}

Task<Prepared> post_undelete(std::shared_ptr<AppState> state, Request& request) {
  auto view = server::extract_view(request);
  if (!view) co_return std::unexpected(std::move(view.error()));
  auto body = co_await server::read_json_record<protocol::Undelete>(request);
  if (!body) co_return std::unexpected(std::move(body.error()));
  co_return server::Action([state, view = std::move(*view), objects = std::move(body->objects)]() {
    return answer_undelete(state, view, objects);
  });
}

}  // namespace tolvo::web
