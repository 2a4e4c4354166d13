/*
 * Checks that numeric IPv4 addresses and bracketed IPv6 addresses with a port parse and print in
 * standard form, and that names, missing or out-of-range ports, stray spaces, embedded NULs and
 * wrong bracketing are all refused with one message.
 */
#include "util/socket_address.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tolvo {
namespace {

TEST(SocketAddressTest, AcceptsAddressesWithPorts) {
  struct Case {
    std::string text;
    SocketAddress::Family family;
    uint16_t port;
    std::string fmt;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:8733", SocketAddress::Family::kV4, 8733, "127.0.0.1:8733"},
      {"0.0.0.0:0", SocketAddress::Family::kV4, 0, "0.0.0.0:0"},
      {"10.1.2.3:65535", SocketAddress::Family::kV4, 65535, "10.1.2.3:65535"},
      {"[::1]:8733", SocketAddress::Family::kV6, 8733, "[::1]:8733"},
      {"[::]:80", SocketAddress::Family::kV6, 80, "[::]:80"},
      {"[2001:DB8::1]:443", SocketAddress::Family::kV6, 443, "[2001:db8::1]:443"},
      {"[::ffff:1.2.3.4]:1", SocketAddress::Family::kV6, 1, "[::ffff:1.2.3.4]:1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto a = SocketAddress::parse(c.text);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->family, c.family);
    EXPECT_EQ(a->port, c.port);
    EXPECT_EQ(a->fmt(), c.fmt);
  }
  // An IPv4 address fills the array from its first byte; for ::1 the only byte set is the last.
  EXPECT_EQ(SocketAddress::parse("127.0.0.1:8733")->ip[0], 127);
  EXPECT_EQ(SocketAddress::parse("[::1]:1")->ip[15], 1);
}

TEST(SocketAddressTest, RefusesNamesAndMalformedText) {
  for (const std::string& text : std::vector<std::string>{"localhost:8733", "example.com:80", "127.0.0.1", "127.0.0.1:", "127.0.0.1:65536",
        "127.0.0.1:-1", "127.0.0.1:+1", "127.0.0.1:80 ", " 127.0.0.1:80", "1.2.3:80", "::1:8733",
        "[::1]", "[::1]8733", "[::1:8733", "[127.0.0.1]:80", "::1", "", ":80",
        std::string("127.0.0.1\0:80", 13), "256.0.0.1:80"}) {
    SCOPED_TRACE(text);
    auto a = SocketAddress::parse(text);
    ASSERT_FALSE(a.has_value());
    // Every refusal carries the same text, whatever its cause.
    EXPECT_EQ(a.error(), "invalid socket address syntax");
  }
}

}  // namespace
}  // namespace tolvo
