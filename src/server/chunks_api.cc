#include "server/chunks_api.h"

#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "protocol/chunk_pack.h"
#include "protocol/sync_api.h"
#include "server/body_pool.h"
#include "server/body_stream.h"
#include "server/frame.h"
#include "server/reply_room.h"
#include "store/chunks.h"
#include "store/repo.h"

namespace tolvo::server {
namespace {

using protocol::ChunkPack;
using protocol::Hash;

// One piece of a download: the records of hashes[from, next).
struct DownloadPiece {
  std::string records;
  size_t next = 0;
};

// Reads chunks from `from` on until the piece holds kDownloadPiece bytes or
// the list ends, into buffer's memory: each chunk goes straight from its file
// to its place in the piece. A chunk that is gone, damaged, or no longer the
// size that was announced is an error: the Content-Length already sent cannot
// hold.
Result<DownloadPiece> read_piece(const store::ChunkStore& chunks, const std::vector<Hash>& hashes,
                                 const std::vector<uint64_t>& sizes, size_t from, std::string buffer) {
  size_t end = from;
  uint64_t length = 0;
  while (end < hashes.size() && (end == from || length < kDownloadPiece)) {
    length += ChunkPack::kHeaderSize + sizes[end];
    ++end;
  }
  DownloadPiece piece;
  piece.records = std::move(buffer);
  // Every byte is written below before the piece leaves; a failure drops it.
  // (The length is returned as captured: g++ 12's library passes the grown
  // capacity, not the asked size.)
  piece.records.resize_and_overwrite(length, [length](char*, size_t) { return static_cast<size_t>(length); });
  char* at = piece.records.data();
  for (size_t i = from; i < end; ++i) {
    const Hash& hash = hashes[i];
    const uint64_t size = sizes[i];
    std::memcpy(at, hash.bytes.data(), hash.bytes.size());
    at += hash.bytes.size();
    const uint32_t len = static_cast<uint32_t>(size);
    const unsigned char len_bytes[4] = {static_cast<unsigned char>(len >> 24), static_cast<unsigned char>(len >> 16),
                                        static_cast<unsigned char>(len >> 8), static_cast<unsigned char>(len)};
    std::memcpy(at, len_bytes, sizeof len_bytes);
    at += sizeof len_bytes;
    auto found = chunks.read_into(hash, std::span<char>(at, size));
    if (!found) return fail(std::move(found.error()));
    if (!*found) return fail(Error::msg(fmt::format("chunk {} is gone from the disk", hash.fmt())));
    if (**found != size)
      return fail(Error::msg(
          fmt::format("chunk {} is {} bytes now, {} when the reply began", hash.fmt(), **found, size)));
    at += size;
  }
  piece.next = end;
  return piece;
}

// Feeds a download's records to the connection piece by piece, the first
// one already read. With room for one piece beside the one being sent, the
// job reads the next piece while the connection sends, into the memory of a
// piece already sent, so that the disk and the connection both stay busy and
// a download holds at most two pieces.
std::shared_ptr<BodyStream> download_stream(const std::shared_ptr<AppState>& state,
                                            std::shared_ptr<const store::ChunkStore> chunks,
                                            std::shared_ptr<const std::vector<Hash>> hashes,
                                            std::shared_ptr<const std::vector<uint64_t>> sizes, DownloadPiece first,
                                            std::shared_ptr<ReplyRoom::Grant> room) {
  auto first_piece = std::make_shared<DownloadPiece>(std::move(first));
  // The lists and the room they hold go when the last piece is handed over.
  auto produce = [chunks, hashes, sizes, first_piece, room](BodySink& sink) -> Status {
    size_t from = first_piece->next;
    if (auto sent = sink.send(std::move(first_piece->records)); !sent) return sent;
    while (from < hashes->size()) {
      auto piece = read_piece(*chunks, *hashes, *sizes, from, sink.spare());
      if (!piece) return fail(std::move(piece.error()));
      from = piece->next;
      if (auto sent = sink.send(std::move(piece->records)); !sent) return sent;
    }
    return {};
  };
  return make_body_stream(state->blocking, std::move(produce), 1);
}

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

Task<Response> answer_download(std::shared_ptr<AppState> state, std::string folder,
                               std::shared_ptr<const std::vector<Hash>> hashes,
                               std::shared_ptr<ReplyRoom::Grant> room) {
  if (hashes->empty()) co_return octet_stream();
  auto job = [state, folder, hashes]() { return chunks_download_job(*state, folder, *hashes); };
  auto found = co_await run_job(state, std::move(job));
  if (!found) co_return internal_error(found.error());
  if (auto* absent = std::get_if<AbsentChunk>(&*found))
    co_return plain_text(404, fmt::format("no chunk {}", absent->hash.fmt()));
  auto sizes = std::make_shared<const std::vector<uint64_t>>(std::move(std::get<ChunkSizes>(*found).sizes));
  uint64_t pack_len = std::get<ChunkSizes>(*found).pack_len;
  // The first piece is read before the status goes out, so that a damaged
  // chunk near the start still gets its 500; later ones can only cut the
  // body short.
  auto first_job = [state, folder, hashes, sizes]() -> Result<std::pair<std::shared_ptr<const store::ChunkStore>, DownloadPiece>> {
    auto chunks = state->repo->chunk_store(folder);
    if (!chunks) return fail(std::move(chunks.error()));
    auto piece = read_piece(**chunks, *hashes, *sizes, 0, std::string());
    if (!piece) return fail(std::move(piece.error()));
    return std::pair(std::move(*chunks), std::move(*piece));
  };
  auto first = co_await run_job(state, std::move(first_job));
  if (!first) co_return internal_error(first.error());
  Response r = octet_stream();
  r.content_length = pack_len;
  r.stream = download_stream(state, std::move(first->first), hashes, sizes, std::move(first->second),
                             std::move(room));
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
