// Shares: one user's access to one object of a folder at a level, or a
// public link that gives reading access to anyone who holds its text.
//
// The store keeps and returns the rows as they are, expired ones too, and
// checks no caller's rights: whether a share still holds, and whether the
// caller may see it, is for the callers to judge. A link's text is a bearer
// secret kept in the clear (managers are shown it again), so it is never
// put into a message or a log line here.
//
// The operations behind the Store's share slots take the connection they
// run on. Each is one statement besides its name lookups, outside any
// transaction of its own.
#ifndef TOLVO_STORE_SHARES_H_
#define TOLVO_STORE_SHARES_H_

#include <optional>
#include <string_view>
#include <vector>

#include "protocol/id.h"
#include "store/db.h"
#include "store/store.h"
#include "util/error.h"

namespace tolvo::store {

// Stores a share. Checked in this order, each failure writing nothing: the
// folder (current or former name; "no namespace {}"), the creator ("no user
// {}"), the recipient when there is one ("no user {}"), then that exactly
// one of recipient and link is present ("a share names a user or is a link,
// one or the other"). A taken id or link text is the library's constraint
// error.
Status add_share(Connection& conn, const ShareRow& share);

// The folder's shares and links, of one object only when one is given, by
// created, then id bytes.
Result<std::vector<ShareRow>> shares_of(Connection& conn, std::string_view folder,
                                        std::optional<protocol::Id> object);

// The share with this id, in whatever folder, or none. The caller compares
// its folder and recipient with what it expects.
Result<std::optional<ShareRow>> share(Connection& conn, const protocol::Id& id);

// The public link with exactly this text, or none.
Result<std::optional<ShareRow>> share_by_link(Connection& conn, std::string_view link);

// The shares whose recipient has this name, in all folders, by created, then
// id bytes. A name no user has gives none; public links never match.
Result<std::vector<ShareRow>> shares_for(Connection& conn, std::string_view recipient);

// Deletes the folder's share of this id; whether there was one. An id of
// another folder's share deletes nothing.
Result<bool> remove_share(Connection& conn, std::string_view folder, const protocol::Id& id);

}  // namespace tolvo::store

#endif  // TOLVO_STORE_SHARES_H_
