// The one translation unit that includes Beast: it compiles slowly, so the
// rest of the server sees only Request and Response.
#include "server/http_server.h"

#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <limits>
#include <tuple>
#include <unordered_set>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <fmt/format.h>

#include "server/back_lane.h"
#include "server/body_room.h"
#include "server/body_socket.h"
#include "server/frame.h"
#include "server/memory_trim.h"
#include "server/party.h"
#include "server/read_progress.h"
#include "server/reply_room.h"
#include "server/reply_spool.h"
#include "server/socket_acks.h"
#include "server/socket_pace.h"
#include "server/socket_share.h"
#include "server/spool.h"

namespace tolvo::server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// Room for each read of a chunked request body.
constexpr size_t kBodyReadSize = 256 * 1024;

// The most a connection's socket queues that it has not sent yet, its share
// of the kernel's memory (socket_share.h). Left to itself the kernel lets a
// download that is not read fill a send buffer of megabytes: 512 of them
// arriving at once made the I/O threads copy gigabytes into sockets while
// their neighbours' requests waited, and every stalled reader kept
// megabytes of kernel memory. A reader that reads gets its bytes as fast:
// what is in flight is not counted, and with a few writers the mark is more
// than a streamed body's block.
using NotSentLowWater = asio::detail::socket_option::integer<IPPROTO_TCP, TCP_NOTSENT_LOWAT>;

tcp::endpoint to_endpoint(const SocketAddress& a) {
  if (a.family == SocketAddress::Family::kV4) {
    asio::ip::address_v4::bytes_type b;
    for (size_t i = 0; i < 4; ++i) b[i] = a.ip[i];
    return {asio::ip::address_v4(b), a.port};
  }
  asio::ip::address_v6::bytes_type b;
  for (size_t i = 0; i < 16; ++i) b[i] = a.ip[i];
  return {asio::ip::address_v6(b), a.port};
}

SocketAddress from_endpoint(const tcp::endpoint& e) {
  SocketAddress a;
  a.port = e.port();
  if (e.address().is_v4()) {
    a.family = SocketAddress::Family::kV4;
    auto b = e.address().to_v4().to_bytes();
    for (size_t i = 0; i < 4; ++i) a.ip[i] = b[i];
  } else {
    a.family = SocketAddress::Family::kV6;
    auto b = e.address().to_v6().to_bytes();
    for (size_t i = 0; i < 16; ++i) a.ip[i] = b[i];
  }
  return a;
}

Method method_of(http::verb v) {
  switch (v) {
    case http::verb::get:
      return Method::kGet;
    case http::verb::head:
      return Method::kHead;
    case http::verb::post:
      return Method::kPost;
    case http::verb::put:
      return Method::kPut;
    case http::verb::delete_:
      return Method::kDelete;
    default:
      return Method::kOther;
  }
}

using HeadParser = http::request_parser<http::buffer_body>;

// One open connection. Its coroutines and every close run on its context's
// one thread.
struct Conn : std::enable_shared_from_this<Conn> {
  explicit Conn(tcp::socket s)
      : stream(std::move(s)),
        timer(stream.get_executor()),
        lane(&lane_of(static_cast<asio::io_context&>(asio::query(stream.get_executor(), asio::execution::context)))) {
    error_code ec;
    auto remote = stream.remote_endpoint(ec);
    if (!ec) peer = from_endpoint(remote);
  }
  tcp::socket stream;
  std::optional<SocketAddress> peer;
  // The watchdog closes the socket once the deadline passes, which ends
  // whatever operation the session waits on.
  asio::steady_timer timer;
  // Where the next blocks of a reply that streams wait their turn on the
  // connection's thread (back_lane.h).
  BackLane* lane;
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  // Waiting for the first byte of a request, or only closing (skipping a
  // refused body, lingering): shutdown may close it now.
  bool idle = true;
  bool done = false;
  // While a handler runs on a request read whole, the socket is watched:
  // a client that went away ends the handler through cancel.
  bool watching = false;
  uint64_t watch_round = 0;
  bool gone = false;
  // gone as the handlers' requests see it (Request::gone_token), read by
  // their jobs on other threads.
  std::shared_ptr<std::atomic<bool>> gone_token = std::make_shared<std::atomic<bool>>(false);
  // The request whose handler runs now, if handling: a watch asked for
  // while it ran is armed only if it is still running a turn later.
  uint64_t request = 0;
  bool handling = false;
  // The handler waits on its client for body bytes: past the drain's grace
  // that is no work worth waiting for (nothing was acknowledged).
  bool body_waiting = false;
  asio::cancellation_signal cancel;
  // The stream's wait for its next piece under way (0: none), and the last
  // number given to one: a watch asked for while it waited is armed only
  // if it still waits a turn later.
  uint64_t piece_wait = 0;
  uint64_t piece_waits = 0;
  // The write of a streamed body's block listed in the reply room as
  // stalled now (0: none), and the last number given to one: a cut asked
  // for a listing that has ended since is not done.
  uint64_t stall = 0;
  uint64_t stalls = 0;
  // Lent to the stream whose body is written now (body_socket.h); let go
  // of before the socket closes.
  std::shared_ptr<BodySocket> body_socket;
  // Whom the reply's room is counted against (party.h), once the handler
  // has answered.
  std::string party;
  // What the reader has taken of the reply being written (read_progress.h),
  // from its first write that waited holding room, and what it had taken
  // before the write at hand began.
  std::shared_ptr<ReadProgress> progress;
  uint64_t progress_base = 0;
  // What the client has acknowledged, for its progress to be judged by;
  // made with the first progress, let go of before the socket closes.
  std::shared_ptr<SocketAcks> acks;
  // The socket's not-sent low-water mark as last set, which is also the
  // most one write of a reply's body hands it.
  size_t low_water = SocketShare::kMost;
  // What the reader takes, for its mark (socket_pace.h); made with the
  // first reply that may fill the socket.
  std::shared_ptr<SocketPace> pace;
  // The request whose reply is being written (none for a refused head):
  // where a built body may be spooled, and whose party it counts against.
  const Request* replying = nullptr;

  ~Conn() {
    if (acks) acks->release();
  }

  void close() {
    if (body_socket) body_socket->release();
    if (acks) acks->release();
    error_code ignored;
    stream.close(ignored);
  }

  // The timer is moved only when the deadline comes earlier than it: a
  // deadline pushed later is found by the watchdog when the timer fires, so
  // that the several deadlines of every request do not each wake it.
  void expires_after(std::chrono::steady_clock::duration d) {
    deadline = std::chrono::steady_clock::now() + d;
    if (deadline < timer.expiry()) timer.expires_at(deadline);
  }
  void expires_never() { deadline = std::chrono::steady_clock::time_point::max(); }
};

// Closes the socket once the deadline passes, which ends whatever operation
// the session waits on. A handler rather than a coroutine: every connection
// has one, and a coroutine's frame would cost each waiting connection more
// than the rest of its watch.
void watchdog(std::shared_ptr<Conn> c) {
  Conn& conn = *c;
  conn.timer.async_wait([c = std::move(c)](error_code) mutable {
    if (c->done) return;
    if (std::chrono::steady_clock::now() >= c->deadline) {
      c->close();
      return;
    }
    // Woken early (the deadline moved, or the timer was moved to an earlier
    // one): sleep until the deadline now in force.
    if (c->timer.expiry() <= std::chrono::steady_clock::now()) c->timer.expires_at(c->deadline);
    watchdog(std::move(c));
  });
}

// The room a write holds: a streamed body's block, or a whole body that
// took room.
struct HeldBlock {
  uint64_t bytes;
};

// Notes that the write at hand has put sent bytes into the socket.
void note_sent(Conn& c, uint64_t sent) {
  if (c.progress) c.progress->handed(c.progress_base + sent, std::chrono::steady_clock::now());
}

