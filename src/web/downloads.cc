#include "web/downloads.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "protocol/request.h"
#include "server/body_stream.h"
#include "server/party.h"
#include "server/frame.h"
#include "server/readers.h"
#include "server/reply_room.h"
#include "web/file_bytes.h"
#include "web/content.h"
#include "web/content_headers.h"
#include "web/locate.h"
#include "web/uploads.h"
#include "web/web_state.h"
#include "web/zip_tree.h"
#include "web/zip_writer.h"

namespace tolvo::web {

using protocol::Id;
using server::AppState;
using server::kStreamBlock;
using server::kStreamBlocks;
using server::Prepared;
using server::Request;
using server::Response;
using server::Task;
using server::View;

namespace {

class ContentBlocks final : public server::BlockSource {
 public:
  ContentBlocks(std::shared_ptr<const store::ChunkStore> chunks, std::shared_ptr<const protocol::Manifest> manifest,
                uint64_t start, uint64_t end)
      : chunks_(std::move(chunks)), reader_(chunks_, std::move(manifest), start, end) {}
  Status next(std::string& block, size_t most) override {
    // A short range takes only its own size.
    block.reserve(static_cast<size_t>(std::min<uint64_t>(reader_.left(), most)));
    return reader_.read(block, most);
  }
  size_t held_bytes() const override { return sizeof(*this); }

 private:
  StoreChunks chunks_;
  FileReader reader_;
};

// The reply with its stream, whose first blocks are made first when they
// are not yet (primed): a failure before the first byte is a 500, as any
// handler failure.
Task<Response> with_stream(Response res, std::shared_ptr<server::ResumableStream> stream, bool primed) {
  if (!primed) {
    Status made = co_await stream->prime();
    if (!made) co_return server::internal_error(made.error());
  }
  res.stream = std::move(stream);
  co_return res;
}

// A streamed reply. Its first block is made before the reply is answered
// (not for HEAD, which sends no body), so that a failure before the first
// byte is answered as any handler failure, while no head has gone out.
Task<Response> stream_reply(std::shared_ptr<AppState> state, Response res,
                            std::unique_ptr<server::BlockSource> source, bool head, std::string party) {
  auto stream = std::make_shared<server::ResumableStream>(state->blocking, std::move(source), kStreamBlocks,
                                                          kStreamBlock, &server::reply_room(), std::move(party));
  co_return co_await with_stream(std::move(res), std::move(stream), head);
}

struct ContentFile {
  ResolvedFile file;
  std::shared_ptr<const protocol::Manifest> manifest;
};

// The revision, then its manifest, which must be there and of its size:
// before any header goes out, so that their failures are the reply's.
Result<Resolved<ContentFile>> resolve_content(AppState& state, const View& view, const Id& object,
                                              std::optional<Id> revision) {
  auto resolved = resolve_file(state, view, object, revision);
  if (!resolved) return fail(std::move(resolved.error()));
  if (auto* reply = std::get_if<Response>(&*resolved)) return std::move(*reply);
  ContentFile out{std::get<ResolvedFile>(std::move(*resolved)), nullptr};
  auto manifest = manifest_cache().get(StoreChunks(out.file.chunks), out.file.file.manifest);
  if (!manifest) return fail(std::move(manifest.error()));
  if (auto st = check_manifest_size(**manifest, out.file.file.manifest, out.file.file.size); !st) {
    return fail(std::move(st.error()));
  }
  out.manifest = std::move(*manifest);
  return out;
}

// The head of a content reply and the bytes it serves, [start, end); or
// the finished 416.
struct ContentHead {
  Response res;
  uint64_t start = 0;
  uint64_t end = 0;
};

Resolved<ContentHead> content_head(const FileRevision& file, bool attachment,
                                   const std::vector<server::Header>& headers) {
  const uint64_t size = file.size;
  RangeRequest range = if_range_holds(headers, etag_for(file.revision)) ? parse_range(headers, size)
                                                                        : RangeRequest::ignored();
  if (range.kind == RangeRequest::Kind::kUnsatisfiable) {
    return server::empty_reply(416).with_header("content-range", fmt::format("bytes */{}", size));
  }
  const bool partial = range.kind == RangeRequest::Kind::kSatisfiable;
  ContentHead out;
  out.start = partial ? range.start : 0;
  out.end = partial ? range.end : size;
  out.res.status = partial ? 206 : 200;
  out.res.headers = content_reply_headers(file.name, attachment, file.revision, out.start, out.end, size, partial);
  out.res.content_length = out.end - out.start;
  return out;
}

std::shared_ptr<server::ResumableStream> content_stream(std::shared_ptr<server::BlockingPool> pool,
                                                        std::shared_ptr<const store::ChunkStore> chunks,
                                                        std::shared_ptr<const protocol::Manifest> manifest,
                                                        uint64_t start, uint64_t end, std::string party) {
  auto source = std::make_unique<ContentBlocks>(std::move(chunks), std::move(manifest), start, end);
  return std::make_shared<server::ResumableStream>(std::move(pool), std::move(source), kStreamBlocks, kStreamBlock,
                                                   &server::reply_room(), std::move(party));
}

// The reply as the resolving job makes it: the stream's first blocks are
// made in the same job, since a small range is often all of them.
struct ContentReply {
  Response res;
  std::shared_ptr<server::ResumableStream> stream;
  bool primed = false;
};

Result<ContentReply> content_job(AppState& state, std::shared_ptr<server::BlockingPool> pool, const View& view,
                                 const Id& object, std::optional<Id> revision, bool attachment,
                                 const std::vector<server::Header>& headers, bool head, const std::string& party) {
  auto resolved = resolve_content(state, view, object, revision);
  if (!resolved) return fail(std::move(resolved.error()));
  if (auto* reply = std::get_if<Response>(&*resolved)) return ContentReply{std::move(*reply), nullptr, false};
  ContentFile content = std::get<ContentFile>(std::move(*resolved));
  Resolved<ContentHead> made = content_head(content.file.file, attachment, headers);
  if (auto* reply = std::get_if<Response>(&made)) return ContentReply{std::move(*reply), nullptr, false};
  ContentHead& at = std::get<ContentHead>(made);

  ContentReply out;
  out.res = std::move(at.res);
  out.stream = content_stream(std::move(pool), std::move(content.file.chunks), std::move(content.manifest), at.start,
                              at.end, party);
  // A HEAD sends no body: nothing is read for it.
  if (!head) {
    auto primed = out.stream->prime_here();
    if (!primed) return fail(std::move(primed.error()));
    out.primed = *primed;
  } else {
    out.primed = true;
  }
  return out;
}

// A body read whole where the reply was made: one block, whose room is
// held until it is written.
class MadeBody final : public server::BodyStream {
 public:
  MadeBody(std::string bytes, std::shared_ptr<server::ReplyRoom::Grant> room)
      : bytes_(std::move(bytes)), room_(std::move(room)) {}

