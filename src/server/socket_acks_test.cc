#include "server/socket_acks.h"

#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include <boost/asio.hpp>
#include <gtest/gtest.h>

#include "util/eventually_testing.h"

namespace tolvo::server {
namespace {

using boost::asio::ip::tcp;

// What the peer read is counted as it acknowledges it, and nothing once
// the connection let go of the descriptor.
TEST(SocketAcksTest, CountsWhatThePeerAcknowledgedUntilLetGo) {
  boost::asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  tcp::socket server = acceptor.accept();

  SocketAcks acks(server.native_handle());
  const std::optional<uint64_t> before = acks.acknowledged();
  ASSERT_TRUE(before.has_value());
  const std::string bytes(100'000, 'x');
  // The client reads beside the write: the kernel need not buffer them all.
  std::string got(bytes.size(), '\0');
  std::thread reader([&] { boost::asio::read(client, boost::asio::buffer(got)); });
  boost::asio::write(server, boost::asio::buffer(bytes));
  reader.join();
  EXPECT_EQ(got, bytes);
  EXPECT_TRUE(tolvo::testing::eventually([&] { return acks.acknowledged() >= *before + bytes.size(); }))
      << acks.acknowledged().value_or(0) - *before;
  acks.release();
  EXPECT_EQ(acks.acknowledged(), std::nullopt);
}

// A descriptor that is not a TCP socket has nothing to tell.
TEST(SocketAcksTest, NothingFromWhatIsNotTcp) {
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  SocketAcks acks(pipe_ends[0]);
  EXPECT_EQ(acks.acknowledged(), std::nullopt);
  ::close(pipe_ends[0]);
  ::close(pipe_ends[1]);
}

}  // namespace
}  // namespace tolvo::server
