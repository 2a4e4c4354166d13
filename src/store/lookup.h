// Folder and user names to row ids.
//
// Store operations name folders and users by text; these lookups turn the
// text into the row id the other statements bind.
#ifndef TOLVO_STORE_LOOKUP_H_
#define TOLVO_STORE_LOOKUP_H_

#include <cstdint>
#include <string_view>

#include "protocol/id.h"
#include "store/db.h"
#include "util/error.h"

namespace tolvo::store {

// The folder whose current name, or else one of whose former names, this
// is; else "no namespace {name}". Every operation on a folder's content
// resolves its folder this way, so a former name reaches the folder.
Result<int64_t> namespace_id(Connection& conn, std::string_view name);

// The folder whose current name this is; else "no namespace {name}".
Result<int64_t> current_namespace_id(Connection& conn, std::string_view name);

// A cached statement of sql with the row id of folder (as namespace_id finds
// it) bound to ?1 and id bound to ?2.
Result<Stmt> bound_to_folder(Connection& conn, std::string_view folder, const char* sql,
                             const protocol::Id& id);

// The user of this name; else "no user {name}".
Result<int64_t> user_id(Connection& conn, std::string_view name);

// Whether no folder exists yet.
Result<bool> has_no_folder(Connection& conn);

}  // namespace tolvo::store

#endif  // TOLVO_STORE_LOOKUP_H_
