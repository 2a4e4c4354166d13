// Users, their tokens and their access levels per folder.
//
// A token is kept only as the BLAKE3 digest of its text; the text itself is
// never stored, so a copy of the database grants no one a login. Every
// place that turns a token's text into what is stored or looked up goes
// through token_digest(), so the command line, the first user's token file
// and the server's authentication cannot come to disagree.
//
// The operations behind the Store's user, token and grant slots take the
// connection they run on. None opens a transaction: every write is one
// statement, so a failure changes nothing, and outside a caller's
// transaction each statement commits by itself. The store checks no
// caller's rights; the callers do.
#ifndef TOLVO_STORE_USERS_H_
#define TOLVO_STORE_USERS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/access.h"
#include "protocol/id.h"
#include "store/db.h"
#include "store/store.h"
#include "util/error.h"

namespace tolvo::store {

// The BLAKE3 digest of a token's text without the Unicode white space at
// either end (a token pasted with a line break still matches). Bytes that
// are not UTF-8 are kept as they are.
protocol::Hash token_digest(std::string_view text);

// A token's public identifier: the first 12 lowercase hex digits of its
// hash (its first 6 bytes), safe to show and to log.
std::string token_id(const protocol::Hash& hash);

// Adds a user. "there is a user {name} already" when the name is taken; a
// name added meanwhile by another process is refused by the table's
// UNIQUE constraint (the library's error).
Status add_user(Connection& conn, std::string_view name, int64_t created);

// Removes a user ("no user {name}" when there is none) and, by the tables'
// cascades in the same statement, its tokens, grants, own folder names and
// every share it received or made. The names in the journal stay.
Status remove_user(Connection& conn, std::string_view name);

// Every user by name (bytewise), each with its number of tokens and its
// folders as folders_of() gives them.
Result<std::vector<UserRow>> users(Connection& conn);

// Adds a token's digest for a user ("no user {name}"). A digest already
// stored, for any user, is the library's constraint error.
Status add_token(Connection& conn, std::string_view user, const protocol::Hash& hash,
                 std::string_view label, int64_t created);

// Every token, by user name, then created, then hash bytes. A stored hash of
// another length than 32 fails with "a stored token hash is not 32 bytes".
Result<std::vector<TokenRow>> tokens(Connection& conn);

// Removes a token by its digest; "no such token" when none has it.
Status remove_token(Connection& conn, const protocol::Hash& hash);

// The name of the user a token digest belongs to, or none.
Result<std::optional<std::string>> user_for_token(Connection& conn, const protocol::Hash& hash);

// The user's level on the folder (current or former name), or none when
// there is no such folder, no such user or no grant.
Result<std::optional<protocol::Access>> access(Connection& conn, std::string_view folder,
                                               std::string_view user);

// Sets the user's level on the folder, or with none removes the grant (no
// error when there is none). The folder is looked up first ("no namespace
// {}"), then the user ("no user {}"). Whether a folder keeps a manager is
// the callers' concern.
Status set_access(Connection& conn, std::string_view folder, std::string_view user,
                  std::optional<protocol::Access> level);

// The folder's users and their levels, by user name ("no namespace {}").
Result<std::vector<UserAccess>> grants(Connection& conn, std::string_view folder);

// The folders the user has a grant on, by current folder name, each with
// the user's own name for it when set. An unknown user has none.
Result<std::vector<FolderAccess>> folders_of(Connection& conn, std::string_view user);

}  // namespace tolvo::store

#endif  // TOLVO_STORE_USERS_H_
