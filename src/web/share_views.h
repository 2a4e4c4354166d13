// The views of a share and of a public link: what a request under
// /v1/shared/{share} or /v1/links/{link} may see, built afresh from the
// store on every request.
//
// A share or link opens only while it holds (share_is_live): not expired,
// its creator still manages the folder, and its object still linked (or the
// folder's root). Nothing is cached, so a share that stops holding is gone
// at the next request and comes back if the cause goes away in time.
//
// Every way a share or link fails to open (no such row, another user's
// share, a link's id asked as a share, expired, not live) gives the same
// 404 text, so that a client learns nothing about rows it may not open.
//
// A View is made once per request. Work a request leaves running after its
// reply began (a streamed body) keeps that View even when the share is
// revoked meanwhile: it was allowed when it began. A stored upload, which
// writes on its user's behalf long after its request, asks again whether
// its View still writes (view_write_refusal).
//
// Link texts are bearer secrets: nothing here writes a link text or a path
// under /v1/links/ into a message or a log line.
#ifndef TOLVO_WEB_SHARE_VIEWS_H_
#define TOLVO_WEB_SHARE_VIEWS_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/id.h"
#include "server/app_state.h"
#include "server/extensions.h"
#include "server/router.h"
#include "store/store.h"
#include "util/error.h"

namespace tolvo::web {

inline constexpr std::string_view kNoSuchShare = "no such share here";
inline constexpr std::string_view kNoSuchLink = "this link does not exist, or has expired";

// The View a share row gives: a share to a user reads or writes as the row
// says, for that user; a public link only reads, for nobody, whatever level
// the row holds.
server::View view_from_share(const store::ShareRow& share);

// Whether the share or link holds at now (Unix seconds), deciding in this
// order: it expires at or before now: no, with no store call; its creator's
// level on the folder is not manage: no; its object is the folder's root:
// yes; otherwise whether the object still has an entry. Runs where the
// caller sees one state of the store (a read transaction or the store
// mutex).
Result<bool> share_is_live(store::Store& store, const store::ShareRow& share, int64_t now);

// The share's id from the {share} segment: exactly 32 hex digits of either
// case, or none.
std::optional<protocol::Id> parse_share_id(std::string_view text);

// In one state of the store, as share_is_live: the View of the share with
// this id for caller, or none when there is no such share, it is a public
// link, its recipient is not caller byte for byte, or it does not hold.
Result<std::optional<server::View>> share_view_job(store::Store& store, const protocol::Id& id,
                                                   std::string_view caller, int64_t now);

// What a public link opens: its View and its expiry.
struct LinkViewFound {
  server::View view;
  std::optional<int64_t> expires;
};

// In one state of the store, as share_is_live: the link whose text is
// exactly link (case matters), or none when there is none or it does not
// hold.
Result<std::optional<LinkViewFound>> link_view_job(store::Store& store, std::string_view link,
                                                   int64_t now);

// Whether view still lets its user write, as a request through it would
// be let in now: none, or the text that request would be refused with.
// The view is made again as its layer makes it (a member's level on the
// folder, folder_access_read; a share's row, share_view_job) and its level
// required as a write route requires it: "no folder {folder} for user
// {user}" (no_folder_for) for a member who lost the folder (the grant
// revoked, the user removed); kNoSuchShare for a share that no longer
// holds (deleted, expired, its creator no longer a manager, its object
// gone, its recipient removed); require_level's texts (level_check.h) for
// a view that now only reads, which a public link always does. Runs where
// the caller sees one state of the store, as share_is_live.
Result<std::optional<std::string>> view_write_refusal(store::Store& store, const server::View& view,
                                                      int64_t now);

// Route layers over the view routes below /v1/shared/{share} (after
// authentication: it reads Caller) and below /v1/links/{link} (and the
// link's own route). On success they attach the View (and LinkExpires),
// replacing any there, and pass the request on; otherwise 404 with
// kNoSuchShare or kNoSuchLink. A malformed share id is refused without a
// store job; the check is a read on a pool reader (run_read_job). A store
// error is internal_error. Expiry is judged by the
// state's clock.
server::Handler share_view_layer(std::shared_ptr<server::AppState> state, server::Handler next);
server::Handler link_view_layer(std::shared_ptr<server::AppState> state, server::Handler next);

}  // namespace tolvo::web

#endif  // TOLVO_WEB_SHARE_VIEWS_H_
