/*
 * Turns a view whose level is below what an operation needs into a 403 plain-text reply. The
 * refusal text depends on how the view was reached. The two-argument require_level forwards with
 * no member text, and level_refusal_text holds the choice so the text can be checked on its own.
 */
#include "server/level_check.h"

#include <fmt/format.h>

#include "server/frame.h"

namespace tolvo::server {

std::string level_refusal_text(const View& view, protocol::Access needed, MemberRefusal member_text) {
  // A link is checked first, so a link view gets this text even when manage is needed.
  if (view.via.kind == ViewVia::Kind::kLink) return "a public link only reads";
  // When member_text is given, a member's manage refusal skips this text and uses member_text. A
  // share view below manage still gets the share text, because that check comes next.
  if (needed == protocol::Access::kManage && member_text == nullptr)
    return fmt::format("only a manager of folder {} shares what is in it", view.folder);
  if (view.via.kind == ViewVia::Kind::kShare) return "this was shared with you to read only";
  // A view with no user gives an empty user, so the default text then ends in "user ".
  std::string_view user = view.user ? std::string_view(*view.user) : std::string_view();
  if (member_text != nullptr) return member_text(view.folder, user);
  return fmt::format("folder {} is read-only for user {}", view.folder, user);
}

std::optional<Response> require_level(const View& view, protocol::Access needed, MemberRefusal member_text) {
  // A level equal to needed passes; only a lower one is refused.
  if (view.level >= needed) return std::nullopt;
  return plain_text(403, level_refusal_text(view, needed, member_text));
}

std::optional<Response> require_level(const View& view, protocol::Access needed) {
  return require_level(view, needed, nullptr);
}

}  // namespace tolvo::server