  Task<Result<std::optional<std::string>>> next() override {
    if (given_) {
      room_.reset();
      co_return std::optional<std::string>();
    }
    given_ = true;
    co_return std::optional<std::string>(std::move(bytes_));
  }

 private:
  std::string bytes_;
  std::shared_ptr<server::ReplyRoom::Grant> room_;
  bool given_ = false;
};

// The reply made on the I/O thread, with no hop to the pool, when nothing
// in it waits: the revision looked up on the thread's own reader (a few
// indexed point reads, as a token lookup), the chunk store and the
// manifest already in memory, and a body of at most one block read from
// the page cache (a chunk read whole is hashed: at most a block's worth; a
// chunk read in part is checked whole unless known intact, when it is at
// most kLoopCheckBytes) when that is a few chunk reads of a manifest of
// bounded size (read_few_chunks). A body of at most one block that cannot
// be read so (a larger chunk to check, bytes not in the page cache, more
// chunks) is read whole by one cpu job of the pool, before the head: a
// stream would take a second job only to find its end. A larger body goes
// to its stream's jobs from here. None when the store or the manifest is
// not in memory yet: the pool makes the reply.
Task<std::optional<Response>> content_on_loop(std::shared_ptr<AppState> state, const View& view, const Id& object,
                                              std::optional<Id> revision, bool attachment,
                                              const std::vector<server::Header>& headers, bool head,
                                              const std::string& party) {
  auto read = [view, object, revision](store::Store& store) {
    return file_revision_job(store, view, object, revision);
  };
  Result<Resolved<FileRevision>> found = co_await server::run_read(state, std::move(read), true);
  if (!found) co_return server::internal_error(found.error());
  if (auto* reply = std::get_if<Response>(&*found)) co_return std::move(*reply);
  const FileRevision& file = std::get<FileRevision>(*found);
  std::shared_ptr<const store::ChunkStore> chunks = state->repo->cached_chunk_store(view.folder);
  if (!chunks) co_return std::nullopt;
  StoreChunks cached(chunks, true);
  std::shared_ptr<const protocol::Manifest> manifest = manifest_cache().find(cached, file.manifest);
  if (!manifest) co_return std::nullopt;
  if (auto st = check_manifest_size(*manifest, file.manifest, file.size); !st) {
    co_return server::internal_error(st.error());
  }
  Resolved<ContentHead> made = content_head(file, attachment, headers);
  if (auto* reply = std::get_if<Response>(&made)) co_return std::move(*reply);
  ContentHead& at = std::get<ContentHead>(made);
  Response res = std::move(at.res);
  const uint64_t length = at.end - at.start;
  if (!head && length <= kStreamBlock) {
    // Room a block of a stream would take; without it, the stream below
    // waits for its turn.
    if (auto room = server::reply_room().try_acquire_block(length, party)) {
      // Only a few chunks, or the stream's jobs read them.
      auto body = read_few_chunks(cached, manifest, at.start, at.end);
      if (body && *body) {
        res.stream = std::make_shared<MadeBody>(std::move(**body), std::move(room));
        co_return res;
      }
      if (!body && !cached.missed()) co_return server::internal_error(body.error());
      auto job = [chunks, manifest, start = at.start, end = at.end] {
        return read_range(StoreChunks(chunks), manifest, start, end);
      };
      auto read = co_await server::run_cpu_job(state, std::move(job));
      if (!read) co_return server::internal_error(read.error());
      res.stream = std::make_shared<MadeBody>(std::move(*read), std::move(room));
      co_return res;
    }
  }
  auto stream = content_stream(state->blocking, std::move(chunks), std::move(manifest), at.start, at.end, party);
  // A HEAD sends no body: nothing is read for it.
  co_return co_await with_stream(std::move(res), std::move(stream), head);
}

// Takes its inputs by value: the action that calls it is gone before it runs.
Task<Response> content_answer(std::shared_ptr<AppState> state, View view, Id object,
                              std::optional<Id> revision, bool attachment,
                              std::vector<server::Header> headers, bool head, std::string party) {
  std::optional<Response> made =
      co_await content_on_loop(state, view, object, revision, attachment, headers, head, party);
  if (made) co_return std::move(*made);
  auto job = [state, view, object, revision, attachment, headers, head, party] {
    return content_job(*state, state->blocking, view, object, revision, attachment, headers, head, party);
  };
  // It makes the stream's first blocks: among the jobs that keep a core busy.
  auto done = co_await server::run_cpu_job(state, std::move(job));
  if (!done) co_return server::internal_error(done.error());
  if (!done->stream) co_return std::move(done->res);
  co_return co_await with_stream(std::move(done->res), std::move(done->stream), done->primed);
}

Task<Response> zip_answer(std::shared_ptr<AppState> state, View view, Id object, bool head, std::string party) {
  auto read = [view, object](store::Store& store) { return zip_check_job(store, view, object); };
  auto checked = co_await server::run_read_job(state, std::move(read));
  if (!checked) co_return server::internal_error(checked.error());
  if (auto* reply = std::get_if<Response>(&*checked)) co_return std::move(*reply);
  std::string top = std::get<std::string>(std::move(*checked));

  Response res;
  res.status = 200;
  res.headers = zip_reply_headers(lossy_utf8(top) + ".zip");
  // Each folder's listing is a read of its own on a pool reader, never
  // held while the files below it are written.
  ZipLister list = [state, folder = view.folder](const Id& id) {
    auto read = [&](store::Store& store) { return zip_listing(store, folder, id); };
    return server::read_job(*state, read);
  };
  // A large central directory goes to the data directory's web folder.
  std::string spill;
  if (const auto& uploads = web_state(*state).uploads) {
    spill = std::filesystem::path(uploads->dir()).parent_path().string();
  }
  auto source = std::make_unique<ZipBlocks>(*state->repo, std::move(list), view.folder, object, std::move(top),
                                            std::move(spill), kStreamBlock);
  co_return co_await stream_reply(state, std::move(res), std::move(source), head, std::move(party));
}

}  // namespace

Task<Prepared> get_content(std::shared_ptr<AppState> state, Request& request) {
  auto view = server::extract_view(request);
  if (!view) co_return std::unexpected(std::move(view.error()));
  auto query = server::read_query_record<protocol::ContentQuery>(request);
  if (!query) co_return std::unexpected(std::move(query.error()));
  const std::string* text = request.param("object");
  std::optional<Id> object = text ? resolve_object(*view, *text) : std::nullopt;
  if (!object) co_return std::unexpected(server::plain_text(404, kNoSuchFile));
  auto revision = read_revision_param(query->revision);
  if (auto* reply = std::get_if<Response>(&revision)) co_return std::unexpected(std::move(*reply));
  const bool attachment = query->download && *query->download == "1";
  const bool head = request.method == server::Method::kHead;
  co_return server::Action([state, view = std::move(*view), object = *object,
                            revision = std::get<std::optional<Id>>(revision), attachment,
                            headers = request.headers, head, party = server::party_of(request)]() {
    return content_answer(state, view, object, revision, attachment, headers, head, party);
  });
}

Task<Prepared> get_zip(std::shared_ptr<AppState> state, Request& request) {
  auto view = server::extract_view(request);
  if (!view) co_return std::unexpected(std::move(view.error()));
  const std::string* text = request.param("object");
  std::optional<Id> object = text ? resolve_object(*view, *text) : std::nullopt;
  if (!object) co_return std::unexpected(server::plain_text(404, kNoSuchZipFolder));
  const bool head = request.method == server::Method::kHead;
  co_return server::Action([state, view = std::move(*view), object = *object, head,
                            party = server::party_of(request)]() {
    return zip_answer(state, view, object, head, party);
  });
}

}  // namespace tolvo::web
