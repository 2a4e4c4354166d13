/*
 * Seeds the data directory's "cloud" folder through the store rather than the API. The constructor
 * opens the repo and its "cloud" chunk store, and every other method uses these. fresh numbers ids
 * from a per-seeder counter under the tag. commit sends ops as one commit at the fixed time.
 * file_body stores a manifest under its BLAKE3 hash and returns a body naming it.
 */
#include "seed_util.h"

#include <optional>
#include <utility>

#include "protocol/blake3.h"
#include "util/error.h"

namespace tolvo::bench {

using namespace tolvo::protocol;

namespace {

// One fixed time for every commit and modification, so that two seeds of one
// size are alike.
constexpr int64_t kTime = 1700000000;

}  // namespace

Seeder::Seeder(const std::string& data, uint8_t tag) : tag_(tag) {
  auto opened = store::Repo::open_or_create(data);
  if (!opened) fatal(opened.error().fmt());
  repo_ = std::move(*opened);
  auto chunks = repo_->chunk_store("cloud");
  if (!chunks) fatal(chunks.error().fmt());
  chunks_ = std::move(*chunks);
}

Id Seeder::fresh() {
  Id i;
  i.bytes[0] = tag_;
  ++counter_;
  // The counter goes little-endian into bytes 1 to 4. For example, the 258th id gets 02 01 00 00
  // after the tag.
  for (int k = 0; k < 4; ++k) i.bytes[1 + k] = static_cast<uint8_t>(counter_ >> (8 * k));
  return i;
}

void Seeder::commit(std::vector<Op> ops) {
  CommitRequest req{fresh(), Id{}, "bench", std::move(ops)};
  auto r = repo_->commit("cloud", std::move(req), kTime, std::nullopt);
  std::string json;
  if (r) r->result.to_json(json);
  // A commit that returns but whose result JSON lacks "committed" is fatal too, with that JSON as
  // the message.
  if (!r || json.find("committed") == std::string::npos) fatal("seed commit failed: " + (r ? json : r.error().fmt()));
}

void Seeder::store(const store::Chunk& chunk) {
  if (!chunks_->store({&chunk, 1})) fatal("store chunk");
}

RevisionBody Seeder::file_body(const Manifest& m) {
  const std::string json = m.to_json();
  const Hash h = blake3(json);
  const store::Chunk c{h, json};
  if (!chunks_->store({&c, 1})) fatal("store manifest");
  RevisionBody body{Content::file(h, m.size), {}};
  body.metadata.mode = 0100644;
  body.metadata.mtime.sec = kTime;
  return body;
}

RevisionBody Seeder::dir_body() {
  RevisionBody body{Content::dir(), {}};
  body.metadata.mode = 040755;
  body.metadata.mtime.sec = kTime;
  return body;
}

}  // namespace tolvo::bench
