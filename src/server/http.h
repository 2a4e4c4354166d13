// The request and response types that routes and handlers see. The HTTP
// engine (http_server.h) makes a Request from each request head it reads and
// writes each Response back; nothing here depends on the engine's library.
#ifndef TOLVO_SERVER_HTTP_H_
#define TOLVO_SERVER_HTTP_H_

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "server/body_room.h"
#include "server/extensions.h"
#include "util/error.h"
#include "util/socket_address.h"

namespace tolvo::server {

class BodySocket;

template <typename T>
using Task = boost::asio::awaitable<T>;

enum class Method : uint8_t { kGet, kHead, kPost, kPut, kDelete, kOther };

// Bodies read whole are refused beyond this unless the route sets a limit of
// its own.
inline constexpr uint64_t kDefaultBodyLimit = 2 * 1024 * 1024;

struct Header {
  std::string name;
  std::string value;
};

struct Response;

// Why a body could not be read; each becomes a plain-text reply.
struct BodyRejection {
  enum class Kind : uint8_t {
    kTooLarge,    // 413
    kUnreadable,  // 400
    kFailed,      // 500: the server failed to keep it (reason: the error's chain)
  };
  Kind kind;
  std::string reason;  // the transport's description, for kUnreadable

  int status() const;
  std::string text() const;
  // plain_text(status(), text()).
  Response refusal() const;
};

// The engine's side of a request body. Implemented by the HTTP engine; tests
// may give their own.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // The length the client declared, or nullopt for a chunked body.
  virtual std::optional<uint64_t> declared_length() const = 0;
  // Reads the next bytes of the body into into as they arrive: how many (at
  // least one), or 0 once the body is complete. A body longer than limit is
  // refused: at the first call when its declared length is over it, without
  // reading anything; otherwise once the bytes read pass it. After a
  // rejection the body is unreadable and every later call gives it again.
  virtual Task<std::expected<size_t, BodyRejection>> read_some(std::span<char> into, uint64_t limit) = 0;
};

class BlockingPool;
class Spool;

// A body read whole, and the room it holds in the body room (body_room.h):
// kept while the body, or what is decoded from it, is in memory.
struct HeldBody {
  std::string bytes;
  std::shared_ptr<BodyRoom::Hold> room;
};

class Request {
 public:
  Method method = Method::kOther;
  // The method as sent, e.g. "PATCH" for kOther.
  std::string method_text;
  // The request target as sent: path and optional query, not decoded.
  std::string target;
  // In the order received; names as sent.
  std::vector<Header> headers;
  // Filled by the router: the route's path parameters, percent-decoded.
  std::vector<std::pair<std::string, std::string>> params;
  // Set by the router from the matched route.
  uint64_t body_limit = kDefaultBodyLimit;
  // Filled by the layers of the pipeline as the request passes them.
  Extensions ext;
  // The client's address as the connection saw it (a reverse proxy's,
  // behind one); none for a request made by a test.
  std::optional<SocketAddress> peer;
  // Where a large body is decoded (read_json_record, pipeline.h), set by
  // the pipeline's first layer; none: where it is read. Outlives the request.
  BlockingPool* decode_pool = nullptr;
  // Where a large body waits while it arrives, and a large reply its
  // reader does not take at once (spool.h), set by the pipeline's first
  // layer; none: both stay in memory. Outlives the request.
  Spool* spool = nullptr;

  // The target up to the first '?'.
  std::string_view path() const;
  // The text after the first '?', or nullopt when there is none.
  std::optional<std::string_view> query() const;
  // The first header of that name (case-insensitive), or nullptr.
  const std::string* header(std::string_view name) const;
  // A path parameter by name, or nullptr.
  const std::string* param(std::string_view name) const;

