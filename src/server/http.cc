#include "server/http.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "server/body_pool.h"
#include "server/body_room.h"
#include "server/frame.h"
#include "server/party.h"
#include "server/spooled_body.h"

namespace tolvo::server {

int BodyRejection::status() const {
  switch (kind) {
    case Kind::kTooLarge: return 413;
    case Kind::kFailed: return 500;
    default: return 400;
  }
}

std::string BodyRejection::text() const {
  switch (kind) {
    case Kind::kTooLarge: return "Failed to buffer the request body: length limit exceeded";
    case Kind::kFailed: return reason;
    default: return "Failed to buffer the request body: " + reason;
  }
}

Response BodyRejection::refusal() const { return plain_text(status(), text()); }

std::string_view Request::path() const {
  std::string_view t = target;
  return t.substr(0, t.find('?'));
}

std::optional<std::string_view> Request::query() const {
  std::string_view t = target;
  size_t q = t.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  return t.substr(q + 1);
}

const std::string* Request::header(std::string_view name) const {
  for (const Header& h : headers)
    if (iequals(h.name, name)) return &h.value;
  return nullptr;
}

const std::string* Request::param(std::string_view name) const {
  for (const auto& [k, v] : params)
    if (k == name) return &v;
  return nullptr;
}

std::optional<uint64_t> Request::declared_body_length() const {
  return body_ ? body_->declared_length() : std::nullopt;
}

Task<std::expected<size_t, BodyRejection>> Request::read_body_some(std::span<char> into) {
  body_read_ = true;
  // Nothing to read: a request without a body source has an empty body.
  if (body_ == nullptr) co_return size_t{0};
  co_return co_await body_->read_some(into, body_limit);
}

Task<std::expected<std::string, BodyRejection>> Request::read_body() {
  auto held = co_await read_body_held();
  if (!held) co_return std::unexpected(std::move(held.error()));
  co_return std::move(held->bytes);
}

namespace {

// A buffer this full is copied into its next one on the pool: tens of
// megabytes copied on the I/O thread would hold up every other connection
// of that thread meanwhile.
constexpr size_t kPoolCopied = size_t{4} << 20;

// bigger with the first have bytes of body, copied on pool; body's memory
// goes back to the body pool there.
Task<std::string> copied_on_pool(BlockingPool& pool, std::string body, std::string bigger, size_t have) {
  struct Buffers {
    std::string from;
    std::string to;
  };
  auto buffers = std::make_shared<Buffers>(Buffers{std::move(body), std::move(bigger)});
  auto copy = [buffers, have] {
    std::memcpy(buffers->to.data(), buffers->from.data(), have);
    large_bodies().give(std::move(buffers->from));
  };
  auto job = [copy]() -> Result<bool> {
    copy();
    return true;
  };
  // Only when the pool shut down before it ran: copied here instead.
  if (!co_await run_on_pool(pool, std::move(job))) copy();
  co_return std::move(buffers->to);
}

// The body read on in memory from the bytes already read (holding room,
// when they took some), its buffer growing step by step with its room. A
// body declared shorter than the first step takes one step, its declared
// length, before its first byte (a small JSON body comes whole with its
// head: smaller steps would only take the room's lock and copy more often
// for it).
Task<std::expected<HeldBody, BodyRejection>> read_in_memory(Request& req, std::string body,
                                                            std::shared_ptr<BodyRoom::Hold> room = nullptr) {
  using R = std::expected<HeldBody, BodyRejection>;
  // The first step of a larger body's buffer; each later one doubles it. A
  // body holds at most about twice what has arrived, and copying as it
  // grows costs about one more copy of the whole.
  constexpr uint64_t kFirstStep = 256 * 1024;
  const std::optional<uint64_t> declared = req.declared_body_length();
  // A small body's one step is taken as its hold starts: every request
  // with a body passes here, and each pass under the room's lock counts.
  const uint64_t first =
      declared && *declared <= std::min<uint64_t>(kFirstStep, req.body_limit) && *declared > body.size() ? *declared : 0;
  HeldBody held{std::move(body), room ? std::move(room) : body_room().start(party_of(req), first)};
  std::string& bytes = held.bytes;
  // A body declared over the limit is refused at the first read, without
  // reading anything; a chunked one once its bytes pass the limit, which
  // the buffer leaves room for.
  const bool known = declared && *declared <= req.body_limit;
  const uint64_t bound = known ? *declared : std::max(req.body_limit, req.body_limit + 1);
  size_t have = bytes.size();
  for (;;) {
    if (known && have == *declared) break;
    if (have == bytes.size()) {
      const uint64_t next = std::min<uint64_t>(bound, std::max<uint64_t>(kFirstStep, uint64_t{2} * bytes.size()));
      co_await body_room().grow(held.room, next);
      // The new buffer may come with an earlier body's memory, unzeroed:
      // only the bytes read into it are ever shown, and a failed read drops
      // it. A kept buffer far larger than the step would hold memory the
      // room does not count.
      std::string bigger = large_bodies().take(static_cast<size_t>(next), static_cast<size_t>(2 * next));
      if (have >= kPoolCopied && req.decode_pool != nullptr) {
        bytes = co_await copied_on_pool(*req.decode_pool, std::move(bytes), std::move(bigger), have);
      } else {
        if (have > 0) std::memcpy(bigger.data(), bytes.data(), have);
        large_bodies().give(std::exchange(bytes, std::move(bigger)));
      }
    }
    auto n = co_await req.read_body_some(std::span<char>(bytes.data() + have, bytes.size() - have));
    if (!n) co_return R(std::unexpect, std::move(n.error()));
    if (*n == 0) {
      if (known) co_return R(std::unexpect, BodyRejection{BodyRejection::Kind::kUnreadable, "partial message"});
      break;
    }
    have += *n;
  }
  bytes.resize(have);
  held.room->done_reading();
  co_return R(std::move(held));
}

// The first bytes of a chunked body, up to kHeldInMemory, with their room,
// and whether they are the whole body. None when the body room has no room
// for them now: the spool takes the body from its first byte instead, so
// that it waits on disk rather than for room.
struct FirstBytes {
  HeldBody held;
  bool whole = false;
};

Task<std::expected<FirstBytes, BodyRejection>> read_first(Request& req) {
  FirstBytes first{HeldBody{std::string(), body_room().start(party_of(req))}};
  if (!body_room().try_take(*first.held.room, kHeldInMemory)) co_return first;
  std::string& bytes = first.held.bytes;
  bytes.resize(kHeldInMemory);
  size_t have = 0;
  while (have < bytes.size()) {
    auto n = co_await req.read_body_some(std::span<char>(bytes.data() + have, bytes.size() - have));
    if (!n) co_return std::unexpected(std::move(n.error()));
    if (*n == 0) {
      first.whole = true;
      break;
    }
    have += *n;
  }
  bytes.resize(have);
  co_return first;
}

}  // namespace

Task<std::expected<HeldBody, BodyRejection>> Request::read_body_held() {
  using R = std::expected<HeldBody, BodyRejection>;
  const std::optional<uint64_t> declared = declared_body_length();
  if (declared && *declared > body_limit) {
    // Refused by its source at the first read, before a buffer or room is
    // taken for it.
    char probe;
    auto n = co_await read_body_some(std::span<char>(&probe, 1));
    if (!n) co_return R(std::unexpect, std::move(n.error()));
    co_return co_await read_in_memory(*this, std::string(&probe, *n));
  }
  const bool small = declared && *declared <= kHeldInMemory;
  if (spool == nullptr || small) co_return co_await read_in_memory(*this, std::string());
  std::string first;
  if (!declared) {
    auto read = co_await read_first(*this);
    if (!read) co_return R(std::unexpect, std::move(read.error()));
    if (read->whole) {
      read->held.room->done_reading();
      co_return R(std::move(read->held));
    }
    // The spool writes them out at once: their room goes with them.
    first = std::move(read->held.bytes);
  }
  auto spooled = co_await read_spooled(*this, *spool, std::move(first));
  if (!spooled) co_return R(std::unexpect, std::move(spooled.error()));
  if (spooled->whole) co_return R(std::move(*spooled->whole));
  // The spool had no room for it, or failed it midway: on in memory.
  co_return co_await read_in_memory(*this, std::move(spooled->partial), std::move(spooled->partial_room));
}

Response& Response::with_header(std::string name, std::string value) & {
  headers.push_back({std::move(name), std::move(value)});
  return *this;
}

Response&& Response::with_header(std::string name, std::string value) && {
  headers.push_back({std::move(name), std::move(value)});
  return std::move(*this);
}

const std::string* Response::header(std::string_view name) const {
  for (const Header& h : headers)
    if (iequals(h.name, name)) return &h.value;
  return nullptr;
}

Response plain_text(int status, std::string_view text) {
  Response r;
  r.status = status;
  r.headers.push_back({"content-type", "text/plain; charset=utf-8"});
  r.body = std::string(text);
  return r;
}

Response empty_reply(int status) {
  Response r;
  r.status = status;
  return r;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

}  // namespace tolvo::server