// Starts noting c's reader's progress, by what it acknowledges, when it was
// not yet (handed: the bytes of the reply given to the socket so far), and
// numbers a new listing of c's reply with it: the cut returned closes the
// connection from its own thread, unless that listing has ended by then.
std::function<void()> list_with_progress(Conn& c, uint64_t handed) {
  if (!c.progress) {
    if (!c.acks) c.acks = std::make_shared<SocketAcks>(c.stream.native_handle());
    // What the reader took before it was first listed counts in its first
    // window: a reader whose buffers the reply's start filled reads that
    // first, and its end acknowledges nothing new meanwhile.
    const uint64_t taken = handed - std::min(handed, c.acks->unacknowledged().value_or(handed));
    c.progress = std::make_shared<ReadProgress>(
        std::chrono::steady_clock::now(), [acks = c.acks] { return acks->acknowledged(); }, taken);
  }
  const uint64_t id = ++c.stalls;
  c.stall = id;
  return [conn = c.shared_from_this(), id] {
    asio::post(conn->stream.get_executor(), [conn, id] {
      if (conn->stall != id) return;
      conn->close();
    });
  };
}

// The write of a held block listed in the reply room as stalled, with its
// reader's progress, while this lives; a cut the room asks for meanwhile
// (the reader stopped) closes the connection, as the write timeout would.
// Made and ended on the connection's thread.
class StallListing {
 public:
  StallListing(Conn& c, const HeldBlock& held, uint64_t handed) : c_(c) {
    auto cut = list_with_progress(c, handed);
    stall_ = reply_room().stalled(c.progress, held.bytes, std::move(cut));
  }
  ~StallListing() {
    stall_.reset();
    c_.stall = 0;
  }
  StallListing(const StallListing&) = delete;
  StallListing& operator=(const StallListing&) = delete;

 private:
  Conn& c_;
  std::unique_ptr<ReplyRoom::Stall> stall_;
};

// The rest of a reply sent from a spool file, listed in the spool with its
// reader's progress while the file lives; a cut the spool asks for while
// this lives (the spool is short and the reader stopped) closes the
// connection, as a stall's cut does. Made and ended on the connection's
// thread.
class SpooledListing {
 public:
  SpooledListing(Conn& c, SpoolFile& file) : c_(c) {
    auto cut = list_with_progress(c, c.progress_base);
    file.list_reader(c.progress, std::move(cut));
  }
  ~SpooledListing() { c_.stall = 0; }
  SpooledListing(const SpooledListing&) = delete;
  SpooledListing& operator=(const SpooledListing&) = delete;

 private:
  Conn& c_;
};

std::optional<uint64_t> to_std(boost::optional<uint64_t> v) {
  return v ? std::optional<uint64_t>(*v) : std::nullopt;
}

// Watches the socket of a request whose bytes are all read while its
// handler runs: the end of the stream or a reset means the client is gone,
// so the socket is closed at once (its descriptor freed) and the handler's
// wait is cancelled. Bytes of a pipelined request mean the client is there;
// they are left for the next round and the watch ends.
void watch_peer(const std::shared_ptr<Conn>& conn) {
  if (conn->watching || conn->gone || !conn->stream.is_open()) return;
  conn->watching = true;
  uint64_t round = ++conn->watch_round;
  conn->stream.async_wait(tcp::socket::wait_read, [conn, round](error_code ec) {
    Conn& c = *conn;
    if (ec || !c.watching || c.watch_round != round) return;
    char byte;
    ssize_t n = ::recv(c.stream.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    c.watching = false;
    if (n > 0) return;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      watch_peer(conn);
      return;
    }
    c.gone = true;
    c.gone_token->store(true, std::memory_order_relaxed);
    c.close();
    c.cancel.emit(asio::cancellation_type::terminal);
  });
}

// Asks for watch_peer once the handler at hand has had to wait. A handler
// that answers without waiting cannot be cancelled in any case, and arming
// the watch only to cancel it costs two system calls and a turn of the
// event loop per request; one that waits is watched from the next turn on.
void watch_peer_soon(const std::shared_ptr<Conn>& conn) {
  asio::post(conn->stream.get_executor(), [conn, request = conn->request] {
    if (conn->handling && conn->request == request) watch_peer(conn);
  });
}

void stop_watching(Conn& c) {
  if (!c.watching) return;
  c.watching = false;
  ++c.watch_round;
  error_code ignored;
  c.stream.cancel(ignored);
}

// The body of the request at hand, read on the application's demand, piece
// by piece into the application's memory. It owns the head's parser while
// body bytes remain: a request whose body is whole with its head (most of
// them, and every long poll) holds no parser while its handler waits.
class EngineBody final : public BodySource {
 public:
  enum class State { kUntouched, kReading, kRead, kBroken };

  EngineBody(std::shared_ptr<Conn> conn, beast::flat_buffer& buffer, std::unique_ptr<HeadParser> parser,
             const HttpOptions& options, bool expect_continue)
      : conn_(std::move(conn)),
        buffer_(buffer),
        options_(options),
        declared_(to_std(parser->content_length())),
        remaining_(parser->is_done() ? 0 : declared_.value_or(0)),
        expect_continue_(expect_continue) {
    if (parser->is_done())
      state_ = State::kRead;
    else
      parser_ = std::move(parser);
  }

  std::optional<uint64_t> declared_length() const override { return declared_; }

  Task<std::expected<size_t, BodyRejection>> read_some(std::span<char> into, uint64_t limit) override {
    using R = std::expected<size_t, BodyRejection>;
    if (state_ == State::kBroken) co_return R(std::unexpect, rejection_);
    if (state_ == State::kRead || into.empty()) co_return size_t{0};
    // A declared length over the limit is refused before the client is asked
    // to send anything.
    if (declared_ && *declared_ > limit)
      co_return R(std::unexpect, BodyRejection{BodyRejection::Kind::kTooLarge, {}});
    if (expect_continue_) {
      static constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
      conn_->expires_after(options_.io_timeout);
      auto [ec, n] = co_await asio::async_write(conn_->stream, asio::buffer(kContinue, sizeof kContinue - 1),
                                                kNoThrow);
      conn_->expires_never();
      expect_continue_ = false;
      continue_sent_ = true;
      if (ec) co_return R(std::unexpect, broken({BodyRejection::Kind::kUnreadable, ec.message()}));
    }
    state_ = State::kReading;
    if (declared_) co_return co_await read_sized(into);
    co_return co_await read_chunked(into, limit);
  }

  State state() const { return state_; }

  // The client was told to wait for a 100 Continue that it never got: it
  // may not send the body at all, so the body cannot be skipped.
  bool awaiting_continue() const { return expect_continue_ && !continue_sent_; }

  // The parser of a body not yet read whole; none when the body came whole
  // with its head.
  HeadParser* parser() const { return parser_.get(); }

 private:
  void read_whole() {
    if (state_ == State::kRead) return;
    state_ = State::kRead;
    // The request is read whole: its client is watched from now on while
    // the handler works on it.
    watch_peer_soon(conn_);
  }

  BodyRejection broken(BodyRejection rejection) {
    state_ = State::kBroken;
    rejection_ = rejection;
    return rejection;
  }

  // A body of a declared length is read past the parser, straight into the
  // application's memory: first what came with the head, then socket reads
  // of whatever arrives, never past the body's end, so that a pipelined
  // request stays for the next round.
  Task<std::expected<size_t, BodyRejection>> read_sized(std::span<char> into) {
    using R = std::expected<size_t, BodyRejection>;
    size_t want = static_cast<size_t>(std::min<uint64_t>(remaining_, into.size()));
    size_t n = 0;
    if (buffer_.size() > 0) {
      n = asio::buffer_copy(asio::buffer(into.data(), want), buffer_.data());
      buffer_.consume(n);
      arrived(n);
    } else {
      const auto began = begin_wait();
      auto [ec, got] = co_await conn_->stream.async_read_some(asio::buffer(into.data(), want), kNoThrow);
      end_wait(began, got);
      if (ec) {
        // The parser's word for a body cut short by the peer.
        if (ec == asio::error::eof) ec = http::error::partial_message;
        co_return R(std::unexpect, broken({BodyRejection::Kind::kUnreadable, ec.message()}));
      }
      n = got;
    }
    remaining_ -= n;
    if (remaining_ == 0) read_whole();
    co_return n;
  }

