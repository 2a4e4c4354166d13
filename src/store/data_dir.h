// The top of a data directory and the exclusive lock that marks it in use.
//
//   <data>/meta.sqlite   the metadata database
//   <data>/token         the first token's text
//   <data>/lock          empty; an exclusive flock on it marks the directory
//                        as in use by one process
//   <data>/ns            one store directory per folder
//   <data>/web           the web subsystems' files
//   <data>/spool         the server's unlinked temporary files (server/spool.h);
//                        empty but for what a crash may leave, cleared at start
//
// <data> is the path exactly as given on the command line, never made
// absolute, so that messages show it as the administrator wrote it.
#ifndef TOLVO_STORE_DATA_DIR_H_
#define TOLVO_STORE_DATA_DIR_H_

#include <optional>
#include <string>
#include <string_view>

#include "store/fs.h"
#include "util/error.h"

namespace tolvo::store {

inline constexpr char kMetaFile[] = "meta.sqlite";
inline constexpr char kTokenFile[] = "token";
inline constexpr char kLockFile[] = "lock";
inline constexpr char kNsDir[] = "ns";
inline constexpr char kWebDir[] = "web";

// <data>/<name>.
std::string data_path(std::string_view data, std::string_view name);

// The database file's name as SQLite must be given it. SQLite reads a name
// that begins with "file:" as a URI, where "?mode=memory" and the like change
// what is opened; "./" in front keeps a relative directory of that spelling a
// plain path. Messages keep showing data_path(data, kMetaFile).
std::string database_path(std::string_view data);

// "another tolvo-server holds {data}".
Error data_dir_locked(std::string_view data);

// Opens <data>/lock (created mode 0666 before the umask, or truncated) and
// takes an exclusive lock on it without waiting. Failing to open gives
// "create the data directory's lock file" over the OS error; failing to lock,
// for any reason, closes the file and gives data_dir_locked. The lock lasts
// as long as the returned descriptor; it is not inherited by child programs.
Result<UniqueFd> take_lock(std::string_view data);

// Creates <data>/ns with every missing ancestor. The data directory, when
// this creates it, gets mode 0700: its database and chunk files hold every
// user's secrets and content. Every directory created has its parent synced,
// so that a power loss right after creation cannot lose it (with the token
// just handed out). Errors: the OS error alone, or "fsync directory {}".
Status create_data_dir(std::string_view data);

// Refuses a path without a database: "{data} is no data directory: run
// `tolvo-server init` first" (the OS error is dropped). Creates nothing.
Status check_data_dir(std::string_view data);

// The text of <data>/token; none when the file does not exist. Any other
// failure, text that is not UTF-8 included, gives "read {token path}" over
// the cause. The token itself never appears in an error.
Result<std::optional<std::string>> read_token(std::string_view data);

// <data>/ns/<dir> for a folder directory name read from the database. The
// program only ever stores lower-case hex there; anything else (empty, "..",
// a slash) would aim chunk I/O outside ns, so it is refused with "folder
// directory {dir} in the database is not lower-case hex".
Result<std::string> folder_path(std::string_view data, std::string_view dir);

}  // namespace tolvo::store

#endif  // TOLVO_STORE_DATA_DIR_H_
