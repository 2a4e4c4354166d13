#include "server/party.h"

#include <gtest/gtest.h>

#include "server/http.h"

namespace tolvo::server {
namespace {

SocketAddress address(std::string_view text) { return SocketAddress::parse(text).value(); }

TEST(PartyTest, UsersAcrossConnectionsAndAddressesWithoutAUser) {
  Request a;
  a.peer = address("10.0.0.1:4000");
  Request b;
  b.peer = address("10.0.0.1:4001");
  EXPECT_EQ(party_of(a), party_of(b)) << "one address, two connections";

  Request c;
  c.peer = address("10.0.0.2:4000");
  EXPECT_NE(party_of(a), party_of(c));

  // A user is one party whatever address the requests come from, and never
  // the party of an address that happens to spell the same bytes.
  a.ext.caller = Caller{"alice"};
  c.ext.caller = Caller{"alice"};
  EXPECT_EQ(party_of(a), party_of(c));
  Request viewer;
  viewer.ext.view = View{"cloud", std::string("alice"), {}, protocol::Access::kRead, ViewVia::folder()};
  EXPECT_EQ(party_of(viewer), party_of(a));
  Request link;
  link.peer = address("[::1]:80");
  link.ext.view = View{"cloud", std::nullopt, {}, protocol::Access::kRead, ViewVia::link()};
  EXPECT_NE(party_of(link), party_of(a));
  EXPECT_NE(party_of(link), party_of(Request{}));
}

}  // namespace
}  // namespace tolvo::server