  // A chunked body goes through the parser, which writes the chunks' bytes
  // into the application's memory and counts them against the limit.
  Task<std::expected<size_t, BodyRejection>> read_chunked(std::span<char> into, uint64_t limit) {
    using R = std::expected<size_t, BodyRejection>;
    // The parser counts the limit down as chunks come: set it once.
    if (!limit_set_) parser_->body_limit(limit);
    limit_set_ = true;
    // The parser's reads are sized by the buffer's free room: give it room
    // for large reads.
    if (buffer_.capacity() - buffer_.size() < kBodyReadSize) buffer_.reserve(buffer_.size() + kBodyReadSize);
    for (;;) {
      if (parser_->is_done()) {
        read_whole();
        co_return size_t{0};
      }
      auto& body = parser_->get().body();
      body.data = into.data();
      body.size = into.size();
      const auto began = begin_wait();
      auto [ec, ignored] = co_await http::async_read_some(conn_->stream, buffer_, *parser_, kNoThrow);
      size_t n = into.size() - body.size;
      end_wait(began, n);
      body.data = nullptr;
      body.size = 0;
      if (ec && ec != http::error::need_buffer) {
        if (ec == http::error::body_limit)
          co_return R(std::unexpect, broken({BodyRejection::Kind::kTooLarge, {}}));
        co_return R(std::unexpect, broken({BodyRejection::Kind::kUnreadable, ec.message()}));
      }
      if (parser_->is_done()) read_whole();
      if (n > 0) co_return n;
    }
  }

  // Arms the deadline of a read that waits on the client: the io timeout,
  // or sooner the moment the body's rate over its last window would fall
  // below the floor (as mod_reqtimeout's MinRate), so that a body that
  // nearly stops is ended as one that stops is.
  std::chrono::steady_clock::time_point begin_wait() {
    const auto now = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration wait = options_.io_timeout;
    const auto stops = arrival_ ? arrival_->stops_at(options_.body_rate_window, options_.body_min_rate)
                                : std::chrono::steady_clock::time_point() + options_.body_rate_window;
    if (options_.body_min_rate > 0 && options_.body_rate_window > std::chrono::steady_clock::duration::zero() &&
        stops != std::chrono::steady_clock::time_point::max())
      wait = std::min(wait, std::max(stops - waited_at(), std::chrono::steady_clock::duration::zero()));
    conn_->expires_after(wait);
    conn_->body_waiting = true;
    return now;
  }

  void end_wait(std::chrono::steady_clock::time_point began, size_t n) {
    conn_->expires_never();
    conn_->body_waiting = false;
    waited_ += std::chrono::steady_clock::now() - began;
    arrived(n);
  }

  void arrived(size_t n) {
    arrived_ += n;
    // Made at the first bytes: most bodies come whole with their head.
    if (!arrival_) arrival_.emplace(std::chrono::steady_clock::time_point());
    arrival_->took(arrived_, waited_at());
  }

  // Now on the body's clock, which runs only while a read waits on the
  // client: what the handler does meanwhile (waiting for room, storing) is
  // not the client's time.
  std::chrono::steady_clock::time_point waited_at() const { return std::chrono::steady_clock::time_point() + waited_; }

  std::shared_ptr<Conn> conn_;
  beast::flat_buffer& buffer_;
  std::unique_ptr<HeadParser> parser_;
  const HttpOptions& options_;
  std::optional<ReadProgress> arrival_;
  std::chrono::steady_clock::duration waited_{};
  uint64_t arrived_ = 0;
  const std::optional<uint64_t> declared_;
  uint64_t remaining_;
  bool expect_continue_;
  bool continue_sent_ = false;
  bool limit_set_ = false;
  State state_ = State::kUntouched;
  BodyRejection rejection_{BodyRejection::Kind::kUnreadable, {}};
};

template <class Message>
void copy_headers(Message& m, const Response& res) {
  for (const Header& h : res.headers) m.insert(h.name, h.value);
}

bool status_has_body(int status) { return status >= 200 && status != 204 && status != 304; }

bool has_edge_blank(std::string_view value) {
  auto blank = [](char ch) { return ch == ' ' || ch == '\t'; };
  return !value.empty() && (blank(value.front()) || blank(value.back()));
}

// The head that Beast's serializer writes for res with its body whole,
// written here without it: the serializer and its fields cost several
// allocations per reply. None when the reply needs a rule of Beast's that
// this does not repeat: a header name given twice (Beast groups the two),
// a value with blanks at either end (Beast trims them), or a header that
// Beast sets itself (the framing and Connection).
std::optional<std::string> plain_head(const Response& res, bool keep, unsigned version) {
  if (res.status < 100 || res.status > 999 || (version != 10 && version != 11)) return std::nullopt;
  size_t size = 64;
  for (size_t i = 0; i < res.headers.size(); ++i) {
    const Header& h = res.headers[i];
    if (beast::iequals(h.name, "content-length") || beast::iequals(h.name, "connection") ||
        beast::iequals(h.name, "transfer-encoding") || has_edge_blank(h.value))
      return std::nullopt;
    for (size_t j = 0; j < i; ++j)
      if (beast::iequals(h.name, res.headers[j].name)) return std::nullopt;
    size += h.name.size() + h.value.size() + 4;
  }
  std::string_view reason = http::obsolete_reason(static_cast<http::status>(res.status));
  std::string head;
  head.reserve(size + reason.size());
  head.append(version == 11 ? "HTTP/1.1 " : "HTTP/1.0 ");
  head.push_back(static_cast<char>('0' + res.status / 100));
  head.push_back(static_cast<char>('0' + res.status / 10 % 10));
  head.push_back(static_cast<char>('0' + res.status % 10));
  head.push_back(' ');
  head.append(reason).append("\r\n");
  for (const Header& h : res.headers) head.append(h.name).append(": ").append(h.value).append("\r\n");
  head.append("Content-Length: ").append(std::to_string(res.body.size())).append("\r\n");
  if (version == 11 && !keep) head.append("Connection: close\r\n");
  if (version == 10 && keep) head.append("Connection: keep-alive\r\n");
  head.append("\r\n");
  return head;
}

}  // namespace

struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
  // Each io_context is run by one thread, so no connection needs a strand.
  Impl(std::vector<asio::io_context*> ios, Handler app, HttpOptions options)
      : ios(std::move(ios)), acceptor(*this->ios.front()), app(std::move(app)), options(options) {}

  std::vector<asio::io_context*> ios;
  size_t next_io = 0;  // touched by the accept loop only
  tcp::acceptor acceptor;
  Handler app;
  HttpOptions options;

  mutable std::mutex mu;
  std::condition_variable drained_cv;
  std::atomic<bool> draining{false};
  bool accepting = false;  // the accept loop runs
  std::unordered_set<std::shared_ptr<Conn>> conns;

  bool drained_locked() const { return draining && !accepting && conns.empty(); }

  // Past the drain's grace, and then every kGraceTick until the drain
  // ends: closes the connections that hold it up without work of the
  // server's own at hand. A handler that answers later gets one write of
  // its reply before the next tick.
  static constexpr std::chrono::milliseconds kGraceTick{250};
  void end_grace(std::shared_ptr<asio::steady_timer> timer, std::chrono::steady_clock::duration after) {
    timer->expires_after(after);
    // Weakly: a drain that ended leaves the timer to go with its context.
    timer->async_wait([weak = weak_from_this(), timer](error_code ec) {
      auto self = weak.lock();
      if (ec || !self) return;
      std::vector<std::shared_ptr<Conn>> open;
      {
        std::lock_guard lock(self->mu);
        if (self->conns.empty()) return;
        open.assign(self->conns.begin(), self->conns.end());
      }
      for (auto& conn : open) {
        asio::post(conn->stream.get_executor(), [conn] {
          if (!conn->handling || conn->body_waiting) conn->close();
        });
      }
      self->end_grace(timer, kGraceTick);
    });
  }

  void closed(const std::shared_ptr<Conn>& conn) {
    std::lock_guard lock(mu);
    conns.erase(conn);
    if (drained_locked()) drained_cv.notify_all();
  }

  // Connections taken in one turn of the accept loop beyond the one its
  // wait completed with.
  static constexpr size_t kAcceptBatch = 128;

  // How many more connections may be accepted now. The descriptors of the
  // process are not all the connections': the database's files, the chunk
  // files and spool files that requests open, the contexts' own. A crowd
  // that took the last of them would have the requests of every connection
  // fail to open a file, so past the limit less a reserve (an eighth, 64
  // to 1024) connections wait in the listen queue until others close.
  size_t connection_room() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
      return std::numeric_limits<size_t>::max();
    const size_t most = limit.rlim_cur;
    const size_t reserve = std::clamp<size_t>(most / 8, 64, 1024);
    std::lock_guard lock(mu);
    const size_t used = conns.size() + reserve;
    return used < most ? most - used : 0;
  }

  Task<void> accept_loop() {
    auto self = shared_from_this();
    for (;;) {
      if (connection_room() == 0) {
        if (!co_await pause_accepting()) break;
        continue;
      }
      // Accepted onto the context's concrete executor type (see the
      // pitfalls in CONTRIBUTING.md).
      auto [ec, socket] = co_await acceptor.async_accept(next_context().get_executor(), kNoThrow);
      if (draining) break;
      if (ec) {
        if (ec == asio::error::operation_aborted) break;
        // Out of descriptors and the like: wait a little rather than spin.
        if (!co_await pause_accepting()) break;
        continue;
      }
      open(std::move(socket));
      // The connections queued behind it are taken now. Each wait completes
      // in a turn of this thread's queue, and while many connections write
      // a turn waits behind all their work: one connection a turn would let
      // a crowd that arrives overflow the listen queue, and keep everyone
      // who connects meanwhile waiting for turns before the first byte of
      // the request is read. The listener is non-blocking, so this ends at
      // once when none is queued; a failure (out of descriptors) is met
      // again by the wait above.
      const size_t room = std::min(kAcceptBatch, connection_room());
      for (size_t n = 0; n < room && !draining; ++n) {
        asio::basic_stream_socket<tcp, asio::io_context::executor_type> more(next_context().get_executor());
        error_code more_ec;
        acceptor.accept(more, more_ec);
        if (more_ec) break;
        open(std::move(more));
      }
    }
    std::lock_guard lock(mu);
    accepting = false;
    if (drained_locked()) drained_cv.notify_all();
  }

  // False when the server drains meanwhile.
  Task<bool> pause_accepting() {
    asio::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(100));
    co_await pause.async_wait(kNoThrow);
    co_return !draining;
  }

  asio::io_context& next_context() {
    asio::io_context& io = *ios[next_io];
    next_io = (next_io + 1) % ios.size();
    return io;
  }

  // Starts the session of an accepted connection.
  void open(tcp::socket socket) {
    auto self = shared_from_this();
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    const size_t low_water = socket_share().low_water();
    socket.set_option(NotSentLowWater(static_cast<int>(low_water)), ignored);
    // The session reads and writes what is ready at once before it waits
    // (see session and write_ready): without this such a call could block
    // the thread.
    error_code blocking;
    socket.non_blocking(true, blocking);
    if (blocking) return;
    auto conn = std::make_shared<Conn>(std::move(socket));
    conn->low_water = low_water;
    {
      std::lock_guard lock(mu);
      conns.insert(conn);
    }
    // The session starts in a turn of its own, on its context, never inline
    // in the accept loop's (co_spawn runs it at once on the thread that
    // runs its context): it reads and answers a first request that is
    // already here in that turn, and the reads of one turn share one
    // snapshot (run_reading), so in the accept loop's turn it could read
    // with one taken before its client's last commit was answered. The
    // timer is armed first, so that the session's first deadline moves a
    // waiting timer.
    asio::post(conn->stream.get_executor(), [self, conn] {
      conn->timer.expires_at(conn->deadline);
      watchdog(conn);
      asio::co_spawn(conn->stream.get_executor(), self->session(conn),
                     asio::bind_cancellation_slot(conn->cancel.slot(),
                                                  [self, conn](std::exception_ptr) { self->closed(conn); }));
    });
  }

  // Whether sr wrote all it will: the message, or the head of one split.
  template <class Serializer>
  static bool finished(Serializer& sr) {
    return sr.is_done() || (sr.split() && sr.is_header_done());
  }

  // Writes what sr has ready: the whole message, or the head of a streamed
  // body. Each write that makes no progress within write_timeout ends the
  // connection, so a reader that stops does not keep its reply in memory,
  // while a slow one that keeps taking bytes is served to the end.
  template <class Serializer>
  Task<bool> write_ready(Conn& c, Serializer& sr) {
    // What the socket takes at once is written now, without a round through
    // the event loop: a small reply usually goes whole. The socket is
    // non-blocking, so this never waits.
    {
      error_code ec;
      http::write_some(c.stream, sr, ec);
      if ((!ec && finished(sr)) || ec == http::error::need_buffer) {
        c.expires_never();
        co_return true;
      }
      if (ec && ec != asio::error::would_block && ec != asio::error::try_again) co_return false;
    }
    for (;;) {
      c.expires_after(options.write_timeout);
      auto [ec, n] = co_await http::async_write_some(c.stream, sr, kNoThrow);
      if (ec == http::error::need_buffer) break;
      if (ec) co_return false;
      if (finished(sr)) break;
    }
    c.expires_never();
    co_return true;
  }

  // Whether the socket takes bytes now: with its not-sent low-water mark,
  // whether what it has not sent yet is below that mark.
  static bool writable_now(Conn& c) {
    pollfd p{.fd = c.stream.native_handle(), .events = POLLOUT, .revents = 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLOUT) != 0;
  }

  // Waits until the socket takes bytes; false, ending the connection, when
  // it does not within write_timeout or fails. Looked at first on this
  // thread: the reactor hears of a socket that becomes writable only once,
  // and that may have been before this wait was queued (the stream's job
  // found it full on another thread, or a write stopped at its share
  // rather than at what the socket took); full says it was, just now.
  Task<bool> wait_writable(Conn& c, bool full = false) {
    if (!full && writable_now(c)) co_return true;
    c.expires_after(options.write_timeout);
    auto [ec] = co_await c.stream.async_wait(tcp::socket::wait_write, kNoThrow);
    c.expires_never();
    co_return !ec;
  }

  // Moves the socket's low-water mark to the connection's share of the
  // kernel's memory now, as the number of connections writing replies
  // changes (socket_share.h) and as its reader shows how fast it takes
  // its bytes (socket_pace.h).
  static void follow_share(Conn& c) {
    const size_t mark = c.pace ? c.pace->mark(std::chrono::steady_clock::now()) : socket_share().low_water();
    // The body socket knows the mark last set, by the pool's sends too.
    if (c.body_socket) {
      c.body_socket->limit(mark);
      c.low_water = mark;
      return;
    }
    if (mark == c.low_water) return;
    error_code ignored;
    c.stream.set_option(NotSentLowWater(static_cast<int>(mark)), ignored);
    c.low_water = mark;
  }

  // What of head and then body is left once sent bytes of them went out,
  // at most most bytes of it: one write hands the socket no more than its
  // share.
  static std::array<asio::const_buffer, 2> unsent(std::string_view head, std::string_view body, size_t sent,
                                                  size_t most = SIZE_MAX) {
    std::array<asio::const_buffer, 2> rest{asio::buffer(head), asio::buffer(body)};
    if (sent < head.size()) {
      rest[0] += sent;
    } else {
      rest[0] = asio::const_buffer();
      rest[1] += sent - head.size();
    }
    if (rest[0].size() >= most) {
      rest[0] = asio::const_buffer(rest[0].data(), most);
      rest[1] = asio::const_buffer();
    } else if (rest[0].size() + rest[1].size() > most) {
      rest[1] = asio::const_buffer(rest[1].data(), most - rest[0].size());
    }
    return rest;
  }

  // Writes head and body as write_ready writes a serializer's bytes: what
  // the socket takes at once, then each write that makes no progress within
  // write_timeout ends the connection. A write of a held block that has to
  // wait is listed as stalled meanwhile.
  //
  // Each write hands the socket at most the connection's share and is made
  // only while the socket shows as writable (below half its mark), so that
  // it never holds much more than its mark and a half unsent: the kernel
  // fills its last segment whatever the mark, so writing on while it takes
  // bytes (or right after the stream's job sent) would add up to a
  // segment's worth past it each time.
  Task<bool> write_whole(Conn& c, std::string_view head, std::string_view body, const HeldBlock* held = nullptr) {
    const size_t total = head.size() + body.size();
    size_t sent = 0;
    std::optional<StallListing> listed;
    // A write of less than half the mark cannot take the socket much past
    // it: a small reply spares the look.
    bool ready = total < c.low_water / 2 || writable_now(c);
    while (sent < total) {
      if (!ready) {
        if (held != nullptr && !listed) listed.emplace(c, *held, c.progress_base + sent);
        if (!co_await wait_writable(c, true)) co_return false;
      }
      follow_share(c);
      error_code ec;
      const size_t n = c.stream.write_some(unsent(head, body, sent, c.low_water), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        ready = false;
        continue;
      }
      if (ec) co_return false;
      sent += n;
      note_sent(c, sent);
      ready = sent < total && writable_now(c);
    }
    c.expires_never();
    co_return true;
  }

  // Writes a built body as write_whole does, except that a large one whose
  // reader does not take it at once goes on from a spool file
  // (reply_spool.h): the body's memory and its room (res.room, room) are
  // given back once it is there, and the file stays listed in the spool
  // with its reader's progress, for the spool to cut when it is short and
  // the reader stopped. A spool that cannot take it leaves it to be sent
  // from memory.
  Task<bool> write_built(Conn& c, std::string_view head, Response& res, std::shared_ptr<ReplyRoom::Grant>& room,
                         const HeldBlock* held) {
    const Request* req = c.replying;
    if (res.body.size() < kSpooledReply || req == nullptr || req->spool == nullptr)
      co_return co_await write_whole(c, head, res.body, held);
    size_t sent = 0;
    const size_t total = head.size() + res.body.size();
    while (sent < total) {
      const auto rest = unsent(head, res.body, sent, c.low_water);
      error_code ec;
      const size_t n = c.stream.write_some(rest, ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) break;
      if (ec) co_return false;
      sent += n;
      // At its mark the socket takes only the rest of its last segment.
      if (sent < total && !writable_now(c)) break;
    }
    if (sent == total) co_return true;
    const size_t from = sent > head.size() ? sent - head.size() : 0;
    SpooledRest spooled = co_await spool_rest(*req->spool, req->decode_pool, c.party, std::move(res.body), from);
    const std::string_view head_left = head.substr(std::min(sent, head.size()));
    if (!spooled.file) {
      res.body = std::move(spooled.body);
      co_return co_await write_whole(c, head_left, std::string_view(res.body).substr(from), held);
    }
    room.reset();
    res.room.reset();
    // Progress counts the whole reply's bytes, those sent before too.
    c.progress_base = sent;
    SpooledListing listed(c, *spooled.file);
    if (!head_left.empty() && !co_await write_whole(c, head_left, {})) co_return false;
    for (uint64_t offset = 0; offset < spooled.file->size();) {
      follow_share(c);
      auto went = send_spooled(c.stream.native_handle(), *spooled.file, offset, c.low_water);
      if (!went) co_return false;
      note_sent(c, head_left.size() + offset);
      if (offset < spooled.file->size() && !co_await wait_writable(c)) co_return false;
    }
    co_return true;
  }

  // Writes res; false when the connection must end (the write failed, or a
  // streamed body failed or came out at another length than it declared).
  // The reader's progress is noted from the first write of the reply that
  // waits holding room on, for the reply room to tell a reader that stopped
  // from a slow one.
  Task<bool> write_response(Conn& c, Response& res, bool head, bool keep, unsigned version) {
    c.progress.reset();
    c.progress_base = 0;
    struct Forget {
      Conn& c;
      ~Forget() {
        c.progress.reset();
        if (c.pace) c.pace->idle();
      }
    } forget{c};
    const bool body_allowed = status_has_body(res.status);
    if (head || !body_allowed) co_return co_await write_bodiless(c, res, body_allowed, keep, version);
    // A body that can fill the socket counts among the writers that share
    // the kernel's memory while it is written.
    SocketShare::Writer writer;
    if (res.stream || res.body.size() > SocketShare::kLeast) {
      writer = socket_share().writing();
      if (!c.pace) {
        if (!c.acks) c.acks = std::make_shared<SocketAcks>(c.stream.native_handle());
        c.pace = std::make_shared<SocketPace>(socket_share(), [acks = c.acks] { return acks->acknowledged(); });
      }
      follow_share(c);
    }
    if (!res.stream) co_return co_await write_body(c, res, keep, version);
    co_return co_await write_streamed(c, res, keep, version);
  }

  // The head of a reply that sends no body: a HEAD's, or one whose status
  // has none.
  Task<bool> write_bodiless(Conn& c, Response& res, bool body_allowed, bool keep, unsigned version) {
    std::optional<uint64_t> length;
    if (body_allowed) length = res.stream ? res.content_length : std::optional<uint64_t>(res.body.size());
    http::response<http::empty_body> m(static_cast<http::status>(res.status), version);
    copy_headers(m, res);
    if (length) m.set(http::field::content_length, std::to_string(*length));
    m.keep_alive(keep);
    http::response_serializer<http::empty_body> sr(m);
    co_return co_await write_ready(c, sr);
  }

  // A reply whose body is whole in memory. A large body waits for room
  // beside the other large replies in flight, and holds it until its reader
  // has taken it (listed as stalled while its write waits); one that took
  // its room before it was built holds that.
  Task<bool> write_body(Conn& c, Response& res, bool keep, unsigned version) {
    std::shared_ptr<ReplyRoom::Grant> room;
    if (!res.room) room = co_await reply_room().acquire(res.body.size(), c.party);
    const HeldBlock whole{res.body.size()};
    const HeldBlock* held = res.room || room ? &whole : nullptr;
    if (std::optional<std::string> head_bytes = plain_head(res, keep, version))
      co_return co_await write_built(c, *head_bytes, res, room, held);
    http::response<http::string_body> m(static_cast<http::status>(res.status), version);
    copy_headers(m, res);
    m.body() = std::move(res.body);
    m.content_length(m.body().size());
    m.keep_alive(keep);
    http::response_serializer<http::string_body> sr(m);
    co_return co_await write_ready(c, sr);
  }

  // A reply whose body a stream makes: the head, then the stream's pieces.
  Task<bool> write_streamed(Conn& c, Response& res, bool keep, unsigned version) {
    http::response<http::buffer_body> m(static_cast<http::status>(res.status), version);
    copy_headers(m, res);
    if (res.content_length)
      m.content_length(*res.content_length);
    else
      m.chunked(true);
    m.keep_alive(keep);
    m.body().data = nullptr;
    m.body().more = true;
    http::response_serializer<http::buffer_body> sr(m);
    // The head alone: the body's bytes go out below, not through sr.
    sr.split(true);
    if (!co_await write_ready(c, sr)) co_return false;
    // The body's bytes go out framed and counted by the body socket, which
    // the stream may take to write them itself from the pool; the
    // connection lets go of it however the body ends.
    auto socket = std::make_shared<BodySocket>(c.stream.native_handle(), !res.content_length, res.content_length);
    c.body_socket = socket;
    socket->limit(c.low_water);
    if (c.pace) socket->follow(c.pace);
    struct LetGo {
      Conn& c;
      ~LetGo() {
        c.body_socket->release();
        // The pool's sends may have moved the socket's mark since.
        c.low_water = c.body_socket->mark();
        c.body_socket.reset();
      }
    } let_go{c};
    if (!co_await write_pieces(c, *res.stream, *socket, res.content_length)) co_return false;
    if (res.content_length) co_return socket->body_bytes() == *res.content_length;
    static constexpr std::string_view kLastChunk = "0\r\n\r\n";
    co_return co_await write_whole(c, kLastChunk, {});
  }

  // The stream's next piece; none when its client went meanwhile. A piece
  // that is not ready within this turn (it waits for room, or for a core)
  // has the client watched while it waits: a client gone gives up its
  // place in the room's queue at once, with its descriptor, rather than
  // when its turn comes and finds it gone, and its party's next request
  // is not kept behind it.
  Task<std::optional<Result<std::optional<std::string>>>> next_watched(Conn& c, BodyStream& stream) {
    const uint64_t wait = ++c.piece_waits;
    c.piece_wait = wait;
    asio::post(c.stream.get_executor(), [conn = c.shared_from_this(), wait] {
      if (conn->piece_wait == wait) watch_peer(conn);
    });
    std::optional<Result<std::optional<std::string>>> piece;
    try {
      piece = co_await stream.next();
    } catch (const std::exception&) {
      // The watch found the client gone and cancelled the wait.
    }
    c.piece_wait = 0;
    if (!piece) {
      co_await asio::this_coro::reset_cancellation_state();
      co_return std::nullopt;
    }
    stop_watching(c);
    co_return piece;
  }

  // Waits for the connection's turn in its thread's lane (back_lane.h);
  // false when the client went meanwhile.
  Task<bool> lane_turn(Conn& c) {
    bool cancelled = false;
    try {
      co_await c.lane->turn(asio::use_awaitable);
    } catch (const std::exception&) {
      // The connection was cancelled (its client gone) before the wait.
      cancelled = true;
    }
    if (cancelled) {
      co_await asio::this_coro::reset_cancellation_state();
      co_return false;
    }
    co_return !c.gone;
  }

  // Writes a stream's pieces through socket until the stream ends; false
  // when the connection must end.
  //
  // Past its first block a reply asks for its next one in its thread's
  // lane (back_lane.h): a crowd of slow readers wants its next blocks
  // together, and the requests queued on the thread meanwhile (a first
  // request, a commit, the next accept) then wait for a batch of the
  // crowd, not for all of it (while a crowd writes: BackLane::kCrowd).
  // Only the asking waits there, while the reply holds no room: a block
  // granted is written at once, since room held behind everyone else would
  // keep the replies that start (a fresh reader, a crowd that arrives)
  // waiting for room that does not turn over. A reply's first block is a
  // request's answer and goes at once.
  Task<bool> write_pieces(Conn& c, BodyStream& stream, BodySocket& socket, std::optional<uint64_t> length) {
    const bool direct = stream.attach(c.body_socket);
    const auto complete = [&] { return length && socket.body_bytes() == *length; };
    // Whether the next block is asked for in the lane: not for the first,
    // nor while the stream holds a block that found the socket full.
    bool in_lane = false;
    for (;;) {
      // A fast reader's blocks are few and large: it takes no turn.
      if (in_lane && socket_share().writers() >= BackLane::kCrowd && !(c.pace && c.pace->fast()) &&
          !co_await lane_turn(c))
        co_return false;
      // The stream's job may send the block itself: with the mark it
      // should have now.
      follow_share(c);
      // A body that fails ends here, before its last chunk: the client sees
      // a short body, never a complete-looking one.
      const auto asked = std::chrono::steady_clock::now();
      std::optional<Result<std::optional<std::string>>> next = co_await next_watched(c, stream);
      if (!next) co_return false;
      Result<std::optional<std::string>>& piece = *next;
      // The reader had nothing to take while its next block was made or
      // waited for room: a reader the server kept waiting is not judged
      // slow for it, and cut, when its block comes.
      if (c.progress) c.progress->waited(std::chrono::steady_clock::now() - asked);
      if (!piece) co_return false;
      if (!*piece) co_return true;
      std::string& bytes = **piece;
      if (bytes.empty()) {
        if (!direct) co_return true;
        // The stream found the socket full.
        if (!co_await wait_writable(c)) co_return false;
        in_lane = false;
        continue;
      }
      const HeldBlock held{bytes.capacity()};
      if (!direct && !socket.frame(bytes)) co_return false;
      // What the socket was given before this piece, which it counts whole.
      c.progress_base = socket.body_bytes() - std::min<uint64_t>(socket.body_bytes(), bytes.size());
      if (!co_await write_whole(c, bytes, {}, &held)) co_return false;
      in_lane = true;
      // The next block is asked for only once the socket can take bytes:
      // a reader that stopped then holds no block while it waits, and the
      // written block's memory goes rather than wait with it. Freed here,
      // not only left out of the stream's spares: the piece lives on in
      // this frame, and thousands of readers that stopped each kept a
      // block outside the reply room's bound.
      const bool ready = writable_now(c);
      if (ready) {
        stream.recycle(std::move(bytes));
        continue;
      }
      stream.recycle(std::string());
      const size_t freed = bytes.capacity();
      std::string().swap(bytes);
      note_large_free(freed);
      if (complete()) continue;
      if (!co_await wait_writable(c, true)) co_return false;
    }
  }

  // The reply to a request head that cannot be served; the connection then
  // closes.
  // received is what the parser was given and refused.
  static std::optional<Response> refuse_head(const error_code& ec, std::string_view received) {
    if (ec == http::error::header_limit) return plain_text(431, "the request head is too large");
    // The parser's own refusals of what it read; an end of stream, a
    // timeout or a reset gets no reply, and neither does another protocol
    // version, which is only closed.
    const error_code parse_error = http::error::bad_method;
    if (ec.category() != parse_error.category() || ec == http::error::end_of_stream ||
        ec == http::error::partial_message || ec == http::error::need_more)
      return std::nullopt;
    if (ec == http::error::bad_version && names_other_version(received)) return std::nullopt;
    return plain_text(400, "malformed request head: " + ec.message());
  }

  // The parser gives one refusal for a request line that is not HTTP/1.x
  // and for one that is but is broken (a bare LF ending it, a space inside
  // its target, "http/1.1"): only a well-formed line naming another major
  // version is a client of another protocol, which a reply would not help.
  static bool names_other_version(std::string_view received) {
    size_t end = received.find("\r\n");
    if (end == std::string_view::npos) return false;
    std::string_view line = received.substr(0, end);
    size_t first = line.find(' ');
    size_t last = line.rfind(' ');
    if (first == std::string_view::npos || first == last || line.find(' ', first + 1) != last) return false;
    std::string_view version = line.substr(last + 1);
    return version.size() > 5 && version.starts_with("HTTP/") && version[5] >= '0' && version[5] <= '9' &&
           version[5] != '1';
  }

  // Framing that the parser accepts but that would let the bytes after the
  // head be read as something other than the client meant (RFC 9112 3.2,
  // 6.1): the refusal, or none.
  static std::optional<Response> refuse_framing(const http::request<http::buffer_body>& head) {
    size_t hosts = 0;
    std::string codings;
    bool coded = false;
    for (const auto& f : head) {
      if (f.name() == http::field::host) ++hosts;
      if (f.name() == http::field::transfer_encoding) {
        coded = true;
        if (!codings.empty()) codings += ',';
        codings += std::string(f.value());
      }
    }
    if (head.version() == 11 && hosts != 1)
      return plain_text(400, hosts == 0 ? "a request needs a Host header" : "a request has one Host header");
    if (coded) {
      if (head.version() == 10) return plain_text(400, "an HTTP/1.0 request cannot have a Transfer-Encoding");
      // Only "chunked", once, and last: any other coding leaves the body's
      // end unknown.
      std::vector<std::string_view> list;
      std::string_view rest = codings;
      while (!rest.empty()) {
        size_t comma = rest.find(',');
        std::string_view item = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
        if (!item.empty()) list.push_back(item);
      }
      if (list.size() != 1 || !beast::iequals(list.back(), "chunked"))
        return plain_text(400, "unsupported Transfer-Encoding: only chunked is accepted");
    }
    return std::nullopt;
  }

  // An absolute-form target (RFC 9112 3.2.2) is served as its path and query.
  static std::string origin_form(std::string_view target) {
    for (std::string_view scheme : {"http://", "https://"}) {
      if (target.size() >= scheme.size() && beast::iequals(target.substr(0, scheme.size()), scheme)) {
        std::string_view rest = target.substr(scheme.size());
        size_t at = rest.find_first_of("/?");
        if (at == std::string_view::npos) return "/";
        if (rest[at] == '?') return "/" + std::string(rest.substr(at));
        return std::string(rest.substr(at));
      }
    }
    return std::string(target);
  }

  // How an exchange of request and reply leaves the connection.
  enum class Next : uint8_t {
    kKeep,    // kept for the next request
    kClose,   // closed now
    kLinger,  // closed once what the client still sends is read away
  };

  // A connection's life: wait for a request, answer it, write the reply,
  // and again while the connection is kept alive. Each exchange runs in a
  // frame of its own, so that what it needs (the head's parser, the
  // request) is not held by a connection waiting for its next request; the
  // idle wait runs here, so that such a connection holds no second frame.
  Task<void> session(std::shared_ptr<Conn> conn) {
    auto self = shared_from_this();
    Conn& c = *conn;
    // The parser keeps a chunk line or a trailer section in the buffer until
    // it is whole, and sets no limit of its own on either: without one here
    // a client could grow the buffer without end. Room for a whole head and
    // one read beyond it.
    beast::flat_buffer buffer(size_t{options.header_limit} + 65536);
    Next next = Next::kKeep;
    for (bool first = true; next == Next::kKeep; first = false) {
      if (buffer.size() > 0) {
        // A pipelined request: its turn comes after the other connections'
        // work already waiting, as it would after a write that waited.
        if (!first) co_await asio::post(c.stream.get_executor(), asio::use_awaitable);
      } else {
        if (!begin_idle(c, buffer, first)) break;
        // A client sends its first request as it connects, so it is here by
        // now as a rule: read at once. A wait would take a turn of the
        // reactor and one of this thread's queue, each behind the work of
        // every other connection here.
        if (!first || !read_ready(c, buffer)) {
          auto [ec] = co_await c.stream.async_wait(tcp::socket::wait_read, kNoThrow);
          if (ec || !co_await read_arrived(c, buffer)) break;
        }
      }
      next = co_await exchange(conn, buffer, first);
    }
    co_await close(c, next == Next::kLinger);
  }

  // Before the wait for a request: shutdown may close the connection now,
  // and the wait has its deadline. False when shutdown has begun.
  bool begin_idle(Conn& c, beast::flat_buffer& buffer, bool first) {
    c.idle = true;
    if (draining) return false;
    c.expires_after(first ? options.head_timeout : options.idle_timeout);
    // Wait for the first byte without a buffer, so that an idle connection
    // holds no read buffer while it waits.
    buffer.shrink_to_fit();
    return true;
  }

  // Reads what has arrived of a request, if anything has; false when
  // nothing has (the buffer is then let go of again, as for a wait) or the
  // client closed, which the wait then meets.
  bool read_ready(Conn& c, beast::flat_buffer& buffer) {
    error_code ec;
    const size_t n = c.stream.read_some(buffer.prepare(4096), ec);
    if (ec || n == 0) {
      buffer.shrink_to_fit();
      return false;
    }
    buffer.commit(n);
    return true;
  }

  // Reads the bytes that ended the wait for a request now rather than in
  // another turn of the event loop (the socket is non-blocking); false when
  // the client closed or the read failed.
  Task<bool> read_arrived(Conn& c, beast::flat_buffer& buffer) {
    error_code ec;
    size_t n = c.stream.read_some(buffer.prepare(4096), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      auto [later_ec, later_n] = co_await c.stream.async_read_some(buffer.prepare(4096), kNoThrow);
      ec = later_ec;
      n = later_n;
    }
    if (ec || n == 0) co_return false;
    buffer.commit(n);
    co_return true;
  }

  // One request and its reply: the head, the application's answer, the
  // reply written, then the body bytes the application left unread.
  Task<Next> exchange(std::shared_ptr<Conn> conn, beast::flat_buffer& buffer, bool first) {
    Conn& c = *conn;
    c.idle = false;
    // The first request's head counts from the connection's opening.
    if (!first) c.expires_after(options.head_timeout);
    Head head = co_await read_head(c, buffer);
    if (!head.parser) co_return head.next;
    const auto& fields = head.parser->get();
    const unsigned version = fields.version();
    const bool keep_asked = fields.keep_alive();
    const bool expect_continue = version == 11 && expects_continue(fields);
    Request req = to_request(fields);
    req.peer = c.peer;
    ++c.request;
    c.handling = true;
    EngineBody body(conn, buffer, std::move(head.parser), options, expect_continue);
    req.set_body_source(&body);
    req.set_gone_token(conn->gone_token);
    if (body.state() == EngineBody::State::kRead) {
      // No body: the parser is gone with its fields (the head is copied
      // into req), and so goes an empty read buffer, since a handler may
      // wait for minutes (a long poll) and so would every waiting request.
      if (buffer.size() == 0) buffer.shrink_to_fit();
      // Read whole, so the client is watched while the handler works.
      watch_peer_soon(conn);
    }

    Response res = co_await answer(c, req);
    if (c.gone) co_return Next::kClose;
    c.party = party_of(req);

    const Unread unread = unread_body(body, keep_asked);
    const bool keep = keep_asked && unread != Unread::kClose && unread != Unread::kLinger && !draining;
    c.replying = &req;
    const bool written = co_await write_response(c, res, req.method == Method::kHead, keep, version);
    c.replying = nullptr;
    res = Response{};
    if (!written || !keep) co_return unread == Unread::kLinger ? Next::kLinger : Next::kClose;
    if (unread == Unread::kSkip && !co_await skip_body(c, buffer, *body.parser())) co_return Next::kClose;
    co_return Next::kKeep;
  }

  // A request head read and checked: its parser, or none when the
  // connection ends (next says how; a head that deserves a refusal has had
  // it written).
  struct Head {
    std::unique_ptr<HeadParser> parser;
    Next next = Next::kClose;
  };

  Task<Head> read_head(Conn& c, beast::flat_buffer& buffer) {
    auto parser = std::make_unique<HeadParser>();
    parser->header_limit(options.header_limit);
    parser->body_limit(boost::none);
    // A head that came whole in the bytes at hand is parsed here; the parser
    // takes nothing of one that is not whole yet, and the read below goes on
    // from there.
    error_code ec;
    if (buffer.size() > 0) {
      buffer.consume(parser->put(buffer.data(), ec));
      if (ec == http::error::need_more) ec = {};
    }
    if (!ec && !parser->is_header_done()) {
      auto [read_ec, n] = co_await http::async_read_header(c.stream, buffer, *parser, kNoThrow);
      ec = read_ec;
    }
    c.expires_never();
    if (ec) {
      std::string_view received(static_cast<const char*>(buffer.data().data()), buffer.size());
      std::optional<Response> refusal = refuse_head(ec, received);
      if (!refusal) co_return Head{};
      (void)co_await write_response(c, *refusal, false, false, 11);
      co_return Head{nullptr, Next::kLinger};
    }
    const unsigned version = parser->get().version();
    if (version != 10 && version != 11) co_return Head{};
    if (std::optional<Response> refusal = refuse_framing(parser->get())) {
      (void)co_await write_response(c, *refusal, false, false, version);
      co_return Head{nullptr, Next::kLinger};
    }
    co_return Head{std::move(parser), Next::kKeep};
  }

  // The request as the application sees it.
  static Request to_request(const http::request<http::buffer_body>& head) {
    Request req;
    req.method = method_of(head.method());
    req.method_text = std::string(head.method_string());
    req.target = origin_form(head.target());
    req.headers.reserve(static_cast<size_t>(std::distance(head.begin(), head.end())));
    for (const auto& f : head) req.headers.push_back({std::string(f.name_string()), std::string(f.value())});
    return req;
  }

  static bool expects_continue(const http::request<http::buffer_body>& head) {
    auto it = head.find(http::field::expect);
    return it != head.end() && beast::iequals(it->value(), "100-continue");
  }

  // The application's reply to req. Its client is watched meanwhile (see
  // EngineBody and watch_peer): one gone cancels the handler, which then
  // gives nothing worth writing (c.gone).
  Task<Response> answer(Conn& c, Request& req) {
    Response res;
    try {
      res = co_await app(req);
    } catch (const std::exception& e) {
      // A handler cancelled because its client went away unwinds here.
      if (!c.gone) res = internal_error(Error::msg(std::string("a request handler failed: ") + e.what()));
    }
    c.handling = false;
    stop_watching(c);
    co_await asio::this_coro::reset_cancellation_state();
    co_return res;
  }

  // What becomes of body bytes the application did not read, which must
  // not be taken for the next request.
  enum class Unread : uint8_t {
    kNone,    // none are left
    kSkip,    // a small body, read away after the reply
    kClose,   // the connection closes: the client was never told to send it
    kLinger,  // the connection closes once what the client sends is read away
  };

  Unread unread_body(const EngineBody& body, bool keep) const {
    if (body.state() == EngineBody::State::kBroken || body.state() == EngineBody::State::kReading)
      return Unread::kLinger;
    const HeadParser* parser = body.parser();
    if (body.state() != EngineBody::State::kUntouched || parser == nullptr || parser->is_done())
      return Unread::kNone;
    auto declared = parser->content_length();
    if (keep && !body.awaiting_continue() && !parser->chunked() && declared && *declared <= options.drain_limit)
      return Unread::kSkip;
    return body.awaiting_continue() ? Unread::kClose : Unread::kLinger;
  }

  // Reads away the small body of a request already answered; false when it
  // did not come whole in time or shutdown began. One deadline for the
  // whole body, however slowly it comes, and shutdown may close the
  // connection meanwhile.
  Task<bool> skip_body(Conn& c, beast::flat_buffer& buffer, HeadParser& parser) {
    c.idle = true;
    if (draining) co_return false;
    c.expires_after(options.skip_time);
    parser.body_limit(options.drain_limit);
    // On the heap: a coroutine frame's memory is recycled for later frames,
    // and a small frame that waits for minutes must not sit in this room.
    constexpr size_t kScratch = 4096;
    auto scratch = std::make_unique<char[]>(kScratch);
    bool skipped = true;
    while (!parser.is_done()) {
      parser.get().body().data = scratch.get();
      parser.get().body().size = kScratch;
      auto [ec, n] = co_await http::async_read_some(c.stream, buffer, parser, kNoThrow);
      // Shutdown cancels only a read in progress: one that began after it
      // would wait out the whole deadline.
      if ((ec && ec != http::error::need_buffer) || draining) {
        skipped = false;
        break;
      }
    }
    c.expires_never();
    co_return skipped;
  }

  // Closes the connection. With linger, the sending side is shut first and
  // what the client still sends is read away for a short while, so that the
  // reply is not lost to a reset caused by unread request bytes. The while
  // is bounded as a whole: a client that keeps sending a byte now and then
  // does not keep the connection, and shutdown ends it at once.
  Task<void> close(Conn& c, bool linger) {
    error_code ignored;
    c.idle = true;
    if (linger && c.stream.is_open() && !draining) {
      c.stream.shutdown(tcp::socket::shutdown_send, ignored);
      // On the heap: a coroutine frame's memory is recycled for later
      // frames, and a small frame that waits for minutes must not sit in
      // room this size.
      constexpr size_t kScratch = 16384;
      auto scratch = std::make_unique<char[]>(kScratch);
      size_t total = 0;
      const auto end = std::chrono::steady_clock::now() + options.linger_time;
      c.expires_after(options.linger_time);
      while (total < (8u << 20)) {
        auto [ec, n] = co_await c.stream.async_read_some(asio::buffer(scratch.get(), kScratch), kNoThrow);
        // As in skip_body: a read begun after shutdown cancelled the last
        // one would not be cancelled.
        if (ec || draining || std::chrono::steady_clock::now() >= end) break;
        total += n;
      }
    }
    c.stream.shutdown(tcp::socket::shutdown_both, ignored);
    c.close();
    c.done = true;
    c.timer.cancel();
  }
};

