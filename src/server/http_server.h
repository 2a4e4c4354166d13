// The HTTP/1.1 engine: accepts connections and runs one coroutine per
// connection; given several io_contexts, each run by one thread, it hands
// each connection to one of them in turn.
//
// Each request head is read first and handed, as a Request, to the
// application before any body byte is read: the application (the router and
// its layers) reads the body when it wants it, within the route's limit. A
// reply sent while the body is still unread either skips a small body or
// closes the connection, so that body bytes are never taken for the next
// request. HEAD gets the GET reply's head without its body. Only HTTP/1.0 and
// 1.1 are spoken: a well-formed request line naming any other version, the
// HTTP/2 preface included, is closed without a reply.
//
// A head that cannot be served is answered, then the connection closes: 431
// when it is too large; 400 when it is malformed (a broken HTTP/1.x request
// line among them: a bare LF, a space inside the target, a lower-case
// "http/1.1"), when an HTTP/1.1 request
// has no Host (or several), and when a Transfer-Encoding is anything but a
// lone "chunked" or comes with HTTP/1.0, so that no bytes after the head are
// ever read as a request the client did not mean. An absolute-form target
// is served as its path.
//
// While a handler works on a request read whole, the connection watches its
// socket from the handler's first wait on (one that answers without waiting
// has nothing to cancel): a client gone (end of stream or reset) closes it
// at once and cancels the handler's wait (a long poll ends; a blocking job
// runs to its end with its result dropped).
#ifndef TOLVO_SERVER_HTTP_SERVER_H_
#define TOLVO_SERVER_HTTP_SERVER_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "util/socket_address.h"
#include "server/router.h"
#include "util/error.h"

namespace boost::asio {
class io_context;
}

namespace tolvo::server {

struct HttpOptions {
  // A request head must be complete this long after its first byte (after
  // the connection opened, for the first request).
  std::chrono::steady_clock::duration head_timeout = std::chrono::seconds(30);
  // An idle keep-alive connection is closed after this long.
  std::chrono::steady_clock::duration idle_timeout = std::chrono::seconds(75);
  // A body read that makes no progress for this long ends the connection.
  std::chrono::steady_clock::duration io_timeout = std::chrono::seconds(300);
  // A request body must arrive at least body_min_rate bytes a second over
  // the last body_rate_window of the time spent waiting on its client, from
  // one such window on; one slower ends the connection as a body that makes
  // no progress does, holding nothing after. A rate or a window of 0: no floor.
  uint64_t body_min_rate = 512;
  std::chrono::steady_clock::duration body_rate_window = std::chrono::seconds(30);
  // A reply write that makes no progress for this long ends the connection:
  // a reader that stops does not keep its reply in memory.
  std::chrono::steady_clock::duration write_timeout = std::chrono::seconds(60);
  // After shutdown() begins, replies still being written, and request
  // bodies still arriving, have this long to finish; then their
  // connections close. A handler at work (a commit being written) is never
  // cut: its reply goes out once it answers, and closes at once if its
  // reader does not take it.
  std::chrono::steady_clock::duration drain_grace = std::chrono::seconds(20);
  // A small body skipped after its reply must have come whole within this.
  std::chrono::steady_clock::duration skip_time = std::chrono::seconds(10);
  // The server-wide bound on the memory of large replies in flight (see
  // reply_room.h); the process has one, set by the last server bound.
  uint64_t reply_memory = uint64_t{512} << 20;
  // Largest request head.
  uint32_t header_limit = 64 * 1024;
  // A connection closed with request bytes still coming reads them away
  // for at most this long, so that its reply is not lost to a reset.
  std::chrono::steady_clock::duration linger_time = std::chrono::seconds(5);
  // A body left unread by the reply is skipped when its declared length is
  // at most this; a longer or chunked one closes the connection.
  uint64_t drain_limit = 64 * 1024;
};

class HttpServer {
 public:
  // Binds a listener to address on io, which must be run by exactly one
  // thread (nothing is accepted before start()). A failure has the context
  // "bind {address}".
  static Result<std::unique_ptr<HttpServer>> bind(boost::asio::io_context& io,
                                                  const SocketAddress& address, Handler app,
                                                  HttpOptions options = {});
  // As above, with the listener on the first of ios and each connection on
  // one of ios, taken in turn. Each of ios must be run by exactly one thread:
  // a connection's work is then never handed to another thread, so that a
  // completion posted to it (a blocking job's) wakes only the thread that
  // owns it. Needs at least one io_context.
  static Result<std::unique_ptr<HttpServer>> bind(std::vector<boost::asio::io_context*> ios,
                                                  const SocketAddress& address, Handler app,
                                                  HttpOptions options = {});
  // Requires the io_contexts to outlive the connections; see shutdown().
  ~HttpServer();

  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // The bound address: with port 0, the port the system chose.
  Result<SocketAddress> local_address() const;

  // Starts accepting on the io_context's threads.
  void start();

  // Drains: stops accepting and closes the listener; idle connections, and
  // those only skipping a refused body or lingering, close at once; a
  // connection with a request in progress finishes its response and then
  // closes. Once drain_grace has passed, every connection whose handler is
  // not at work closes (a slow reader's download, a body still arriving),
  // so that the drain ends however slow the clients are. Thread-safe;
  // later calls do nothing.
  void shutdown();

  // Blocks until shutdown() was called and every connection has closed.
  void wait_drained();

  // Open connections, for tests.
  size_t connections() const;

 private:
  struct Impl;
  explicit HttpServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace tolvo::server

#endif  // TOLVO_SERVER_HTTP_SERVER_H_
