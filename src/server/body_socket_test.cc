#include "server/body_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

namespace tolvo::server {
namespace {

// Both ends of a local stream socket, the sender's buffer as small as the
// system allows.
struct Pair {
  int send = -1;
  int recv = -1;
  explicit Pair(bool small_buffer = true) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) throw std::runtime_error("socketpair");
    send = fds[0];
    recv = fds[1];
    int small = 1;
    if (small_buffer) ::setsockopt(send, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  }
  ~Pair() {
    ::close(send);
    ::close(recv);
  }
  // Everything the receiving end holds now.
  std::string drain() const {
    std::string out;
    char buf[65536];
    for (;;) {
      const ssize_t n = ::recv(recv, buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
};

TEST(BodySocketTest, FramesPiecesAsChunksOrAsTheyAreWithinTheLength) {
  struct Case {
    bool chunked;
    std::optional<uint64_t> length;
    std::string piece;
    bool taken;
    std::string framed;
  };
  const Case cases[] = {
      {false, 5, "hello", true, "hello"},
      {false, 4, "hello", false, "hello"},
      {true, std::nullopt, "hello", true, "5\r\nhello\r\n"},
      {true, std::nullopt, std::string(300, 'x'), true, "12c\r\n" + std::string(300, 'x') + "\r\n"},
      {true, std::nullopt, std::string(16, 'y'), true, "10\r\n" + std::string(16, 'y') + "\r\n"},
  };
  for (const Case& c : cases) {
    BodySocket socket(-1, c.chunked, c.length);
    std::string piece = c.piece;
    EXPECT_EQ(socket.frame(piece), c.taken) << c.framed;
    EXPECT_EQ(piece, c.framed);
    EXPECT_EQ(socket.body_bytes(), c.taken ? c.piece.size() : 0u);
  }
  // A block with no spare room is framed at its size, not grown by half.
  BodySocket socket(-1, true, std::nullopt);
  std::string block(100000, 'z');
  block.shrink_to_fit();
  ASSERT_TRUE(socket.frame(block));
  EXPECT_LT(block.capacity(), 100100u);
}

// What the socket does not take is left, framed, in the piece; the bytes
// sent and the bytes left are the framed piece exactly.
TEST(BodySocketTest, ASendTakesWhatTheSocketTakesAndLeavesTheRestFramed) {
  for (bool chunked : {false, true}) {
    Pair pair;
    BodySocket socket(pair.send, chunked, std::nullopt);
    std::string whole;
    for (int i = 0; i < 200000; ++i) whole.push_back(static_cast<char>('a' + i % 23));
    std::string expected = whole;
    BodySocket framer(-1, chunked, std::nullopt);
    ASSERT_TRUE(framer.frame(expected));

    std::string piece = whole;
    ASSERT_EQ(socket.send_now(piece), BodySocket::Sent::kPart) << chunked;
    const std::string sent = pair.drain();
    EXPECT_FALSE(sent.empty());
    EXPECT_EQ(sent + piece, expected) << chunked;
    EXPECT_EQ(socket.body_bytes(), whole.size());
    EXPECT_TRUE(socket.writable());

    // A piece the socket takes whole is left as it was.
    std::string small = "tail";
    ASSERT_EQ(socket.send_now(small), BodySocket::Sent::kAll);
    EXPECT_EQ(small, "tail");
    EXPECT_EQ(pair.drain(), chunked ? "4\r\ntail\r\n" : "tail");
  }
}

// A socket that would take the whole piece is handed at most the limit,
// wherever it falls in the framing (a chunk's size line, its bytes, its
// end), and the rest is left framed.
TEST(BodySocketTest, ASendHandsTheSocketAtMostItsLimit) {
  std::string whole;
  for (int i = 0; i < 1000; ++i) whole.push_back(static_cast<char>('a' + i % 23));
  for (bool chunked : {false, true}) {
    std::string expected = whole;
    BodySocket framer(-1, chunked, std::nullopt);
    ASSERT_TRUE(framer.frame(expected));
    for (size_t limit : {1, 3, 5, 500, 1000, 1005, 1006, 1007, 5000}) {
      SCOPED_TRACE(::testing::Message() << "chunked " << chunked << ", limit " << limit);
      Pair pair(/*small_buffer=*/false);
      BodySocket socket(pair.send, chunked, std::nullopt);
      socket.limit(limit);
      std::string piece = whole;
      const BodySocket::Sent sent = socket.send_now(piece);
      const std::string went = pair.drain();
      EXPECT_EQ(went.size(), std::min(limit, expected.size()));
      if (limit >= expected.size()) {
        EXPECT_EQ(sent, BodySocket::Sent::kAll);
        EXPECT_EQ(went, expected);
      } else {
        EXPECT_EQ(sent, BodySocket::Sent::kPart);
        EXPECT_EQ(went + piece, expected);
      }
      EXPECT_EQ(socket.body_bytes(), whole.size());
    }
  }
}

// A full socket takes nothing and the piece comes back whole, framed; past
// the length, after the connection let go, or once the peer is gone nothing
// is sent.
TEST(BodySocketTest, FullSocketLengthReleaseAndAGonePeer) {
  Pair pair;
  BodySocket socket(pair.send, true, 20);
  std::string filler(1 << 20, 'f');
  BodySocket raw(pair.send, false, std::nullopt);
  ASSERT_EQ(raw.send_now(filler), BodySocket::Sent::kPart);
  EXPECT_FALSE(raw.writable());
  std::string piece = "abc";
  ASSERT_EQ(socket.send_now(piece), BodySocket::Sent::kPart);
  EXPECT_EQ(piece, "3\r\nabc\r\n");

  std::string long_piece(18, 'l');
  EXPECT_EQ(socket.send_now(long_piece), BodySocket::Sent::kFailed);
  EXPECT_EQ(long_piece, std::string(18, 'l'));
  EXPECT_EQ(socket.body_bytes(), 3u);

  socket.release();
  std::string after = "x";
  EXPECT_EQ(socket.send_now(after), BodySocket::Sent::kFailed);
  EXPECT_FALSE(socket.writable());

  ::shutdown(pair.recv, SHUT_RDWR);
  pair.drain();
  std::string to_gone = "y";
  BodySocket gone(pair.send, false, std::nullopt);
  BodySocket::Sent sent = BodySocket::Sent::kAll;
  for (int i = 0; i < 4 && sent != BodySocket::Sent::kFailed; ++i) sent = gone.send_now(to_gone);
  EXPECT_EQ(sent, BodySocket::Sent::kFailed);
}

}  // namespace
}  // namespace tolvo::server
