#include "server/party.h"

#include <string>

namespace tolvo::server {

std::string party_of(const Request& req) {
  if (req.ext.caller) return "u" + req.ext.caller->name;
  if (req.ext.view && req.ext.view->user) return "u" + *req.ext.view->user;
  if (!req.peer) return {};
  const size_t bytes = req.peer->family == SocketAddress::Family::kV4 ? 4 : 16;
  return "a" + std::string(reinterpret_cast<const char*>(req.peer->ip.data()), bytes);
}

}  // namespace tolvo::server
