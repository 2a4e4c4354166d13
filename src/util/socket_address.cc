/*
 * Parses and prints the literal IP-and-port text the server listens on, using inet_pton and
 * inet_ntop so that only numeric addresses are accepted and printing gives their standard form.
 */
#include "util/socket_address.h"

#include <arpa/inet.h>

#include <cstring>

#include <fmt/format.h>

namespace tolvo {

namespace {

constexpr char kSyntax[] = "invalid socket address syntax";

// Decimal digits only, no sign, at most 65535.
bool parse_port(std::string_view text, uint16_t* port) {
  // The bound is checked after each digit, so the sum never grows far past 65535; "65536" fails on
  // its last digit, and "-1" or "+1" fail on their sign.
  if (text.empty()) return false;
  uint32_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<uint32_t>(c - '0');
    if (n > 65535) return false;
  }
  *port = static_cast<uint16_t>(n);
  return true;
}

}  // namespace

std::expected<SocketAddress, std::string> SocketAddress::parse(std::string_view text) {
  SocketAddress a;
  std::string host;
  std::string_view port;
  // A leading bracket means IPv6: the host lies between the brackets, and the port must follow
  // "]:" directly.
  if (!text.empty() && text.front() == '[') {
    size_t close = text.find(']');
    // The middle test refuses "[::1]", which has nothing after its bracket.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::unexpected(kSyntax);
    }
    host.assign(text.substr(1, close - 1));
    port = text.substr(close + 2);
    a.family = Family::kV6;
  } else {
    // Otherwise the last colon splits host from port, so "::1:8733" gets the host "::1", which the
    // IPv4 parse then refuses.
    size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::unexpected(kSyntax);
    host.assign(text.substr(0, colon));
    port = text.substr(colon + 1);
    a.family = Family::kV4;
  }
  // inet_pton reads up to a NUL; one inside the text must not end it early.
  if (host.find('\0') != std::string::npos) return std::unexpected(kSyntax);
  int af = a.family == Family::kV4 ? AF_INET : AF_INET6;
  if (inet_pton(af, host.c_str(), a.ip.data()) != 1) return std::unexpected(kSyntax);
  // The port is parsed last, straight into the address being built.
  if (!parse_port(port, &a.port)) return std::unexpected(kSyntax);
  return a;
}

std::string SocketAddress::fmt() const {
  char buf[INET6_ADDRSTRLEN] = {};
  int af = family == Family::kV4 ? AF_INET : AF_INET6;
  inet_ntop(af, ip.data(), buf, sizeof buf);
  // IPv6 is bracketed so that the port's colon stays apart from the address's own colons.
  if (family == Family::kV4) return fmt::format("{}:{}", buf, port);
  return fmt::format("[{}]:{}", buf, port);
}

}  // namespace tolvo