  // Reads the whole body within body_limit, built on read_body_some. A
  // request whose body is never read is answered without reading it; the
  // engine then keeps the connection only if it can skip a small body. An
  // `Expect: 100-continue` is answered when the body is first read, not
  // before.
  // With a spool, a body past a small buffer is written into a spool file
  // as it arrives (spooled_body.h), holding no body room and little
  // memory, and is read into memory, taking its room in the body room
  // (body_room.h), once it is whole. Without a spool, or when the spool has
  // no room for it or fails it, the buffer grows as the bytes arrive,
  // taking its room before each step, from a first step of 256 KiB or the
  // declared length when that is shorter (a small body's with a spool
  // too). Large buffers reuse the memory of
  // earlier bodies (body_pool.h). read_body gives
  // its room back as it returns: for a body let go soon after; a route that
  // keeps a large body, or what is decoded from it, for long uses
  // read_body_held and keeps the hold as long.
  Task<std::expected<std::string, BodyRejection>> read_body();
  Task<std::expected<HeldBody, BodyRejection>> read_body_held();
  // Reads the body piece by piece as it arrives, so that a large one never
  // sits in memory whole: the next bytes into into (which must not be
  // empty), how many (at least one), or 0 once the body is complete. Same limit, timeouts and rejections as
  // read_body; a body left half read ends the connection after the reply.
  Task<std::expected<size_t, BodyRejection>> read_body_some(std::span<char> into);
  // The length the client declared, or nullopt (chunked, or no body).
  std::optional<uint64_t> declared_body_length() const;
  // Whether the handler began reading the body.
  bool body_read() const { return body_read_; }

  void set_body_source(BodySource* source) { body_ = source; }

  // Whether the client of this request is known to have gone: the engine
  // sets it once it sees the connection's end or a reset while the handler
  // runs (bytes of a next request are no sign of either), and then sends
  // no reply. Work handed to the pool polls gone_token() to stop early;
  // none (a request made by a test) is never set.
  bool client_gone() const { return gone_ && gone_->load(std::memory_order_relaxed); }
  std::shared_ptr<const std::atomic<bool>> gone_token() const { return gone_; }
  void set_gone_token(std::shared_ptr<std::atomic<bool>> token) { gone_ = std::move(token); }

 private:
  BodySource* body_ = nullptr;
  std::shared_ptr<std::atomic<bool>> gone_;
  bool body_read_ = false;
};

// A response body produced piece by piece, e.g. file content fed by a
// blocking job. The engine pulls the next piece only when the previous one is
// written, so a slow client holds back the producer.
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  // The next piece; an empty optional at the end. An error ends the
  // connection at once, so the client sees a short body rather than a
  // complete-looking wrong one. A non-empty piece is required: an empty
  // string counts as the end.
  virtual Task<Result<std::optional<std::string>>> next() = 0;
  // Hands back a piece once it is written, so that its memory can hold a
  // later one.
  virtual void recycle(std::string piece) { (void)piece; }
  // Offers the connection's socket, once the head is written, for the
  // stream to write its pieces itself (body_socket.h). A stream that takes
  // it frames and counts every piece through it: next() then gives bytes
  // framed for the wire, what the socket did not take, and an empty piece
  // means the socket was full: the connection waits until it takes bytes,
  // then asks again.
  virtual bool attach(std::shared_ptr<BodySocket> socket) {
    (void)socket;
    return false;
  }
};

struct Response {
  int status = 200;
  std::vector<Header> headers;
  // The body, unless stream is set.
  std::string body;
  // A streamed body; content_length, when known, is sent as Content-Length,
  // otherwise the body is sent chunked.
  std::shared_ptr<BodyStream> stream;
  std::optional<uint64_t> content_length;
  // The room in the server's bound on large replies (reply_room.h) that the
  // body took before it was built; held until the reply is written. A body
  // of 1 MiB or more without it takes its room as it is sent.
  std::shared_ptr<void> room;

  // Adds a header (no check for an existing one of the same name).
  Response& with_header(std::string name, std::string value) &;
  Response&& with_header(std::string name, std::string value) &&;
  const std::string* header(std::string_view name) const;
};

// A status and a one-line text: `content-type` "text/plain; charset=utf-8",
// the body the text exactly, with no newline added.
Response plain_text(int status, std::string_view text);
// A status with an empty body and no content type.
Response empty_reply(int status);

// ASCII case-insensitive comparison, for header names.
bool iequals(std::string_view a, std::string_view b);

}  // namespace tolvo::server

#endif  // TOLVO_SERVER_HTTP_H_
