#include "web/uploads_api.h"

#include <iostream>
#include <utility>

#include <fmt/format.h>

#include "server/blocking_pool.h"
#include "server/pipeline.h"
#include "store/repo.h"
#include "web/edits.h"
#include "web/shares.h"
#include "web/store_upload.h"
#include "web/web_state.h"

namespace tolvo::web {

using server::Response;

namespace {

template <typename Reply>
Response json(int status, const Reply& reply) {
  std::string body;
  reply.to_json(body);
  return server::json_reply(status, std::move(body));
}

Response no_upload() { return not_here("such upload"); }

}  // namespace

Result<Response> start_upload_job(server::AppState& state, const server::View& view,
                                  const protocol::UploadStart& body) {
  {
    auto store = state.repo->store();
    auto refusal = folder_in_view(**store, view, body.parent);
    if (!refusal) return fail(std::move(refusal.error()));
    if (*refusal) return std::move(**refusal);
    auto entries = (*store)->list_dir(view.folder, body.parent);
    if (!entries) return fail(std::move(entries.error()));
    const store::DirEntry* entry = nullptr;
    for (const store::DirEntry& e : *entries) {
      if (e.name.bytes() == body.name.bytes()) {
        entry = &e;
        break;
      }
    }
    if (!entry) {
      if (body.replace) return server::plain_text(409, "what it would replace is not there now: reload");
    } else {
      if (!body.replace) return server::plain_text(409, "that name is taken");
      if (entry->kind != protocol::ObjectKind::kFile) {
        return server::plain_text(409, "only a file is replaced by an upload");
      }
      if (entry->head != *body.replace) {
        return server::plain_text(409, "the file has changed since you looked: reload, and choose again");
      }
    }
  }
  auto id = web_state(state).uploads->start(view, body);
  if (!id) return fail(std::move(id.error()));
  return json(201, protocol::UploadCreated{std::move(*id)});
}

Response part_refusal_reply(const PartRefusal& refusal) {
  switch (refusal.kind) {
    case PartRefusal::kGone:
      return no_upload();
    case PartRefusal::kHasAllBytes:
      return server::plain_text(409, "this upload has all its bytes");
    case PartRefusal::kWrongOffset:
      return json(409, protocol::PartReceived{refusal.received});
    case PartRefusal::kPastSize:
      return server::plain_text(400, "more bytes than the upload said it has");
  }
  fatal("a part refusal of no known kind");
}

Result<Response> part_failure_reply(std::variant<PartRefusal, Error> failure) {
  if (auto* refusal = std::get_if<PartRefusal>(&failure)) return part_refusal_reply(*refusal);
  return fail(std::move(std::get<Error>(failure)));
}

Result<Response> put_part_job(server::AppState& state, const server::View& view, std::string_view id,
                              uint64_t offset, std::string_view bytes) {
  auto upload = web_state(state).uploads->get(id, view);
  if (!upload) return no_upload();
  auto part = begin_part(std::move(upload), offset, bytes.size(), web_state(state).uploads->clock());
  if (!part) return part_failure_reply(std::move(part.error()));
  if (auto appended = part->append(bytes); !appended) return part_failure_reply(std::move(appended.error()));
  auto received = part->finish();
  if (!received) return part_refusal_reply(received.error());
  return json(200, protocol::PartReceived{*received});
}

Response upload_status(server::AppState& state, const server::View& view, std::string_view id) {
  auto shared = web_state(state).uploads->get(id, view);
  if (!shared) return no_upload();
  protocol::UploadStatus status;
  {
    auto upload = shared->lock();
    if (upload->removed) return no_upload();
    status.size = upload->plan.size;
    status.received = upload->received;
    status.state = upload->state;
    status.stored = upload->stored;
    status.done = upload->done;
    status.error = upload->error;
  }
  status.id = std::string(id);
  return json(200, status);
}

Response cancel_upload(server::AppState& state, const server::View& view, std::string_view id) {
  switch (web_state(state).uploads->cancel(id, view)) {
    case CancelOutcome::kRemoved:
      return server::empty_reply(204);
    case CancelOutcome::kNotHere:
      return no_upload();
    case CancelOutcome::kStoring:
      return server::plain_text(409, "this upload is being stored, and finishes on its own");
  }
  fatal("a cancel outcome of no known kind");
}

Response commit_upload(std::shared_ptr<server::AppState> state, const server::View& view, std::string_view id,
                       std::ostream& err, WebSources sources) {
  auto shared = web_state(*state).uploads->get(id, view);
  if (!shared) return no_upload();
  {
    auto upload = shared->lock();
    if (upload->removed) return no_upload();
    upload->last_active = web_state(*state).uploads->clock().monotonic();
    if (upload->state != UploadState::kReceiving) return json(202, protocol::UploadCommitReply{upload->state});
    // A part still being written has not come yet.
    if (upload->received != upload->plan.size || upload->writing) {
      return server::plain_text(
          409, fmt::format("{} of its {} bytes have come", upload->received, upload->plan.size));
    }
    upload->state = UploadState::kStoring;
  }
  auto run = [state, view, id = std::string(id), shared, &err, sources] {
    store_upload_job(*state, view, id, *shared, err, sources);
  };
  state->blocking->submit(server::BlockingPool::Job{.run = std::move(run), .drop = [] {}, .serial = false});
  return json(202, protocol::UploadCommitReply{UploadState::kStoring});
}

}  // namespace tolvo::web
