// The one check of a view's level against what an operation needs, with
// the 403 text that fits how the view was reached. Every route that changes
// or manages a folder passes it after its inputs are read, whichever prefix
// reached it, so a malformed body is refused before a 403.
//
// Texts, chosen in this order when the view is below need:
// - through a public link: "a public link only reads";
// - manage needed: "only a manager of folder {folder} shares what is in it";
// - through a share: "this was shared with you to read only";
// - a member: "folder {folder} is read-only for user {user}" (empty user
//   text when the view has none).
// A member route whose refusal names what it may not do (the sync API's
// access and rename routes) passes its own member text instead.
#ifndef TOLVO_SERVER_LEVEL_CHECK_H_
#define TOLVO_SERVER_LEVEL_CHECK_H_

#include <optional>
#include <string>
#include <string_view>

#include "protocol/access.h"
#include "server/extensions.h"
#include "server/http.h"

namespace tolvo::server {

// The text of a member's refusal, from the folder and the user.
using MemberRefusal = std::string (*)(std::string_view folder, std::string_view user);

// None when view.level >= needed; otherwise the 403 reply (plain text).
std::optional<Response> require_level(const View& view, protocol::Access needed);
// The same, with member_text for a member view below needed (null: the
// texts above).
std::optional<Response> require_level(const View& view, protocol::Access needed,
                                       MemberRefusal member_text);

// The text require_level answers with, for tests and callers that keep it.
std::string level_refusal_text(const View& view, protocol::Access needed,
                               MemberRefusal member_text = nullptr);

}  // namespace tolvo::server

#endif  // TOLVO_SERVER_LEVEL_CHECK_H_
