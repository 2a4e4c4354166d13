#include "server/chunks_api.h"

#include <algorithm>
#include <cstring>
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
#include "server/party.h"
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
                               std::shared_ptr<ReplyRoom::Grant> room, std::string party) {
  if (hashes->empty()) co_return octet_stream();
  // A list's sizes are read among the jobs that keep a core busy, a slice
  // a job: a burst of downloads queues there instead of growing the pool,
  // and a long list takes its turns among the others instead of a core for
  // as long as it lasts.
  struct Walk {
    std::shared_ptr<const store::ChunkStore> chunks;
    std::optional<ChunkSizeWalk> walk;
  };
  auto walking = std::make_shared<Walk>();
  std::optional<DownloadPlan> plan;
  for (unsigned turn = 0; !plan; ++turn) {
    auto job = [state, folder, hashes, walking]() -> Result<std::optional<DownloadPlan>> {
      if (!walking->walk) {
        auto chunks = state->repo->chunk_store(folder);
        if (!chunks) return fail(std::move(chunks.error()));
        walking->chunks = std::move(*chunks);
        walking->walk.emplace(hashes, [chunks = walking->chunks](const Hash& h) { return chunks->size(h); });
      }
      auto found = walking->walk->step();
      if (!found) return fail(std::move(found.error()));
      if (!*found) return std::optional<DownloadPlan>();
      return std::optional<DownloadPlan>(DownloadPlan{std::move(**found), walking->chunks});
    };
    auto stepped = co_await run_cpu_job(state, std::move(job), turn);
    if (!stepped) co_return internal_error(stepped.error());
    plan = std::move(*stepped);
  }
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
                                                  &reply_room(), std::move(party));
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

// The list, and the body room it holds until the caller has given it room
// of another kind: the list takes less memory than its JSON.
struct HeldHashes {
  std::shared_ptr<const std::vector<Hash>> hashes;
  std::shared_ptr<BodyRoom::Hold> room;
};

Task<std::expected<HeldHashes, Response>> read_hash_list(Request& request) {
  auto list = co_await read_json_record_held<protocol::HashList>(request);
  if (!list) co_return std::unexpected(std::move(list.error()));
  auto hashes = std::make_shared<const std::vector<Hash>>(std::move(list->record.hashes));
  list->room->shrink(hashes->size() * sizeof(Hash));
  co_return HeldHashes{std::move(hashes), std::move(list->room)};
}

}  // namespace

Task<Prepared> post_chunks_upload(std::shared_ptr<AppState> state, Request& request) {
  auto view = extract_view(request);
  if (!view) co_return std::unexpected(std::move(view.error()));
  auto body = co_await request.read_body_held();
  if (!body) co_return std::unexpected(body.error().refusal());
  // A pack's memory goes back to the engine's pool for the next one once
  // the pack is stored, and its room in the body room with it.
  auto shared = std::shared_ptr<const std::string>(
      new std::string(std::move(body->bytes)), [room = std::move(body->room)](std::string* s) mutable {
        large_bodies().give(std::move(*s));
        delete s;
        room.reset();
      });
  co_return Action([state, folder = view->folder, shared]() { return answer_upload(state, folder, shared); });
}

Task<Prepared> post_chunks_missing(std::shared_ptr<AppState> state, Request& request) {
  auto view = extract_view(request);
  if (!view) co_return std::unexpected(std::move(view.error()));
  auto hashes = co_await read_hash_list(request);
  if (!hashes) co_return std::unexpected(std::move(hashes.error()));
  co_return Action([state, folder = view->folder, h = std::move(hashes->hashes)]() {
    return answer_missing(state, folder, h);
  });
}

Task<Prepared> post_chunks_download(std::shared_ptr<AppState> state, Request& request) {
  auto view = extract_view(request);
  if (!view) co_return std::unexpected(std::move(view.error()));
  // A long list, and the sizes read for it, stay in memory until the
  // reader has taken the last record: they take their room among the large
  // replies once the list is read, never for a length only declared (the
  // body takes its own room as it arrives). The list keeps its body room
  // while it waits for that.
  auto hashes = co_await read_hash_list(request);
  if (!hashes) co_return std::unexpected(std::move(hashes.error()));
  // The list, its sizes, and its look-up's table while it walks.
  std::string party = party_of(request);
  std::shared_ptr<ReplyRoom::Grant> room = co_await reply_room().acquire(
      hashes->hashes->size() * (sizeof(Hash) + sizeof(uint64_t) + 2 * sizeof(uint32_t)), party);
  hashes->room.reset();
  co_return Action([state, folder = view->folder, h = std::move(hashes->hashes), room, party]() {
    return answer_download(state, folder, h, room, party);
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
  auto chunks = state.repo->chunk_store(folder);
  if (!chunks) return fail(std::move(chunks.error()));
  // Borrowed for the walk, which ends here.
  auto list = std::shared_ptr<const std::vector<Hash>>(&hashes, [](const std::vector<Hash>*) {});
  ChunkSizeWalk walk(list, [store = *chunks](const Hash& h) { return store->size(h); });
  for (;;) {
    auto found = walk.step();
    if (!found) return fail(std::move(found.error()));
    if (*found) return std::move(**found);
  }
}

ChunkSizeWalk::ChunkSizeWalk(std::shared_ptr<const std::vector<Hash>> hashes, LookUp look_up)
    : hashes_(std::move(hashes)), look_up_(std::move(look_up)) {
  size_t slots = 16;
  while (slots < 2 * hashes_->size()) slots *= 2;
  slots_.assign(slots, 0);
  out_.sizes.reserve(hashes_->size());
}

Result<std::optional<std::variant<AbsentChunk, ChunkSizes>>> ChunkSizeWalk::step() {
  using Found = std::variant<AbsentChunk, ChunkSizes>;
  using Stepped = std::optional<Found>;
  const std::vector<Hash>& hashes = *hashes_;
  const size_t mask = slots_.size() - 1;
  size_t look_ups = 0;
  const size_t end = std::min(hashes.size(), next_ + kSlicePositions);
  for (; next_ < end && look_ups < kSliceLookUps; ++next_) {
    const Hash& h = hashes[next_];
    // Digests are well spread: their leading bytes serve as the slot's hash.
    uint64_t key;
    std::memcpy(&key, h.bytes.data(), sizeof key);
    size_t slot = static_cast<size_t>(key) & mask;
    while (slots_[slot] != 0 && hashes[slots_[slot] - 1] != h) slot = (slot + 1) & mask;
    uint64_t size;
    if (slots_[slot] != 0) {
      size = out_.sizes[slots_[slot] - 1];
    } else {
      ++look_ups;
      auto found = look_up_(h);
      if (!found) return fail(std::move(found.error()));
      if (!*found) return Stepped(Found(AbsentChunk{h}));
      size = **found;
      // A file longer than a record can describe cannot be the chunk.
      if (size > ChunkPack::kMaxChunkLen)
        return fail(
            Error::msg(fmt::format("chunk {} is damaged on disk: its content does not match its hash", h.fmt())));
      slots_[slot] = static_cast<uint32_t>(next_ + 1);
    }
    out_.sizes.push_back(size);
    out_.pack_len += ChunkPack::kHeaderSize + size;
  }
  if (next_ < hashes.size()) return Stepped();
  slots_ = {};
  return Stepped(Found(std::move(out_)));
}

}  // namespace tolvo::server
