// Party: whom a request's share of the server's shared rooms (reply and
// body memory, the disk that holds what waits on slow peers) is counted
// against, so that one party's slow or many connections wait behind each
// other and not in front of everyone else's.
//
// A signed-in request is its user's, however many tokens, cookies or
// connections the user has; a request with no user (a sign-in, a public
// link) is its client address's. Two parties never share a key: the kinds
// are kept apart by the key's first byte.
#ifndef TOLVO_SERVER_PARTY_H_
#define TOLVO_SERVER_PARTY_H_

#include <string>
#include <string_view>

namespace tolvo::server {

class Request;

// The key of req's party: "u" then the user's name; "a" then the client's
// IP address (without its port); "" when neither is known (a request made
// by a test), which is one party of its own.
std::string party_of(const Request& req);
// The key of the party of the user named name.
std::string user_party(std::string_view name);
// Whether key is a party with no user (a client address's).
bool anonymous_party(std::string_view key);

}  // namespace tolvo::server

#endif  // TOLVO_SERVER_PARTY_H_
