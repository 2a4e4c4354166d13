// What the layers of the request pipeline learn about a request and attach
// to it for later layers and handlers: one typed slot per kind, each empty
// until the layer that owns it fills it.
#ifndef TOLVO_SERVER_EXTENSIONS_H_
#define TOLVO_SERVER_EXTENSIONS_H_

#include <cstdint>
#include <optional>
#include <string>

#include "protocol/access.h"
#include "protocol/id.h"

namespace tolvo::server {

// The folder segment of the path as the request sent it, when that was a
// former name and the path was rewritten to the current one.
struct AskedAs {
  std::string name;
};

// The authenticated user.
struct Caller {
  std::string name;
};

// The BLAKE3 digest of the token the request was authenticated with (the
// bearer token, or the token a session cookie was made from). Never logged.
struct Presented {
  protocol::Hash digest;
};

// The caller's level on the folder of /v1/ns/{ns}.
struct Allowed {
  protocol::Access level = protocol::Access::kRead;
};

// How a view was reached.
struct ViewVia {
  enum class Kind : uint8_t { kFolder, kShare, kLink };
  Kind kind = Kind::kFolder;
  protocol::Id share;  // for kShare

  static ViewVia folder() { return {Kind::kFolder, {}}; }
  static ViewVia shared(const protocol::Id& id) { return {Kind::kShare, id}; }
  static ViewVia link() { return {Kind::kLink, {}}; }
};

// What a request may see. folder is the folder's current name, however the
// request spelled it, so that names compare byte for byte; root all zero is
// the folder's root directory.
struct View {
  std::string folder;
  std::optional<std::string> user;  // none for a public link
  protocol::Id root;
  protocol::Access level = protocol::Access::kRead;
  ViewVia via;
};

// A public link's expiry in Unix seconds; none: it never expires. Set with
// the link's View.
struct LinkExpires {
  std::optional<int64_t> at;
};

struct Extensions {
  std::optional<AskedAs> asked_as;
  std::optional<Caller> caller;
  std::optional<Presented> presented;
  std::optional<Allowed> allowed;
  std::optional<View> view;
  std::optional<LinkExpires> link_expires;
};

}  // namespace tolvo::server

#endif  // TOLVO_SERVER_EXTENSIONS_H_
