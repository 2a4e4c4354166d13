#include "server/spooled_body.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <span>
#include <utility>

#include "server/body_pool.h"
#include "server/body_room.h"
#include "server/frame.h"
#include "server/party.h"
#include "server/spool.h"

namespace tolvo::server {
namespace {

// A spooled body is read into a buffer that starts at kReadFirst and
// doubles while the reads fill it, up to kReadMost; a read that does not
// fill it (the socket ran dry) brings it back to kReadFirst. A client that
// stops then has a small buffer waiting on it, and a fast one still gets
// large reads.
constexpr size_t kReadFirst = 32 * 1024;
constexpr size_t kReadMost = 512 * 1024;
// A body this large is read back from its file on the pool: tens of
// megabytes read on the I/O thread would hold up its other connections.
constexpr size_t kLoadedOnPool = size_t{4} << 20;

using Rejected = std::unexpected<BodyRejection>;

Rejected failed(const Error& error) {
  std::string chain = error.fmt();
  report_error(chain);
  return Rejected(BodyRejection{BodyRejection::Kind::kFailed, std::move(chain)});
}

// The spooled bytes, read back into memory of the body pool.
Task<Result<std::string>> load(Request& req, std::shared_ptr<SpoolFile> file) {
  const auto size = static_cast<size_t>(file->size());
  auto bytes = std::make_shared<std::string>(large_bodies().take(size, 2 * size));
  auto read = [file, bytes]() -> Result<bool> {
    if (auto s = file->read_at(0, *bytes); !s) return fail(std::move(s.error()));
    return true;
  };
  // Read here when the pool shut down before it ran (or it failed, which
  // fails again).
  bool read_on_pool = false;
  if (size >= kLoadedOnPool && req.decode_pool != nullptr) {
    auto done = co_await run_on_pool(*req.decode_pool, read);
    read_on_pool = done.has_value();
  }
  if (!read_on_pool)
    if (auto s = read(); !s) co_return fail(std::move(s.error()).context("read back a spooled request body"));
  co_return std::move(*bytes);
}

// The bytes spooled so far and the last read that the file refused, to be
// read on in memory. They take their room before they come into memory,
// waiting for it holding only their file: a body that outgrows the spool
// midway holds no more memory outside the room than one that never was in
// it.
Task<std::expected<SpooledBody, BodyRejection>> fall_back(Request& req, std::shared_ptr<SpoolFile> file,
                                                         std::span<const char> unwritten) {
  std::shared_ptr<BodyRoom::Hold> hold = body_room().start(party_of(req));
  co_await body_room().grow(hold, file->size() + unwritten.size());
  auto loaded = co_await load(req, std::move(file));
  if (!loaded) co_return failed(loaded.error());
  SpooledBody spooled;
  spooled.partial = std::move(*loaded);
  spooled.partial.append(unwritten.data(), unwritten.size());
  spooled.partial_room = std::move(hold);
  co_return spooled;
}

// Makes file's reservation cover more bytes past what it holds: a chunked
// body's grows as it arrives, doubling up to the route's limit, or by what
// came when the double does not fit. False when neither fits.
bool reserve_for(Request& req, SpoolFile& file, size_t more) {
  const uint64_t need = file.size() + more;
  if (need <= file.reserved()) return true;
  const uint64_t doubled = std::max(need, std::min<uint64_t>(req.body_limit, 2 * file.reserved()));
  return file.reserve(doubled).has_value() || (doubled > need && file.reserve(need).has_value());
}

// The body whole in its file: its room, then its bytes in memory.
Task<std::expected<SpooledBody, BodyRejection>> take_whole(Request& req, std::shared_ptr<SpoolFile> file) {
  std::shared_ptr<BodyRoom::Hold> hold = body_room().start(party_of(req));
  co_await body_room().grow(hold, file->size());
  auto loaded = co_await load(req, std::move(file));
  if (!loaded) co_return failed(loaded.error());
  hold->done_reading();
  co_return SpooledBody{HeldBody{std::move(*loaded), std::move(hold)}, {}, nullptr};
}

}  // namespace

Task<std::expected<SpooledBody, BodyRejection>> read_spooled(Request& req, Spool& spool, std::string first) {
  const std::optional<uint64_t> declared = req.declared_body_length();
  // A chunked body reserves what has come, and more as it comes.
  auto taken = spool.take(party_of(req), declared ? *declared : first.size());
  if (!taken) {
    // A spool without room is the expected refusal; anything else is worth
    // a line. Either way the body is read on in memory.
    if (!taken.error().is_disk_full()) report_error(taken.error().fmt());
    co_return SpooledBody{std::nullopt, std::move(first), nullptr};
  }
  std::shared_ptr<SpoolFile> file = std::move(*taken);
  if (!file->append(first)) co_return co_await fall_back(req, std::move(file), first);
  first = std::string();
  size_t step = kReadFirst;
  auto buffer = std::make_unique_for_overwrite<char[]>(step);
  while (!declared || file->size() < *declared) {
    auto n = co_await req.read_body_some(std::span<char>(buffer.get(), step));
    if (!n) co_return Rejected(std::move(n.error()));
    if (*n == 0) break;
    const std::span<const char> got(buffer.get(), *n);
    if (!reserve_for(req, *file, got.size()) || !file->append(got))
      co_return co_await fall_back(req, std::move(file), got);
    const size_t next = *n == step ? std::min(2 * step, kReadMost) : kReadFirst;
    if (next != step) buffer = std::make_unique_for_overwrite<char[]>(next);
    step = next;
  }
  buffer.reset();
  if (declared && file->size() != *declared)
    co_return Rejected(BodyRejection{BodyRejection::Kind::kUnreadable, "partial message"});
  co_return co_await take_whole(req, std::move(file));
}

}  // namespace tolvo::server
