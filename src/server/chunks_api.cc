#include "server/chunks_api.h"

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>
#include <utility>

#include <fmt/format.h>

#include "protocol/chunk_pack.h"
#include "protocol/sync_api.h"
#include "server/body_pool.h"
#include "server/body_stream.h"
#include "server/frame.h"
#include "server/pack_blocks.h"
#include "server/reply_room.h"
#include "store/chunks.h"
#include "store/repo.h"

namespace tolvo::server {
namespace {

using protocol::ChunkPack;
using protocol::Hash;

Response octet_stream() {
  Response r;
  r.status = 200;
  r.headers.push_back({"content-type", "application/octet-stream"});
  return r;
}

Task<Response> answer_upload(std::shared_ptr<AppState> state, std::string folder,
                             std::shared_ptr<const std::string> body) {
  auto job = [state, folder, body]() { return chunks_upload_job(*state, folder, *body); };
  auto stored = co_await run_job(state, std::move(job));
  if (!stored) co_return internal_error(stored.error());
  co_return empty_reply(*stored ? 204 : 400);
}

Task<Response> answer_missing(std::shared_ptr<AppState> state, std::string folder,
                              std::shared_ptr<const std::vector<Hash>> hashes) {
  auto job = [state, folder, hashes]() { return chunks_missing_job(*state, folder, *hashes); };
  auto missing = co_await run_job(state, std::move(job));
  if (!missing) co_return internal_error(missing.error());
  protocol::HashList list{std::move(*missing)};
  std::string body;
  list.to_json(body);
  co_return json_reply(200, std::move(body));
}

// What the download learns before it answers, and the store it reads.
struct DownloadPlan {
  std::variant<AbsentChunk, ChunkSizes> found;
  std::shared_ptr<const store::ChunkStore> chunks;
};

Task<Response> answer_download(std::shared_ptr<AppState> state, std::string folder,
                               std::shared_ptr<const std::vector<Hash>> hashes,
                               std::shared_ptr<ReplyRoom::Grant> room) {
  if (hashes->empty()) co_return octet_stream();
  // A list's sizes are read among the jobs that keep a core busy: a burst
  // of downloads queues there instead of growing the pool.
  auto job = [state, folder, hashes]() -> Result<DownloadPlan> {
    auto found = chunks_download_job(*state, folder, *hashes);
    if (!found) return fail(std::move(found.error()));
    auto chunks = state->repo->chunk_store(folder);
    if (!chunks) return fail(std::move(chunks.error()));
    return DownloadPlan{std::move(*found), std::move(*chunks)};
  };
  auto plan = co_await run_cpu_job(state, std::move(job));
  if (!plan) co_return internal_error(plan.error());
  if (auto* absent = std::get_if<AbsentChunk>(&plan->found))
    co_return plain_text(404, fmt::format("no chunk {}", absent->hash.fmt()));
  ChunkSizes& sizes = std::get<ChunkSizes>(plan->found);
  const uint64_t pack_len = sizes.pack_len;
  // The lists and the room they hold go with the source, once the last
  // record is made or the reader went away.
  auto source = std::make_unique<PackBlocks>(
      std::move(plan->chunks), std::move(hashes),
      std::make_shared<const std::vector<uint64_t>>(std::move(sizes.sizes)), kStreamBlock, std::move(room));
  auto stream = std::make_shared<ResumableStream>(state->blocking, std::move(source), kStreamBlocks, kStreamBlock,
                                                  &reply_room());
  // The first block is made before the status goes out, so that a damaged
  // chunk near the start still gets its 500; later ones can only cut the
  // body short.
  Status made = co_await stream->prime();
  if (!made) co_return internal_error(made.error());
  Response r = octet_stream();
  r.content_length = pack_len;
  r.stream = std::move(stream);
  co_return r;
}

Task<std::expected<std::shared_ptr<const std::vector<Hash>>, Response>> read_hash_list(Request& request) {
  auto list = co_await read_json_record<protocol::HashList>(request);
  if (!list) co_return std::unexpected(std::move(list.error()));
  co_return std::make_shared<const std::vector<Hash>>(std::move(list->hashes));
}

}  // namespace

Task<Prepared> post_chunks_upload(std::shared_ptr<AppState> state, Request& request) {
  auto view = extract_view(request);
  if (!view) co_return std::unexpected(std::move(view.error()));
  auto body = co_await request.read_body();
  if (!body) co_return std::unexpected(rejection_reply(body_rejection(body.error())));
  // A pack's memory goes back to the engine's pool for the next one once
  // the pack is stored.
  auto shared = std::shared_ptr<const std::string>(new std::string(std::move(*body)), [](std::string* s) {
    large_bodies().give(std::move(*s));
    delete s;
  });
  co_return Action([state, folder = view->folder, shared]() { return answer_upload(state, folder, shared); });
}

Task<Prepared> post_chunks_missing(std::shared_ptr<AppState> state, Request& request) {
  auto view = extract_view(request);
  if (!view) co_return std::unexpected(std::move(view.error()));
  auto hashes = co_await read_hash_list(request);
  if (!hashes) co_return std::unexpected(std::move(hashes.error()));
  co_return Action([state, folder = view->folder, h = std::move(*hashes)]() {
    return answer_missing(state, folder, h);
  });
}

Task<Prepared> post_chunks_download(std::shared_ptr<AppState> state, Request& request) {
  auto view = extract_view(request);
  if (!view) co_return std::unexpected(std::move(view.error()));
  // A long list, and the sizes read for it, stay in memory until the
  // reader has taken the last record: they take their room among the large
  // replies before the body is read, by its declared length (the list takes
  // less memory than its JSON), or once a chunked one is parsed.
  std::shared_ptr<ReplyRoom::Grant> room;
  if (auto declared = request.declared_body_length(); declared && *declared <= request.body_limit)
    room = co_await reply_room().acquire(*declared);
  auto hashes = co_await read_hash_list(request);
  if (!hashes) co_return std::unexpected(std::move(hashes.error()));
  if (!request.declared_body_length())
    room = co_await reply_room().acquire((*hashes)->size() * (sizeof(Hash) + sizeof(uint64_t)));
  co_return Action([state, folder = view->folder, h = std::move(*hashes), room]() {
    return answer_download(state, folder, h, room);
  });
}

Result<bool> chunks_upload_job(AppState& state, std::string_view folder, std::string_view body) {
  auto entries = ChunkPack::parse(body);
  if (!entries) return false;
  auto chunks = state.repo->chunk_store(folder);
  if (!chunks) return fail(std::move(chunks.error()));
  // Parsing checked every hash: the store takes the chunks as they are.
  if (auto st = (*chunks)->store(std::span<const protocol::VerifiedChunk>(*entries)); !st)
    return fail(std::move(st.error()));
  return true;
}

Result<std::vector<Hash>> chunks_missing_job(AppState& state, std::string_view folder,
                                             const std::vector<Hash>& hashes) {
  return state.repo->missing_chunks(folder, hashes);
}

Result<std::variant<AbsentChunk, ChunkSizes>> chunks_download_job(AppState& state, std::string_view folder,
                                                                  const std::vector<Hash>& hashes) {
  using Found = std::variant<AbsentChunk, ChunkSizes>;
  auto chunks = state.repo->chunk_store(folder);
  if (!chunks) return fail(std::move(chunks.error()));
  ChunkSizes out;
  out.sizes.reserve(hashes.size());
  for (const Hash& h : hashes) {
    auto size = (*chunks)->size(h);
    if (!size) return fail(std::move(size.error()));
    if (!*size) return Found(AbsentChunk{h});
    // A file longer than a record can describe cannot be the chunk.
    if (**size > ChunkPack::kMaxChunkLen)
      return fail(Error::msg(fmt::format("chunk {} is damaged on disk: its content does not match its hash", h.fmt())));
    out.sizes.push_back(**size);
    out.pack_len += ChunkPack::kHeaderSize + **size;
  }
  return Found(std::move(out));
}

}  // namespace tolvo::server
