#include "web/uploads_api.h"

#include <iostream>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "server/blocking_pool.h"
#include "server/body_room.h"
#include "server/party.h"
#include "server/frame.h"
#include "server/pipeline.h"
#include "server/readers.h"
#include "store/repo.h"
#include "web/edits.h"
#include "web/job_reply.h"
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

// Bytes held by the buffers of parts on their way, for part_buffer_bytes.
std::atomic<uint64_t> part_buffers{0};

}  // namespace

Result<Response> start_upload_job(server::AppState& state, const server::View& view,
                                  const protocol::UploadStart& body) {
  // Only reads: the start reserves nothing, and the store job checks the
  // target again before it commits. So they run on a pool reader, beside
  // the writer, and find the one name through the entries' key: a start
  // into a large folder holds up no commit.
  auto check = [&view, &body](store::Store& store) -> Result<std::optional<Response>> {
    auto refusal = folder_in_view(store, view, body.parent);
    if (!refusal) return fail(std::move(refusal.error()));
    if (*refusal) return std::move(*refusal);
    auto entry = store.dir_entry(view.folder, body.parent, body.name);
    if (!entry) return fail(std::move(entry.error()));
    if (!*entry) {
      if (body.replace) return std::optional(server::plain_text(409, "what it would replace is not there now: reload"));
      return std::optional<Response>();
    }
    if (!body.replace) return std::optional(server::plain_text(409, "that name is taken"));
    if ((*entry)->kind != protocol::ObjectKind::kFile) {
      return std::optional(server::plain_text(409, "only a file is replaced by an upload"));
    }
    if ((*entry)->head != *body.replace) {
      return std::optional(
          server::plain_text(409, "the file has changed since you looked: reload, and choose again"));
    }
    return std::optional<Response>();
  };
  auto refused = server::read_job(state, check);
  if (!refused) return fail(std::move(refused.error()));
  if (*refused) return std::move(**refused);
  auto id = web_state(state).uploads->start(view, body);
  if (!id) return fail(std::move(id.error()));
  return json(201, protocol::UploadCreated{std::move(*id)});
}

uint64_t part_buffer_bytes() { return part_buffers.load(); }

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
  web_state(*state).uploads->store_turns().submit(*state->blocking, std::move(run));
  return json(202, protocol::UploadCommitReply{UploadState::kStoring});
}

namespace {

using server::Action;
using server::Prepared;
using server::Request;
using server::Task;

// How much of a part is gathered from the connection before it is written,
// at most; and at first, before the body has shown it keeps coming.
constexpr size_t kPartBuffer = size_t{4} << 20;
constexpr size_t kFirstPartBuffer = size_t{256} << 10;

// The view and the {upload} of a per-upload route.
struct UploadRequest {
  server::View view;
  std::string id;
};

std::expected<UploadRequest, Response> upload_request(const Request& request) {
  auto view = server::extract_view(request);
  if (!view) return std::unexpected(std::move(view.error()));
  const std::string* id = request.param("upload");
  if (id == nullptr) return std::unexpected(server::internal_error(Error::msg("the route has no {upload}")));
  return UploadRequest{std::move(*view), *id};
}

Task<Response> answer_start(std::shared_ptr<server::AppState> state, server::View view,
                            protocol::UploadStart body) {
  auto job = [state, view = std::move(view), body = std::move(body)]() {
    return start_upload_job(*state, view, body);
  };
  co_return co_await server::job_reply(state, std::move(job));
}

// The part's bytes between the connection and the part file: two buffers,
// one filled from the body while the other is written on the blocking
// pool. Shared with the jobs, which may outlive a request whose client went
// away. Made only once the part holds its upload, so that parts refused
// for arriving beside another cost no buffer.
//
// The buffers grow with what has arrived, never with what the part only
// declared, and take their room in the body room first. A part never waits
// there: refused, it goes on with the buffers it has (the first ones take
// no room), so it keeps reading its client, stall timeout and all.
struct PartStream {
  PartStream() = default;
  PartStream(const PartStream&) = delete;
  PartStream& operator=(const PartStream&) = delete;
  ~PartStream() { part_buffers -= held; }

