// An IP address and a port, as `serve` listens on it.
#ifndef TOLVO_UTIL_SOCKET_ADDRESS_H_
#define TOLVO_UTIL_SOCKET_ADDRESS_H_

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace tolvo {

struct SocketAddress {
  enum class Family : uint8_t { kV4, kV6 };

  Family family = Family::kV4;
  // Network byte order; an IPv4 address takes the first four bytes, the rest
  // stay zero.
  std::array<uint8_t, 16> ip{};
  uint16_t port = 0;

  // Parses "a.b.c.d:port" or "[ipv6]:port". Names are never looked up: a host
  // name is refused like any other malformed text, so that what the server
  // binds is exactly what was written.
  static std::expected<SocketAddress, std::string> parse(std::string_view text);

  // The same standard form: "127.0.0.1:8733", "[::1]:8733".
  std::string fmt() const;

  bool operator==(const SocketAddress&) const = default;
};

}  // namespace tolvo

#endif  // TOLVO_UTIL_SOCKET_ADDRESS_H_
