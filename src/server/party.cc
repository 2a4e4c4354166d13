/*
 * Turns a request into the key its share of shared rooms is counted against: "u" plus the caller's
 * or view's user name, else "a" plus the client's raw address bytes.
 */
#include "server/party.h"

#include <string>

#include "server/http.h"

namespace tolvo::server {

std::string party_of(const Request& req) {
  if (req.ext.caller) return user_party(req.ext.caller->name);
  if (req.ext.view && req.ext.view->user) return user_party(*req.ext.view->user);
  if (!req.peer) return {};
  // The key holds the raw address bytes, not text: an IPv4 peer gives "a" plus 4 bytes (5 in all),
  // an IPv6 peer "a" plus 16.
  const size_t bytes = req.peer->family == SocketAddress::Family::kV4 ? 4 : 16;
  return "a" + std::string(reinterpret_cast<const char*>(req.peer->ip.data()), bytes);
}

std::string user_party(std::string_view name) { return "u" + std::string(name); }

bool anonymous_party(std::string_view key) { return key.starts_with('a'); }

}  // namespace tolvo::server