  // Before buffer i is filled: gives it room for the rest of a body of
  // declared length (one byte more, so that the read that finds the end
  // lands in it too), at most the largest step from kFirstPartBuffer,
  // doubling up to kPartBuffer, that is not above what has arrived. A
  // buffer never shrinks; it stays as it is when the body room refuses.
  void make_room(int i, std::optional<uint64_t> declared) {
    uint64_t want = kFirstPartBuffer;
    while (want < kPartBuffer && 2 * want <= total) want *= 2;
    const uint64_t has = buffer[i].size();
    if (declared) {
      const uint64_t rest = *declared - std::min(*declared, total);
      // A buffer that takes the rest already finds the end with a read of
      // its own: making it anew for that one byte would gain nothing.
      if (has > 0 && has >= rest) return;
      want = std::min(want, rest + 1);
    }
    if (want <= has) return;
    // An empty buffer is made even so: it is a first one, no larger than the
    // first step, which takes no room beside the other.
    if (!server::body_room().try_grow(*room, buffer[1 - i].size() + want) && has > 0) return;
    // The buffer is empty between fills: nothing in it to keep.
    std::string().swap(buffer[i]);
    buffer[i].resize(static_cast<size_t>(want));
    held += want - has;
    part_buffers += want - has;
  }

  std::optional<PartWrite> part;
  // Declared before the buffers, so that it is given back after they are
  // freed.
  std::shared_ptr<server::BodyRoom::Hold> room;
  std::string buffer[2];
  size_t filled[2] = {0, 0};
  uint64_t total = 0;  // bytes read from the body
  uint64_t held = 0;   // bytes of the buffers, as counted in part_buffers
};

// The next bytes of the body, or a rejection when none come within stall:
// the read is then cancelled, which leaves the body unreadable and ends the
// connection after the reply.
Task<std::expected<size_t, server::BodyRejection>> read_within(Request& request, std::span<char> into,
                                                                std::chrono::steady_clock::duration stall) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, stall);
  auto raced = co_await (request.read_body_some(into) ||
                         timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
  if (raced.index() == 0) co_return std::get<0>(std::move(raced));
  co_return std::unexpected(
      server::BodyRejection{server::BodyRejection::Kind::kUnreadable, "the part's bytes stopped coming"});
}

// Fills buffer i from the body until it is full or the body ends: false at
// the end of the body, or the reply of a body that cannot be read.
Task<std::expected<bool, Response>> fill(Request& request, std::shared_ptr<PartStream> stream, int i,
                                         std::chrono::steady_clock::duration stall) {
  std::string& buffer = stream->buffer[i];
  size_t& filled = stream->filled[i];
  while (filled < buffer.size()) {
    auto n = co_await read_within(request, std::span<char>(buffer.data() + filled, buffer.size() - filled), stall);
    if (!n) co_return std::unexpected(server::rejection_reply(server::body_rejection(n.error())));
    if (*n == 0) {
      // A body shorter than it said it was broke off.
      if (auto declared = request.declared_body_length(); declared && stream->total != *declared) {
        co_return std::unexpected(
            server::rejection_reply(protocol::RequestRejection::body_unreadable("partial message")));
      }
      co_return false;
    }
    filled += *n;
    stream->total += *n;
  }
  co_return true;
}

// Appends buffer i to the part: none, or the reply of a refusal (the part
// is then dropped, which cuts the file back).
Task<Result<std::optional<Response>>> write(std::shared_ptr<server::AppState> state, std::shared_ptr<PartStream> stream,
                                            int i) {
  auto job = [stream, i]() -> Result<std::optional<Response>> {
    auto appended = stream->part->append(std::string_view(stream->buffer[i].data(), stream->filled[i]));
    stream->filled[i] = 0;
    if (appended) return std::optional<Response>();
    stream->part.reset();
    auto reply = part_failure_reply(std::move(appended.error()));
    if (!reply) return fail(std::move(reply.error()));
    return std::optional<Response>(std::move(*reply));
  };
  co_return co_await server::run_job(state, std::move(job));
}

