// Folders: a folder is a row of namespaces with its root directory's object
// and first revision. It keeps one storage directory for its whole life,
// and its former names go on reaching it, so no other folder may take them.
//
// The Store's folder operations are SqliteStore members (folders.cc); these
// are the pieces they share with the opening of the database.
#ifndef TOLVO_STORE_FOLDERS_H_
#define TOLVO_STORE_FOLDERS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "store/db.h"
#include "util/error.h"

namespace tolvo::store {

// The binary body of every folder root's first revision: version 1, a
// directory, and metadata with nothing set.
inline constexpr char kRootBody[] = {0x01, 0x01, 0x10, 0x00, 0x00, 0x00, 0x00};
inline constexpr std::string_view kRootBodyBytes(kRootBody, sizeof kRootBody);

// The same body as JSON text, as databases before schema 4 keep it: the
// compact form the revision body writer gives, every key in its place.
inline constexpr char kRootBodyJson[] =
    "{\"content\":{\"type\":\"dir\"},\"metadata\":{\"mode\":0,\"mtime\":{\"sec\":0,\"nsec\":0},"
    "\"time_precision_ns\":0}}";

// Whether a code point has the Unicode White_Space property.
bool is_white_space(uint32_t code_point);

// The text with White_Space removed from both ends. A byte that starts no
// well-formed character counts as text. Tokens are digested after this.
std::string_view trim_white_space(std::string_view text);

// A folder's name as all its users see it: 1 to 64 bytes of ASCII letters,
// digits, '.', '_' and '-', not starting with '.' or '-'. Names that pass are
// safe as a directory name's source and in URLs.
bool is_folder_name(std::string_view name);

// A user's own name for a folder: 1 to 64 characters of UTF-8, none of them
// a control character (U+0000 to U+001F, U+007F to U+009F), and no white
// space at either end. Stored exactly as given.
bool valid_own_name(std::string_view name);

// Makes the folder's row, its root directory object and the root's first
// revision, unless a folder has this current name: then returns its id and
// writes nothing. Runs inside its caller's transaction. The body is the
// binary one when binary_body is true; false asks for the JSON text that
// databases before schema 4 keep.
Result<int64_t> init_folder(Connection& conn, std::string_view name, bool binary_body);

// The current name of the folder that has this name among its former names,
// or none.
Result<std::optional<std::string>> folder_of_former_name(Connection& conn, std::string_view name);

}  // namespace tolvo::store

#endif  // TOLVO_STORE_FOLDERS_H_
