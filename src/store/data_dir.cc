/*
 * Builds paths inside a data directory, takes its lock, creates and checks the directory, and
 * reads its token, with errors worded for the administrator. Every path is joined from the data
 * string as given, so messages show it unchanged.
 */
#include "store/data_dir.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "protocol/utf8.h"

namespace tolvo::store {

std::string data_path(std::string_view data, std::string_view name) {
  return fmt::format("{}/{}", data, name);
}

std::string database_path(std::string_view data) {
  std::string path = data_path(data, kMetaFile);
  // For example, data "file:x" gives "file:x/meta.sqlite", which becomes "./file:x/meta.sqlite".
  if (path.starts_with("file:")) path.insert(0, "./");
  return path;
}

Error data_dir_locked(std::string_view data) {
  return Error::msg(fmt::format("another tolvo-server holds {}", data));
}

Result<UniqueFd> take_lock(std::string_view data) {
  auto fd = open_file(data_path(data, kLockFile), O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (!fd) return fail(std::move(fd.error()).context("create the data directory's lock file"));
  // Any flock failure counts as another holder. The descriptor is dropped on this return, which
  // closes the file.
  if (::flock(fd->get(), LOCK_EX | LOCK_NB) != 0) return fail(data_dir_locked(data));
  return fd;
}

Status create_data_dir(std::string_view data) {
  std::string top(data);
  auto made = create_dirs(top, 0700);
  if (!made) return fail(std::move(made.error()));
  auto made_ns = create_dirs(data_path(data, kNsDir), 0777);
  if (!made_ns) return fail(std::move(made_ns.error()));
  // The ns directories come after the top ones, so the reverse walk below starts from the deepest
  // ns directory.
  made->insert(made->end(), made_ns->begin(), made_ns->end());
  // Innermost first: a directory's own entry is synced before its parent's.
  for (auto it = made->rbegin(); it != made->rend(); ++it) {
    // Each newly created directory's entry lives in its parent, so it is the parent that is
    // synced.
    if (auto st = sync_dir(parent_dir(*it)); !st) return st;
  }
  return {};
}

Status check_data_dir(std::string_view data) {
  struct stat st;
  // Only the existence of the database file is checked, and the stat error itself is discarded.
  if (::stat(data_path(data, kMetaFile).c_str(), &st) != 0) {
    return fail(fmt::format("{} is no data directory: run `tolvo-server init` first", data));
  }
  return {};
}

Result<std::optional<std::string>> read_token(std::string_view data) {
  const std::string path = data_path(data, kTokenFile);
  auto text = read_file(path);
  if (!text) {
    // Only ENOENT means the token is absent; every other OS error is a failure.
    if (text.error().kind() == Error::Kind::kOs && text.error().code() == ENOENT) {
      return std::optional<std::string>();
    }
    return fail(std::move(text.error()).context(fmt::format("read {}", path)));
  }
  if (!protocol::is_valid_utf8(*text)) {
    // The message never includes the text, so the token stays out of errors.
    return fail(Error::msg("stream did not contain valid UTF-8").context(fmt::format("read {}", path)));
  }
  return std::optional<std::string>(std::move(*text));
}

Result<std::string> folder_path(std::string_view data, std::string_view dir) {
  // The flag starts false for an empty name. Any character outside 0-9 and a-f clears it, which
  // covers '.', '/' and upper case.
  bool hex = !dir.empty();
  for (char c : dir) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) hex = false;
  }
  if (!hex) {
    return fail(fmt::format("folder directory {} in the database is not lower-case hex",
                            protocol::debug_str(dir)));
  }
  return fmt::format("{}/{}/{}", data, kNsDir, dir);
}

}  // namespace tolvo::store