Task<Response> answer_part(std::shared_ptr<server::AppState> state, UploadRequest asked, uint64_t offset,
                           Request* request) {
  using namespace boost::asio::experimental::awaitable_operators;
  UploadRegistry& uploads = *web_state(*state).uploads;
  auto upload = uploads.get(asked.id, asked.view);
  if (!upload) co_return no_upload();
  const std::optional<uint64_t> declared = request->declared_body_length();
  // A body declared over the limit is refused as if it had been read whole,
  // before the upload is looked at; the body source refuses it without
  // reading a byte.
  if (declared && *declared > request->body_limit) {
    char probe;
    auto refused = co_await request->read_body_some(std::span<char>(&probe, 1));
    if (!refused) co_return server::rejection_reply(server::body_rejection(refused.error()));
  }
  // The part claims the upload before any of its bytes are read or given
  // room: a part that arrives while another is arriving is refused at once.
  auto stream = std::make_shared<PartStream>();
  stream->room = server::body_room().start_never_waiting(server::party_of(*request));
  auto begin = [stream, upload, offset, declared, clock = &uploads.clock()]() -> Result<std::optional<Response>> {
    auto part = begin_part(upload, offset, declared, *clock);
    if (!part) {
      auto reply = part_failure_reply(std::move(part.error()));
      if (!reply) return fail(std::move(reply.error()));
      return std::optional<Response>(std::move(*reply));
    }
    stream->part.emplace(std::move(*part));
    return std::optional<Response>();
  };
  auto begun = co_await server::run_job(state, std::move(begin));
  if (!begun) co_return server::internal_error(begun.error());
  if (*begun) co_return std::move(**begun);

  // Whatever ends this early drops the part, which cuts the file back, on
  // the pool.
  auto drop = [stream]() -> Status {
    stream->part.reset();
    return {};
  };
  const auto stall = uploads.limits().part_stall;
  stream->make_room(0, declared);
  auto more = co_await fill(*request, stream, 0, stall);
  if (!more) {
    (void)co_await server::run_job(state, drop);
    co_return std::move(more.error());
  }
  int current = 0;
  for (;;) {
    // Whether buffer current holds the body's last bytes.
    const bool last = !*more;
    Result<std::optional<Response>> written;
    if (!last) {
      stream->make_room(1 - current, declared);
      auto both = write(state, stream, current) && fill(*request, stream, 1 - current, stall);
      auto [w, m] = co_await std::move(both);
      written = std::move(w);
      more = std::move(m);
    } else {
      written = co_await write(state, stream, current);
    }
    if (!written) {
      (void)co_await server::run_job(state, drop);
      co_return server::internal_error(written.error());
    }
    if (*written) co_return std::move(**written);
    if (!more) {
      (void)co_await server::run_job(state, drop);
      co_return std::move(more.error());
    }
    if (last || (!*more && stream->filled[1 - current] == 0)) break;
    current = 1 - current;
  }
  auto finish = [stream]() -> Result<Response> {
    auto received = stream->part->finish();
    stream->part.reset();
    if (!received) return part_refusal_reply(received.error());
    return json(200, protocol::PartReceived{*received});
  };
  co_return co_await server::job_reply(state, std::move(finish));
}

Task<Response> answer_cancel(std::shared_ptr<server::AppState> state, UploadRequest asked) {
  // Deleting a large part file may take a while: not on a connection's
  // thread.
  auto job = [state, asked = std::move(asked)]() -> Result<Response> {
    return cancel_upload(*state, asked.view, asked.id);
  };
  co_return co_await server::job_reply(state, std::move(job));
}

}  // namespace

Task<Prepared> post_upload(std::shared_ptr<server::AppState> state, Request& request) {
  auto view = server::extract_view(request);
  if (!view) co_return std::unexpected(std::move(view.error()));
  auto body = co_await server::read_json_record<protocol::UploadStart>(request);
  if (!body) co_return std::unexpected(std::move(body.error()));
  co_return Action([state, view = std::move(*view), body = std::move(*body)]() {
    return answer_start(state, view, body);
  });
}

Task<Prepared> put_upload_part(std::shared_ptr<server::AppState> state, Request& request) {
  auto asked = upload_request(request);
  if (!asked) co_return std::unexpected(std::move(asked.error()));
  auto query = server::read_query_record<protocol::PartQuery>(request);
  if (!query) co_return std::unexpected(std::move(query.error()));
  // The body is read by the action, after the level check, as it arrives;
  // the request outlives the task that answers it.
  co_return Action([state, asked = std::move(*asked), offset = query->offset, request = &request]() {
    return answer_part(state, asked, offset, request);
  });
}

Task<Prepared> get_upload(std::shared_ptr<server::AppState> state, Request& request) {
  auto asked = upload_request(request);
  if (!asked) co_return std::unexpected(std::move(asked.error()));
  co_return Action([state, asked = std::move(*asked)]() {
    return server::reply_now(upload_status(*state, asked.view, asked.id));
  });
}

Task<Prepared> delete_upload(std::shared_ptr<server::AppState> state, Request& request) {
  auto asked = upload_request(request);
  if (!asked) co_return std::unexpected(std::move(asked.error()));
  co_return Action([state, asked = std::move(*asked)]() { return answer_cancel(state, asked); });
}

Task<Prepared> post_upload_commit(std::shared_ptr<server::AppState> state, Request& request) {
  auto asked = upload_request(request);
  if (!asked) co_return std::unexpected(std::move(asked.error()));
  co_return Action([state, asked = std::move(*asked)]() {
    return server::reply_now(commit_upload(state, asked.view, asked.id, std::cerr));
  });
}

}  // namespace tolvo::web