Result<std::unique_ptr<HttpServer>> HttpServer::bind(asio::io_context& io,
                                                    const SocketAddress& address, Handler app,
                                                    HttpOptions options) {
  return bind(std::vector<asio::io_context*>{&io}, address, std::move(app), options);
}

Result<std::unique_ptr<HttpServer>> HttpServer::bind(std::vector<asio::io_context*> ios,
                                                    const SocketAddress& address, Handler app,
                                                    HttpOptions options) {
  if (ios.empty()) fatal("an HTTP server without an io_context");
  reply_room().set_limit(options.reply_memory);
  // Request bodies have a bound of their own, as large.
  body_room().set_limit(options.reply_memory);
  auto impl = std::make_shared<Impl>(std::move(ios), std::move(app), options);
  tcp::endpoint ep = to_endpoint(address);
  error_code ec;
  auto failed = [&] {
    return fail(Error::os(ec.value()).context(fmt::format("bind {}", address.fmt())));
  };
  impl->acceptor.open(ep.protocol(), ec);
  if (ec) return failed();
  impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (ec) return failed();
  impl->acceptor.bind(ep, ec);
  if (ec) return failed();
  impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return failed();
  // The accept loop takes what is queued without waiting (accept_loop).
  impl->acceptor.non_blocking(true, ec);
  if (ec) return failed();
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

HttpServer::~HttpServer() {
  shutdown();
}

Result<SocketAddress> HttpServer::local_address() const {
  error_code ec;
  tcp::endpoint ep = impl_->acceptor.local_endpoint(ec);
  if (ec) return fail(Error::os(ec.value()));
  return from_endpoint(ep);
}

void HttpServer::start() {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->draining || impl_->accepting) return;
    impl_->accepting = true;
  }
  auto impl = impl_;
  asio::co_spawn(impl->acceptor.get_executor(), impl->accept_loop(), [impl](std::exception_ptr) {
    std::lock_guard lock(impl->mu);
    impl->accepting = false;
    if (impl->drained_locked()) impl->drained_cv.notify_all();
  });
}

void HttpServer::shutdown() {
  std::vector<std::shared_ptr<Conn>> open;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->draining) return;
    impl_->draining = true;
    open.assign(impl_->conns.begin(), impl_->conns.end());
    if (impl_->drained_locked()) impl_->drained_cv.notify_all();
  }
  auto impl = impl_;
  asio::post(impl->acceptor.get_executor(), [impl] {
    error_code ignored;
    impl->acceptor.close(ignored);
    impl->end_grace(std::make_shared<asio::steady_timer>(impl->acceptor.get_executor()), impl->options.drain_grace);
  });
  for (auto& conn : open) {
    asio::post(conn->stream.get_executor(), [conn] {
      if (!conn->idle) return;
      // The waiting read ends with an error and the session closes.
      error_code ignored;
      conn->stream.cancel(ignored);
    });
  }
}

void HttpServer::wait_drained() {
  std::unique_lock lock(impl_->mu);
  impl_->drained_cv.wait(lock, [&] { return impl_->drained_locked(); });
}

size_t HttpServer::connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->conns.size();
}

}  // namespace tolvo::server
